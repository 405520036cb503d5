/*
 * Turns the command line into an Options value and writes the help text, both from one table of
 * flags. parse_command_line looks each argument up by name and hands its value to the entry's
 * setter, which stores it or answers why not. After the last argument, check compares flags with
 * each other, since they may come in any order. usage_text walks the same table and prints each
 * default through the entry's other function. The first error ends the parse, and no partly filled
 * Options is returned.
 */
#include "relay/options.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "relay/texts.hpp"

namespace quillet::relay {

namespace {

// One flag of the command line. `set` answers an error detail, or nothing
// when the value was taken.
struct Flag {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::function<std::optional<std::string>(Options&, std::string_view)> set;
  // Called with default Options for the help text. Some entries answer a phrase instead, where the
  // value is only settled once the service runs.
  std::function<std::string(const Options&)> shown;
};

// Takes decimal digits alone: for an unsigned type from_chars accepts no sign, space or prefix,
// and it reports a number past 64 bits as an error. It stops quietly at the first other character,
// so the end is compared too; "12x" would otherwise read as 12.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Picks the largest unit that divides the duration evenly, so nothing is rounded: 60,000 ms shows
// as "1m", but 90,000 ms as "90s". parse_duration reads each of these forms back.
std::string show_duration(Duration duration) {
  const auto ms = duration.count();
  if (ms % 86'400'000 == 0) return fmt::format("{}d", ms / 86'400'000);
  if (ms % 3'600'000 == 0) return fmt::format("{}h", ms / 3'600'000);
  if (ms % 60'000 == 0) return fmt::format("{}m", ms / 60'000);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// Exact like show_duration, and readable by parse_size: 65,536 is "64KiB", while 65,537 stays
// "65537". Zero is divisible by every unit, so it is kept out of them and shows as "0".
std::string show_size(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1024 * 1024 * 1024) == 0) return fmt::format("{}GiB", bytes >> 30);
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return fmt::format("{}MiB", bytes >> 20);
  if (bytes != 0 && bytes % 1024 == 0) return fmt::format("{}KiB", bytes >> 10);
  return std::to_string(bytes);
}

// A flag that sets one limit: `parse` reads its value (nothing when the text
// is not one), `show` writes the default.
template <class T, class Parse, class Show>
Flag limit_flag(std::string_view name, std::string_view value_name, T Limits::*field, std::string_view help,
                std::string_view error, Parse parse, Show show) {
  // Both lambdas capture by copy because they run after this function has returned. `error` is
  // copied as a view, so its text must live as long as the table.
  return {name, value_name, help,
          [=](Options& options, std::string_view text) -> std::optional<std::string> {
            const std::optional<T> value = parse(text);
            if (!value) return std::string(error);
            options.limits.*field = *value;
            return std::nullopt;
          },
          [=](const Options& options) { return show(options.limits.*field); }};
}

// A value above 0 that fits T.
template <class T>
std::optional<T> above_zero(std::optional<std::uint64_t> value) {
  // Compared as 64 bits before the cast, which would silently cut a larger number down where T is
  // narrower. An absent value passes straight through, so unreadable text and a zero end in the
  // same error.
  if (!value || *value == 0 || *value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*value);
}

template <class T>
Flag count_flag(std::string_view name, T Limits::*field, std::string_view help) {
  return limit_flag(
      name, "N", field, help, texts::kBadCount, [](std::string_view text) { return above_zero<T>(parse_unsigned(text)); },
      [](T value) { return std::to_string(value); });
}

template <class T>
Flag size_flag(std::string_view name, T Limits::*field, std::string_view help) {
  return limit_flag(
      name, "SIZE", field, help, texts::kBadSize, [](std::string_view text) { return above_zero<T>(parse_size(text)); },
      [](T value) { return show_size(value); });
}

Flag duration_flag(std::string_view name, Duration Limits::*field, std::string_view help) {
  return limit_flag(
      name, "DURATION", field, help, texts::kBadDuration,
      [](std::string_view text) -> std::optional<Duration> {
        auto value = parse_duration(text);
        // Zero is a duration to parse_duration but not a limit here; dropping it brings up the
        // same error as unreadable text.
        if (value && value->count() == 0) value.reset();
        return value;
      },
      show_duration);
}

std::optional<std::string> set_listen(Options& options, std::string_view text) {
  // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives the host "[::1]", unwrapped below, and port 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(texts::kBadListen);
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = parse_unsigned(text.substr(colon + 1));
  // Port 0 passes, as it asks for a free one. The test against 65535 has to come before the cast
  // to 16 bits, where 65536 would turn into 0.
  if (host.empty() || !port || *port > 65535) return std::string(texts::kBadListen);
  options.listen_host = std::string(host);
  options.listen_port = static_cast<std::uint16_t>(*port);
  return std::nullopt;
}

std::optional<std::string> set_public_base(Options& options, std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty() || url->has_query() ||
      url->has_fragment() || url->has_userinfo()) {
    return std::string(texts::kBadPublicBase);
  }
  boost::system::error_code unspecified_error;
  const auto address = boost::asio::ip::make_address(std::string(url->host_address()), unspecified_error);
  if (!unspecified_error && address.is_unspecified()) return std::string(texts::kUnspecifiedPublicBase);
  options.public_base = std::string(text);
  return std::nullopt;
}

// Letters, digits and "-._~" in segments separated by single "/".
std::optional<std::string> set_tunnel_prefix(Options& options, std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string prefix;
  // A missing leading slash is added: "team/a/" ends up as "/team/a". Both "" and "/" end up
  // empty, which stands for no prefix.
  if (!text.empty() && text.front() != '/') prefix = "/";
  prefix += text;
  const bool valid = std::all_of(prefix.begin(), prefix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/").find(c) != std::string_view::npos;
  });
  if (!valid || prefix.find("//") != std::string::npos) return std::string(texts::kBadTunnelPrefix);
  options.tunnel_prefix = prefix == "/" ? "" : prefix;
  return std::nullopt;
}

std::optional<std::string> set_threads(Options& options, std::string_view text) {
  const auto value = parse_unsigned(text);
  if (!value || *value == 0 || *value > 1024) return std::string(texts::kBadCount);
  options.threads = static_cast<unsigned>(*value);
  return std::nullopt;
}

std::optional<std::string> set_header_name(Options& options, std::string_view text) {
  const bool token = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!token) return std::string(texts::kBadHeaderName);
  options.client_ip_header = std::string(text);
  return std::nullopt;
}

std::optional<std::string> set_proxies(Options& options, std::string_view text) {
  // A list replaces what was there, so the flag given twice keeps the second list alone and does
  // not add the two up.
  auto proxies = TrustedProxies::parse(text);
  if (!proxies) return std::string(texts::kBadProxies);
  options.client_ip_proxies = std::move(*proxies);
  return std::nullopt;
}

std::string show_or_none(const std::string& value) { return value.empty() ? "none" : value; }

// Built on the first call and kept until the process ends, so the iterators that
// parse_command_line takes stay valid. The order of the entries is the order of the help text.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--listen", "HOST:PORT", "address to listen on; port 0 picks a free one", set_listen,
       [](const Options& o) {
         const bool v6 = o.listen_host.find(':') != std::string::npos;
         return fmt::format(fmt::runtime(v6 ? "[{}]:{}" : "{}:{}"), o.listen_host, o.listen_port);
       }},
      {"--public-base", "URL", "where the public reaches this service (behind a proxy: its URL)", set_public_base,
       [](const Options&) { return std::string("http(s)://HOST:PORT of the listener"); }},
      {"--tunnel-prefix", "PATH", "tunnels upgrade at PATH/__tunnel only, so only hosts told PATH can register",
       set_tunnel_prefix, [](const Options& o) { return show_or_none(o.tunnel_prefix); }},
      {"--tls-cert", "FILE", "certificate chain (PEM) for TLS on the listener; needs --tls-key",
       [](Options& o, std::string_view v) -> std::optional<std::string> {
         o.tls_cert = std::filesystem::path(v);
         return std::nullopt;
       },
       [](const Options&) { return std::string("none (plain HTTP)"); }},
      {"--tls-key", "FILE", "private key (PEM) of the certificate",
       [](Options& o, std::string_view v) -> std::optional<std::string> {
         o.tls_key = std::filesystem::path(v);
         return std::nullopt;
       },
       [](const Options&) { return std::string("none"); }},
      {"--client-ip-header", "NAME", "header in which a trusted reverse proxy passes the client's address",
       set_header_name, [](const Options& o) { return show_or_none(o.client_ip_header); }},
      {"--client-ip-proxies", "LIST",
       "addresses or ADDRESS/BITS ranges, comma-separated, of the proxies whose --client-ip-header is taken",
       set_proxies, [](const Options& o) { return o.client_ip_proxies.text(); }},
      {"--threads", "N", "threads that run the service", set_threads,
       [](const Options&) { return std::string("one per processor"); }},
      count_flag("--max-tunnels", &Limits::max_tunnels, "registered tunnels at once"),
      duration_flag("--register-timeout", &Limits::register_timeout, "time a new tunnel has to send REGISTER"),
      size_flag("--max-message-bytes", &Limits::max_message_bytes, "largest message a host may send"),
      size_flag("--max-frame-bytes", &Limits::max_frame_bytes, "largest WebSocket frame a host may send"),
      count_flag("--queue-frames", &Limits::queue_frames, "frames queued for one host"),
      duration_flag("--ping-interval", &Limits::ping_interval, "how often each tunnel is pinged"),
      duration_flag("--ping-timeout", &Limits::ping_timeout, "a tunnel silent this long is closed"),
      count_flag("--max-tunnels-per-address", &Limits::max_tunnels_per_address,
                 "tunnels from one address at once"),
      count_flag("--max-connections", &Limits::max_connections, "public connections at once"),
      count_flag("--max-connections-per-address", &Limits::max_connections_per_address,
                 "public connections from one address (an IPv6 /64) at once; a named proxy's are not counted"),
      count_flag("--max-open-requests", &Limits::max_open_requests, "requests open on one tunnel at once"),
      count_flag("--max-open-requests-per-address", &Limits::max_open_requests_per_address,
                 "requests open on one tunnel from one client address"),
      size_flag("--body-pace-floor", &Limits::body_pace_floor,
                "bytes a second at which a request body keeps its place on a full tunnel"),
      duration_flag("--body-pace-window", &Limits::body_pace_window,
                    "the window over which --body-pace-floor is judged"),
      size_flag("--max-head-bytes", &Limits::max_head_bytes, "largest request head"),
      duration_flag("--head-timeout", &Limits::head_timeout, "time a client has to send a request head"),
      duration_flag("--idle-timeout", &Limits::idle_timeout, "an idle keep-alive connection is closed after this"),
      size_flag("--max-body-bytes", &Limits::max_body_bytes, "largest request body relayed"),
      size_flag("--body-frame-bytes", &Limits::body_frame_bytes, "largest REQUEST_BODY frame"),
      size_flag("--response-buffer-bytes", &Limits::response_buffer_bytes,
                "response bytes held for one slow client before the tunnel waits for it"),
      size_flag("--tunnel-buffer-bytes", &Limits::tunnel_buffer_bytes,
                "response bytes held for one tunnel's clients while other requests wait behind a slow one"),
      duration_flag("--no-progress-timeout", &Limits::no_progress_timeout,
                    "a request whose client takes or sends nothing this long is aborted"),
      duration_flag("--pairing-ttl", &Limits::pairing_ttl, "lifetime of a pairing session"),
      count_flag("--max-pairings", &Limits::max_pairings, "pairing sessions held at once"),
      count_flag("--max-pairings-per-address", &Limits::max_pairings_per_address,
                 "pairing sessions held for one client address"),
      size_flag("--max-claim-bytes", &Limits::max_claim_bytes, "largest claim body"),
      count_flag("--max-wrong-claims", &Limits::max_wrong_claims, "wrong claims per client address per window"),
      count_flag("--max-wrong-claims-total", &Limits::max_wrong_claims_total,
                 "wrong claims from all addresses together per window"),
      duration_flag("--claim-window", &Limits::claim_window, "the window of --max-wrong-claims"),
      duration_flag("--shutdown-grace", &Limits::shutdown_grace,
                    "how long a shutdown waits for requests under way"),
  };
  return table;
}

// Every check that spans several flags.
std::optional<std::string> check(const Options& options) {
  if (options.tls_cert.has_value() != options.tls_key.has_value()) return std::string(texts::kTlsPair);
  const Limits& limits = options.limits;
  // With the timeout at or below the interval, a quiet but healthy tunnel could be closed before a
  // ping had given it the chance to answer. Equal values are refused too.
  if (limits.ping_timeout <= limits.ping_interval) return std::string(texts::kPingOrder);
  if (limits.max_frame_bytes > limits.max_message_bytes) return std::string(texts::kFrameOverMessage);
  if (limits.body_frame_bytes + server::relay::kFrameHeaderSize > server::relay::kWireFrameLimit) {
    return std::string(texts::kBodyFrameTooLarge);
  }
  return std::nullopt;
}

}  // namespace

// Reads a whole number with one unit or none: "90s" and "90" are both 90,000 ms. Units cannot be
// combined: "1h30m" loses its "m", and the "1h30" left over is no number. Zero is accepted here;
// duration_flag turns it away.
std::optional<Duration> parse_duration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    std::uint64_t ms;
  };
  static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  std::uint64_t scale = 1000;  // a bare number is seconds
  for (const Unit& unit : kUnits) {
    if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
      const auto number = text.substr(0, text.size() - unit.suffix.size());
      // The digit test keeps "s" from matching the end of "5ms", whatever the order of the table.
      // The size test above guarantees that there is a last character to look at.
      if (number.back() >= '0' && number.back() <= '9') {
        text = number;
        scale = unit.ms;
        break;
      }
    }
  }
  const auto value = parse_unsigned(text);
  // The bound is the one for days whatever the unit, 106,751,991,167, so the product with even the
  // largest scale fits a signed 64-bit count of milliseconds.
  if (!value || *value > std::numeric_limits<std::int64_t>::max() / 86'400'000) return std::nullopt;
  return Duration(static_cast<Duration::rep>(*value * scale));
}

// Reads plain bytes, or a number followed by KiB, MiB or GiB in exactly that spelling: "64KiB" is
// 64 << 10 = 65,536, while "64K" and "64kib" fail.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    unsigned shift;
  };
  static constexpr Unit kUnits[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  unsigned shift = 0;
  for (const Unit& unit : kUnits) {
    if (text.ends_with(unit.suffix)) {
      text.remove_suffix(unit.suffix.size());
      shift = unit.shift;
      break;
    }
  }
  const auto value = parse_unsigned(text);
  // Tested before the shift, since bits pushed out at the top vanish without a sign:
  // "17179869184GiB" would be 2^64 bytes and come out as 0.
  if (!value || *value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return *value << shift;
}

std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> args) {
  Command command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help returns at once with default options, so a bad flag after it goes unnoticed, while one
    // before it has already ended the parse. In "--listen --help" it is consumed below as the
    // value of --listen and does not get here.
    if (arg == "--help" || arg == "-h") return Command{Command::Kind::Help, {}};
    std::optional<std::string_view> value;
    // The first "=" splits, so a value may hold more of them. "--name=" counts as an empty value
    // given, and the next argument is not taken in its place.
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    const auto& table = flags();
    const auto flag = std::find_if(table.begin(), table.end(), [&](const Flag& f) { return f.name == arg; });
    if (flag == table.end()) return std::unexpected(fmt::format(texts::kUnknownFlag, arg));
    if (!value) {
      if (i + 1 == args.size()) return std::unexpected(fmt::format(texts::kMissingValue, arg, flag->value_name));
      // Advancing i here makes the loop pass over the value. The next argument is taken whatever
      // it looks like, even when it starts with dashes.
      value = args[++i];
    }
    if (auto error = flag->set(command.options, *value)) {
      return std::unexpected(fmt::format(texts::kBadValue, arg, *value, *error));
    }
  }
  if (auto error = check(command.options)) return std::unexpected(*error);
  return command;
}

std::string usage_text() {
  // A fresh Options, so the help shows the defaults that parsing starts from and not values set
  // earlier on the same command line.
  const Options defaults;
  std::string text(texts::kUsageHead);
  for (const Flag& flag : flags()) {
    text += fmt::format("  {} {}\n      {} (default: {})\n", flag.name, flag.value_name, flag.help,
                        flag.shown(defaults));
  }
  text += texts::kUsageTail;
  return text;
}

}  // namespace quillet::relay
