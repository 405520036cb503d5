#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_descriptor.hpp"
#include "tests/support/eventually.hpp"

// Child processes for tests: programs under test and independent peers
// (curl), started with an argument vector, never through a shell.
namespace quillet::test_support {

// How a child ended: its exit status, or 128 + the signal that ended it.
using ExitCode = int;

// A running child whose stdout is a pipe to this process. Dropping it kills
// the child (SIGKILL) if it still runs and reaps it.
class ChildProcess {
 public:
  // `argv[0]` is looked up on PATH when it holds no "/". The child's stderr
  // goes to `stderr_file` when given (truncated), else to this process's; its
  // stdin comes from `stdin_file` when given (a named pipe lets a test feed
  // it line by line), else from this process's.
  static std::expected<ChildProcess, std::string> spawn(
      const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& stderr_file = {},
      const std::optional<std::filesystem::path>& stdin_file = {});

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), stdout_(std::move(other.stdout_)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Reads one line of stdout (without its "\n"); an error at end of file or
  // after `timeout`.
  std::expected<std::string, std::string> read_line(std::chrono::milliseconds timeout);
  // Reads stdout to its end; an error after `timeout`.
  std::expected<std::string, std::string> read_all(std::chrono::milliseconds timeout);
  // Reads until `text` stands in what was read and not handed out as a line;
  // false at the end of the output or after `timeout`.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout = kWaitLimit);
  // What was read and not handed out as a line.
  const std::string& unread() const { return pending_; }
  void signal(int number) const;
  // Waits for the child's end; an error after `timeout` (the child runs on).
  std::expected<ExitCode, std::string> wait(std::chrono::milliseconds timeout);

 private:
  ChildProcess(pid_t pid, core::FileDescriptor out) : pid_(pid), stdout_(std::move(out)) {}
  pid_t pid_ = -1;
  core::FileDescriptor stdout_;
  std::string pending_;  // read past the last line handed out
};

struct ProcessOutput {
  ExitCode exit_code = 0;
  std::string out;
};

// Runs `argv` to its end and gives its stdout.
std::expected<ProcessOutput, std::string> run_process(
    const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quillet::test_support
