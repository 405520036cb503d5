// mdns_probe: the mDNS functions of the core as a command, for tests that run
// it inside network namespaces of their own.
//
//   mdns_probe advertise <host name> <port> <local|remote>
//       prints "registered <full name>", keeps the advertisement until SIGTERM
//       or SIGINT, releases it and prints "released".
//   mdns_probe browse <milliseconds>
//       prints each host found as one JSON object per line, sorted.
//
// Errors go to standard error with exit status 1; bad usage exits with 2.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/mdns.hpp"
#include "tests/support/netns_guard.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: mdns_probe advertise <host name> <port> <local|remote>\n"
      "       mdns_probe browse <milliseconds>\n",
      stderr);
  return 2;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

int advertise(std::string_view host_name, std::uint16_t port, bool any_remote) {
  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto advertisement = quillet::core::mdns_advertise(host_name, port, any_remote);
  if (!advertisement) {
    std::fprintf(stderr, "%s\n", advertisement.error().c_str());
    return 1;
  }
  std::printf("registered %s\n", advertisement->full_name().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  { auto released = std::move(*advertisement); }
  std::puts("released");
  return 0;
}

int browse(std::chrono::milliseconds span) {
  auto found = quillet::core::mdns_browse(span);
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().c_str());
    return 1;
  }
  std::vector<std::string> lines;
  for (const auto& entry : *found) {
    nlohmann::json line = {
        {"name", entry.name}, {"ip", entry.ip}, {"port", entry.port}, {"scope", entry.scope}};
    lines.push_back(line.dump());
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) std::puts(line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto inside = quillet::test_support::check_private_netns(); !inside) {
    std::fprintf(stderr, "mdns_probe: refusing to run: %s\n", inside.error().c_str());
    return 3;
  }
  auto sink = quillet::core::log::add_sink(std::make_shared<quillet::core::log::StreamSink>(stderr));
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "advertise") {
    std::uint16_t port = 0;
    if (!parse_number(args[2], port) || (args[3] != "local" && args[3] != "remote")) return usage();
    return advertise(args[1], port, args[3] == "remote");
  }
  if (args.size() == 2 && args[0] == "browse") {
    long long millis = 0;
    if (!parse_number(args[1], millis) || millis < 0) return usage();
    return browse(std::chrono::milliseconds(millis));
  }
  return usage();
}
