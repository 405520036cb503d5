// command_fixture [--dialogs SCRIPT] [--record FILE] [--manual-clock]
//
// The desktop's real command table and host manager behind the headless
// shell, driven over JSON lines. Each line of standard input is one call:
//
//   {"id":1,"cmd":"host_status","args":{}}         a command of the table
//   {"id":2,"shell":"dialog.pick_folder","args":{}} a shell call
//   {"id":3,"fixture":"advance_clock","args":{"ms":61000}}
//       with --manual-clock, the clock of the hosts' server state (which
//       otherwise stands still) moves on by that many milliseconds
//
// and each answer is one line on standard output, in the order the answers
// are given:
//
//   {"id":1,"ok":true,"value":{...}}
//   {"id":2,"ok":false,"error":"..."}
//
// SCRIPT answers the dialogs in order, a JSON array such as
// [{"kind":"pick_folder","folder":"/home/me/Photos"},{"kind":"ask","yes":true},{"kind":"message"}].
// FILE receives one JSON line per thing the shell did: opened addresses,
// clipboard text, notifications and dialogs ({"kind":…,"detail":…}).
// Settings come from the environment's configuration folder
// (XDG_CONFIG_HOME, HOME). A remote share's host registers with the relay at
// QUILLET_RELAY_URL: tests set it, as the default relay is no local one.
// The fixture exits 0 at end of input once every call is answered, and on
// SIGTERM or SIGINT. Logs go to stderr.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/relay_connector.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/headless_shell.hpp"
#include "desktop/shell_calls.hpp"
#include "desktop/texts.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/netns_guard.hpp"
#include "tests/tools/command_fixture/fixture_protocol.hpp"

namespace {

using namespace quillet;

int usage() {
  std::fputs("usage: command_fixture [--dialogs SCRIPT] [--record FILE] [--manual-clock]\n", stderr);
  return 2;
}

struct Options {
  std::vector<desktop::shell::DialogStep> script;
  std::optional<std::string> record_file;
  bool manual_clock = false;
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--manual-clock") {
      options.manual_clock = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (flag == "--dialogs") {
      auto script = tools::read_dialog_script(value);
      if (!script) {
        std::fprintf(stderr, "command_fixture: %s\n", script.error().c_str());
        return std::nullopt;
      }
      options.script = std::move(*script);
    } else if (flag == "--record") {
      options.record_file = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Writes answer lines in the order the answers come, from any thread, and
// counts the calls still open.
class Output {
 public:
  Output() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  int wake_fd() const { return wake_.get(); }
  bool idle() const { return open_.load() == 0; }

  // Something that will end with end(): an input line on its way to the
  // main thread, or a call waiting for its answer.
  void begin() { open_.fetch_add(1); }
  void end() {
    open_.fetch_sub(1);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  }

  // A responder that writes the call's answer line.
  desktop::shell::Responder responder_for(std::optional<nlohmann::json> id) {
    begin();
    return desktop::shell::Responder([this, id = std::move(id)](desktop::shell::Answer answer) {
      write(tools::answer_line(id, answer));
      end();
    });
  }

  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  std::atomic<std::size_t> open_{0};
  core::FileDescriptor wake_;
};

// The fixture's own calls.
void run_fixture_call(const tools::FixtureCall& call, desktop::shell::Responder responder,
                      test_support::ManualClock* clock) {
  if (*call.fixture != "advance_clock") {
    std::move(responder).fail("unknown fixture call `" + *call.fixture + "`");
    return;
  }
  const nlohmann::json args = call.args.value_or(nlohmann::json::object());
  if (clock == nullptr || !args.contains("ms") || !args.at("ms").is_number_unsigned()) {
    std::move(responder).fail("advance_clock needs --manual-clock and {\"ms\": milliseconds}");
    return;
  }
  clock->advance(std::chrono::milliseconds(args.at("ms").get<std::uint64_t>()));
  std::move(responder).ok("null");
}

// Runs one input line on the shell's main thread.
void run_line(const std::string& line, Output& output, desktop::shell::Shell& shell,
              desktop::CommandDispatcher& dispatcher, test_support::ManualClock* clock) {
  auto call = tools::read_call(line);
  if (!call) {
    output.responder_for(std::nullopt).fail("unreadable call: " + call.error());
    return;
  }
  auto responder = output.responder_for(call->id);
  if (call->fixture) {
    run_fixture_call(*call, std::move(responder), clock);
    return;
  }
  const auto args = desktop::CommandArgs::json(core::write_json(call->args.value_or(nlohmann::json::object())));
  // Discovery sends mDNS, which tests may do only inside a network namespace
  // of their own (tests/mdns/run-netns-tests).
  if (call->cmd == "connect_discover_local") {
    if (auto inside = test_support::check_private_netns(); !inside) {
      std::move(responder).fail("connect_discover_local refused by the fixture: " + inside.error());
      return;
    }
  }
  if (call->cmd) {
    if (auto done = dispatcher.dispatch_command(*call->cmd, args, std::move(responder)); !done) {
      std::move(done.error()).fail(desktop::unknown_command_error(*call->cmd));
    }
  } else if (auto done = desktop::dispatch_shell_call(shell, *call->shell, args, std::move(responder)); !done) {
    std::move(done.error()).fail("unknown shell call `" + *call->shell + "`");
  }
}

int run(const Options& options, int signal_fd) {
  std::optional<std::ofstream> record;
  if (options.record_file) {
    record.emplace(*options.record_file, std::ios::binary | std::ios::app);
    if (!*record) {
      std::fprintf(stderr, "command_fixture: cannot write %s\n", options.record_file->c_str());
      return 1;
    }
  }

  Output output;
  desktop::Runtime listener(desktop::kListenerThreads);
  // Standing still from the moment the fixture starts, until told.
  std::shared_ptr<test_support::ManualClock> clock;
  if (options.manual_clock) clock = std::make_shared<test_support::ManualClock>(std::chrono::system_clock::now());
  // Remote shares reach the relay at QUILLET_RELAY_URL, as in the program.
  desktop::HostManager manager(desktop::HostManager::Parts{
      listener.executor(), std::make_shared<desktop::RelayConnector>(), nullptr, clock});
  desktop::shell::HeadlessShell shell(options.script);
  if (record) {
    shell.on_event([&record](const desktop::shell::ShellEvent& event) {
      *record << tools::event_line(event) << '\n' << std::flush;
    });
  }
  desktop::CommandDispatcher dispatcher(shell, manager);

  std::string pending;
  bool input_open = true;
  for (;;) {
    if (!input_open && output.idle()) break;
    std::vector<pollfd> watched{{signal_fd, POLLIN, 0}, {output.wake_fd(), POLLIN, 0}};
    if (input_open) watched.push_back({STDIN_FILENO, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0) break;  // SIGTERM or SIGINT
    if (watched[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto drained = ::read(output.wake_fd(), &count, sizeof count);
    }
    if (input_open && watched[2].revents != 0) {
      char buffer[65536];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        input_open = false;
        if (!pending.empty()) pending += '\n';  // a last line without its line feed
      } else {
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Counted before it reaches the main thread, so that the end of
        // input waits for it.
        output.begin();
        shell.post_to_main([line = std::move(line), &output, &shell, &dispatcher, clock = clock.get()] {
          run_line(line, output, shell, dispatcher, clock);
          output.end();
        });
      }
    }
  }

  // Everything queued for the main thread before now has been dispatched
  // once it is drained; then the command pool stops, then the shell.
  shell.drain();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = read_options(argc, argv);
  if (!options) return usage();
  // A reader that went away must not end the fixture through its stdout.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are read from a descriptor; blocked before any thread
  // starts, so every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return 1;
  core::FileDescriptor signal_fd(::signalfd(-1, &stops, SFD_CLOEXEC));
  if (!signal_fd) return 1;
  const auto logging = core::log::add_sink(std::make_shared<core::log::StreamSink>(stderr));
  return run(*options, signal_fd.get());
}
