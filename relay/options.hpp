#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/limits.hpp"
#include "relay/trusted_proxies.hpp"

// The command line of quillet-relay.
namespace quillet::relay {

struct Options {
  // --listen HOST:PORT; port 0 picks a free one. HOST is an IP address or
  // "localhost" (IPv6 in brackets: "[::1]:8080").
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;
  // --public-base URL: where the public reaches this service, without a
  // trailing "/"; empty for the default (the listener's own address).
  std::string public_base;
  // --tunnel-prefix PATH: "" (none) or a path that begins with "/" and
  // does not end with one. Tunnels upgrade at PREFIX + "/__tunnel".
  std::string tunnel_prefix;
  // --tls-cert FILE --tls-key FILE: TLS on the listener (both or neither).
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // --client-ip-header NAME: behind a reverse proxy, the header in which it
  // passes the client's address (for the shares, the pairing service's
  // limits and what hosts are told); none: the connection's peer address.
  std::string client_ip_header;
  // --client-ip-proxies LIST: the peers whose --client-ip-header is taken;
  // from any other the connection's peer address counts.
  TrustedProxies client_ip_proxies;
  // --threads N: threads that run the service.
  unsigned threads = 0;  // 0: one per processor
  Limits limits;
};

// What the command line asks for.
struct Command {
  enum class Kind { Run, Help };
  Kind kind = Kind::Run;
  Options options;
};

// Parses the arguments after the program name. The error is one line that
// names the flag at fault.
std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> args);

// The usage text that --help prints: every flag with its default.
std::string usage_text();

// "250ms", "30s", "5m", "12h", "30d", or a bare number of seconds; none for anything else
// (a negative or fractional value included).
std::optional<Duration> parse_duration(std::string_view text);
// A byte count: a number, or one followed by "KiB", "MiB" or "GiB".
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace quillet::relay
