#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

// Helper programs of the desktop (nmcli), started with an argument vector,
// never through a shell, and never waited for longer than a time limit.
namespace quillet::desktop {

struct ProgramOutput {
  int exit_status = 0;  // the program's exit status; 128 + the signal when a signal ended it
  std::string out;      // its standard output (at most the output limit)
};

struct ProgramOptions {
  std::chrono::milliseconds timeout{2000};
  std::size_t output_limit = 1 << 20;
  // Entries "NAME=value" added to (or replacing those of) this process's
  // environment for the child.
  std::vector<std::string> environment;
};

// Runs `argv` (argv[0] is looked up on PATH when it holds no "/") with stdin
// and stderr on /dev/null and no other descriptor of this process, and
// collects its standard output until it exits. The child gets a process
// group of its own; when the time limit passes, the whole group is killed and
// the result is an error. Errors: the program cannot be started, the time
// limit passed, or the output could not be read.
std::expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& argv,
                                                      const ProgramOptions& options);

}  // namespace quillet::desktop
