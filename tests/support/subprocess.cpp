/*
 * Starts programs with posix_spawnp, collects their stdout through a pipe and reaps them. What is
 * read gathers in one buffer, pending_, which the three readers share: reading a line takes it off
 * the front, reading to the end takes everything, and looking for a text takes nothing. The
 * readers and the wait for the exit each work against a steady-clock deadline set on entry.
 * run_process chains these steps for a program that runs to its end.
 */
#include "tests/support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillet::test_support {

namespace {

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A child ended by SIGKILL (9) gives 128 + 9 = 137; -1 stands for a status that is neither an exit
// nor a death by signal.
ExitCode exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// posix_spawn's attributes and file actions, released when dropped.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  SpawnSetup() { posix_spawn_file_actions_init(&actions); }
  ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
  // A copy would destroy the same file actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& stderr_file,
    const std::optional<std::filesystem::path>& stdin_file) {
  if (argv.empty()) return std::unexpected("no program given");
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs the test starts; the dup2 below gives this
  // child a stdout without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  core::FileDescriptor read_end(pipe_fds[0]);
  // This process's copy of the write end closes when spawn returns. While it stayed open, the
  // readers would never see the end of the output.
  core::FileDescriptor write_end(pipe_fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  if (stdin_file) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, stdin_file->c_str(), O_RDONLY, 0);
  }
  if (stderr_file) {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, stderr_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Nothing else of the test goes along: a listening socket inherited by a
  // curl would keep accepting after the server closed it.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, so errno_text would not do
  // here.
  const int error = ::posix_spawnp(&pid, args[0], &setup.actions, nullptr, args.data(), environ);
  if (error != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(error));
  return ChildProcess(pid, std::move(read_end));
}

ChildProcess::~ChildProcess() {
  // A moved-from object, or one whose wait succeeded, holds -1 and has no child to end.
  if (pid_ <= 0) return;
  int status = 0;
  // Zero means the child still runs. If it has ended, this call reaps it and no signal is sent;
  // after a kill, the blocking waitpid keeps it from staying a zombie.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::expected<std::string, std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer comes first, since one read may bring several lines: "a\nb\nc" gives "a", then
    // "b" without touching the pipe, and leaves "c".
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to zero and counts as time out. This also keeps a
    // negative value from poll, which would wait without limit.
    if (left.count() <= 0) return std::unexpected("no line within the time limit; read so far: " + pending_);
    pollfd ready{stdout_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return std::unexpected(errno_text("poll"));
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(stdout_.get(), buffer, sizeof buffer);
    if (got < 0 && errno != EINTR) return std::unexpected(errno_text("read"));
    // A read of zero bytes means that no writer is left. An unfinished last line is not handed out
    // as a line; it stays in pending_.
    if (got == 0) return std::unexpected("end of output before a line; read so far: " + pending_);
    if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, std::string> ChildProcess::read_all(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("output did not end within the time limit");
    pollfd ready{stdout_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return std::unexpected(errno_text("poll"));
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(stdout_.get(), buffer, sizeof buffer);
    if (got < 0 && errno != EINTR) return std::unexpected(errno_text("read"));
    // The result starts with what earlier calls read and left over, and the buffer is empty
    // afterwards.
    if (got == 0) return std::exchange(pending_, {});
    if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool ChildProcess::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searching all of the unread text finds a match that is split over two reads. The match stays
  // in the buffer, so asking again for the same text succeeds at once.
  while (pending_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{stdout_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(stdout_.get(), buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR)) return false;
    if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

std::expected<ExitCode, std::string> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::unexpected("no child");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the pid may be given to another process. Forgetting it makes signal() and the
      // destructor do nothing, and a second wait() answers "no child".
      pid_ = -1;
      return exit_code_of(status);
    }
    if (done < 0 && errno != EINTR) return std::unexpected(errno_text("waitpid"));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("the child did not end in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout) {
  auto child = ChildProcess::spawn(argv);
  if (!child) return std::unexpected(std::move(child.error()));
  // The output is drained before the wait, as a child that fills the pipe would block in its write
  // and not exit. Each of the two steps gets the whole timeout, so 30 seconds can become nearly
  // 60. On an error, dropping the child ends it.
  auto out = child->read_all(timeout);
  if (!out) return std::unexpected(std::move(out.error()));
  auto code = child->wait(timeout);
  if (!code) return std::unexpected(std::move(code.error()));
  return ProcessOutput{*code, std::move(*out)};
}

}  // namespace quillet::test_support
