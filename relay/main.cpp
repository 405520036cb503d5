// quillet-relay: a relay for Quillet hosts and a pairing service.
//
//   quillet-relay [--listen HOST:PORT] [--public-base URL] [--tunnel-prefix PATH]
//                 [--tls-cert FILE --tls-key FILE] [limit flags...]
//
// Prints {"listen":"HOST:PORT","publicBase":"URL"} on stdout once it
// listens; logs go to stderr; SIGTERM and SIGINT stop it gracefully (exit 0).
// `quillet-relay --help` lists every flag with its default.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "relay/options.hpp"
#include "relay/service.hpp"
#include "relay/texts.hpp"

using namespace quillet;

namespace {
constexpr int kKeptFreeHeap = 8 * 1024 * 1024;
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto command = relay::parse_command_line(args);
  if (!command) {
    fmt::print(stderr, fmt::runtime(relay::texts::kCommandLineError), command.error());
    return 2;
  }
  if (command->kind == relay::Command::Kind::Help) {
    std::fputs(relay::usage_text().c_str(), stdout);
    return 0;
  }
  // A client or host that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Response bodies pass through as many small pieces (a host sends a file
  // in 4 KiB frames), allocated and freed a batch at a time. With the
  // allocator's default the free top of each heap went back to the system
  // after every batch and was faulted in again for the next one, which took
  // half of the relay's CPU time on a download; a few MiB kept per heap
  // avoid that.
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
  core::log::set_filter(core::log::Filter::from_env("info"));
  const auto logging = core::log::add_sink(std::make_shared<core::log::StreamSink>(stderr));
  try {
    auto service = relay::RelayService::create(std::move(command->options));
    if (!service) {
      fmt::print(stderr, fmt::runtime(relay::texts::kStartError), service.error());
      return 1;
    }
    (*service)->stop_on_signals();
    std::fputs(((*service)->ready_line() + "\n").c_str(), stdout);
    std::fflush(stdout);
    (*service)->run();
    return 0;
  } catch (const std::exception& error) {
    fmt::print(stderr, fmt::runtime(relay::texts::kStartError), error.what());
    return 1;
  }
}
