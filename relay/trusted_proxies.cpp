/*
 * Decides which peers count as the operator's proxies and finds the client behind them. parse()
 * sorts the listed networks by family into v4_ and v6_, contains() looks an address up in the list
 * of its family, and client_in() asks contains() about one entry after another. Ranges and peers
 * are brought to the same form, IPv4 taken out of its IPv6 carrier and IPv6 without a scope;
 * changing that on one side alone would stop them from matching.
 */
#include "relay/trusted_proxies.hpp"

#include <algorithm>
#include <variant>

#include "core/text.hpp"
#include "server/runtime/client_party.hpp"

namespace quillet::relay {

namespace {

namespace ip = boost::asio::ip;
using server::runtime::plain_address;

// IPv4 carried in IPv6 occupies the last 32 bits of ::ffff:0:0/96.
constexpr unsigned short kMappedPrefix = 96;

using Range = std::variant<ip::network_v4, ip::network_v6>;

// Ranges and peers are compared by their bytes, whatever interface a
// link-local address names.
ip::address_v6 unscoped(const ip::address_v6& address) { return ip::address_v6(address.to_bytes()); }

// "ADDRESS" or "ADDRESS/BITS" as a network, host bits cleared.
std::optional<Range> parse_range(std::string_view text) {
  boost::system::error_code error;
  const auto slash = text.find('/');
  // More digits than any prefix has would only overflow Asio's reading.
  if (slash != std::string_view::npos && text.size() - slash - 1 > 3) return std::nullopt;
  const std::string address_text(text.substr(0, slash));
  const ip::address address = ip::make_address(address_text, error);
  if (error) return std::nullopt;
  const std::string network_text =
      slash == std::string_view::npos ? address_text + (address.is_v4() ? "/32" : "/128") : std::string(text);
  if (address.is_v4()) {
    const auto network = ip::make_network_v4(network_text, error);
    if (error) return std::nullopt;
    return network.canonical();
  }
  const auto network = ip::make_network_v6(network_text, error);
  if (error) return std::nullopt;
  if (network.address().is_v4_mapped() && network.prefix_length() >= kMappedPrefix) {
    return ip::network_v4(plain_address(network.address()).to_v4(),
                          static_cast<unsigned short>(network.prefix_length() - kMappedPrefix))
        .canonical();
  }
  return ip::network_v6(unscoped(network.network()), network.prefix_length());
}

// `range` holds `host` (a network of one address) when it is that range or
// a part of it.
template <class Network>
bool holds(const std::vector<Network>& ranges, const Network& host) {
  // is_subnet_of is strict and says no to an equal network, so a proxy listed as a single address
  // matches only through the comparison.
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Network& range) { return host == range || host.is_subnet_of(range); });
}

}  // namespace

// The dereference relies on parse() accepting this literal; any new default must parse too.
TrustedProxies::TrustedProxies() : TrustedProxies(*parse("127.0.0.0/8,::1")) {}

TrustedProxies::TrustedProxies(std::vector<ip::network_v4> v4, std::vector<ip::network_v6> v6, std::string text)
    : v4_(std::move(v4)), v6_(std::move(v6)), text_(std::move(text)) {}

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  std::vector<ip::network_v4> v4;
  std::vector<ip::network_v6> v6;
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    const auto range = parse_range(core::trim_ows(rest.substr(0, comma)));
    if (!range) return std::nullopt;
    if (const auto* network = std::get_if<ip::network_v4>(&*range)) {
      v4.push_back(*network);
    } else {
      v6.push_back(std::get<ip::network_v6>(*range));
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // A trailing comma leaves rest empty, which would end the loop as if the list were complete.
    // Empty entries elsewhere fail in parse_range.
    if (comma != std::string_view::npos && rest.empty()) return std::nullopt;
  }
  if (v4.empty() && v6.empty()) return std::nullopt;
  return TrustedProxies(std::move(v4), std::move(v6), std::string(core::trim_ows(list)));
}

bool TrustedProxies::contains(const ip::address& address) const {
  const ip::address plain = plain_address(address);
  if (plain.is_v4()) return holds(v4_, ip::network_v4(plain.to_v4(), 32));
  return holds(v6_, ip::network_v6(unscoped(plain.to_v6()), 128));
}

std::optional<ip::address> TrustedProxies::client_in(std::span<const std::string_view> fields) const {
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    std::string_view rest = *field;
    for (;;) {
      const auto comma = rest.rfind(',');
      const std::string_view entry = core::trim_ows(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      boost::system::error_code error;
      const ip::address address = ip::make_address(std::string(entry), error);
      if (error) return std::nullopt;
      if (!contains(address)) return address;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return std::nullopt;
}

}  // namespace quillet::relay
