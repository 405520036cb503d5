#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/file_descriptor.hpp"
#include "tests/support/subprocess.hpp"

// tests/tools/command_fixture as a subprocess, fed one JSON line per call
// through a named pipe in `dir`, answering one line per call. It inherits
// this process's environment (settings folder, QUILLET_RELAY_URL).
namespace quillet::test_support {

class CommandFixtureProcess {
 public:
  CommandFixtureProcess(const std::filesystem::path& binary, const std::filesystem::path& dir,
                        const std::vector<std::string>& options = {}) {
    const auto input = dir / "input";
    ::mkfifo(input.c_str(), 0600);
    // Opened for reading and writing first, so that the child's open for
    // reading does not wait for a writer; closing it is the end of input.
    input_ = core::FileDescriptor(::open(input.c_str(), O_RDWR | O_CLOEXEC));
    std::vector<std::string> argv{binary.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    auto child = ChildProcess::spawn(argv, dir / "fixture.log", input);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
  }

  // Sends one line and answers the next line of output as JSON.
  nlohmann::json call(const std::string& line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    send(line);
    return next_answer(timeout);
  }
  // Sends one line without waiting for an answer.
  void send(const std::string& line) {
    const std::string sent = line + "\n";
    EXPECT_EQ(::write(input_.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  }
  // The next answer line, whichever call it answers, as JSON.
  nlohmann::json next_answer(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto answer = child_->read_line(timeout);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return nlohmann::json::parse(answer.value_or("null"), nullptr, false);
  }
  // One command with its arguments; answers the whole answer line.
  nlohmann::json command(const std::string& name, const nlohmann::json& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return call(nlohmann::json{{"id", ++next_id_}, {"cmd", name}, {"args", args}}.dump(), timeout);
  }
  void close_input() { input_.reset(); }
  ChildProcess& child() { return *child_; }

 private:
  std::optional<ChildProcess> child_;
  core::FileDescriptor input_;
  int next_id_ = 0;
};

}  // namespace quillet::test_support
