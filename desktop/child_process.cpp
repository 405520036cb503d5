/*
 * Starts a program, collects its standard output through a pipe and returns that with its exit
 * status. SpawnSetup prepares the descriptors, signals and process group, and Child then owns the
 * started process. Reading goes on until the pipe closes, and only then is the exit awaited, both
 * against one deadline. Any early return after the start leaves Child to kill the group and reap
 * the process.
 */
#include "desktop/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/file_descriptor.hpp"

extern char** environ;

namespace quillet::desktop {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Follows the shell's convention: a program ended by SIGKILL, signal 9, gives 137.
int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// posix_spawn's attributes and file actions, released when dropped.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// This process's environment with `extra` entries put in place of those of
// the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Without a "=" find returns npos, and the whole entry counts as the name.
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& wanted : extra) {
      if (std::string_view(wanted).substr(0, wanted.find('=')) == name) replaced = true;
    }
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// The result points into the given strings and ends with the null that posix_spawn needs. The
// strings must outlive it and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A started child, killed with its group and reaped unless it was reaped
// already.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // After a reap pid_ is -1, and negating that would signal process 1. Otherwise the negative
    // number addresses the whole group, whose id equals the child's pid because it was spawned
    // with group 0.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Waits for the exit until `deadline`; nothing when it passed first.
  std::expected<int, std::string> wait_until(Clock::time_point deadline) {
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // The pid may be reused once reaped, so the destructor must no longer signal it.
        pid_ = -1;
        return exit_status_of(status);
      }
      if (done < 0 && errno != EINTR) return std::unexpected(errno_text("waitpid", errno));
      if (Clock::now() >= deadline) return std::unexpected(std::string("timed out"));
      ::usleep(2000);
    }
  }

 private:
  pid_t pid_;
};

}  // namespace

std::expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& argv,
                                                      const ProgramOptions& options) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  // Fixed once, so slow output leaves less time for the exit.
  const auto deadline = Clock::now() + options.timeout;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  core::FileDescriptor read_end(pipe_fds[0]);
  core::FileDescriptor write_end(pipe_fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Listening sockets and database files of this process stay here.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  // A group of its own, so that a time-out also ends what the program started.
  posix_spawnattr_setpgroup(setup.attributes(), 0);
  // A program inherits blocked and ignored signals from its parent. An empty mask and default
  // handling let these signals end it as usual.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(setup.attributes(), &no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
  // Without its flag, each attribute set above would be ignored.
  posix_spawnattr_setflags(setup.attributes(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args(argv);
  std::vector<std::string> environment = child_environment(options.environment);
  auto arg_pointers = pointers(args);
  auto environment_pointers = pointers(environment);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, arg_pointers[0], setup.actions(), setup.attributes(),
                                     arg_pointers.data(), environment_pointers.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(spawned));
  Child child(pid);
  // While this process held a write end, the read below would never report the end of the output.
  write_end.reset();

  ProgramOutput output;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(argv[0] + " timed out");
    pollfd ready{read_end.get(), POLLIN, 0};
    // The cast rounds down, so 1.7 ms left becomes 1. Adding one lets poll sleep past the deadline
    // instead of waking just before it.
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled < 0 && errno != EINTR) return std::unexpected(errno_text("poll", errno));
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_text("read", errno));
    if (got == 0) break;
    // Output past the limit is read but discarded, so the child does not block on a full pipe.
    // With a limit of 5000, two reads of 4096 bytes keep 4096 and then 904, and later ones keep
    // nothing. The size never exceeds the limit, so the subtraction cannot wrap.
    const std::size_t room = options.output_limit - output.out.size();
    output.out.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  // A closed pipe does not mean the program has ended, since it may close its output and run on.
  auto status = child.wait_until(deadline);
  if (!status) return std::unexpected(argv[0] + " " + status.error());
  output.exit_status = *status;
  return output;
}

}  // namespace quillet::desktop
