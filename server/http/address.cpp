/*
 * Writes endpoints as text and decides whether an address or a Host value means this machine. The
 * Host check looks up no name: it splits off the port, then puts a parsed literal to the same
 * address test that peers go through.
 */
#include "server/http/address.hpp"

#include <algorithm>

#include "server/http/syntax.hpp"

namespace quillet::server::http {

using boost::asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool is_loopback(const std::optional<tcp::endpoint>& peer) { return peer && is_loopback(peer->address()); }

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets fails by this split: "::1" gives an empty name and the port
    // ":1", which is not all digits.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // No port and an empty one both pass, so "localhost:" is taken as "localhost".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (!host.starts_with('[') && iequals_ascii(name, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = host.starts_with('[')
                           ? boost::asio::ip::address(boost::asio::ip::make_address_v6(std::string(name), ec))
                           : boost::asio::ip::address(boost::asio::ip::make_address_v4(std::string(name), ec));
  return !ec && is_loopback(address);
}

}  // namespace quillet::server::http
