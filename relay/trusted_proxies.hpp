#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The reverse proxies whose word on a client's address (--client-ip-header)
// the relay takes: addresses and ranges ("ADDRESS/BITS") that the operator
// names. A header from any other peer is a client's own say-so, and anyone
// could write any address there.
namespace quillet::relay {

class TrustedProxies {
 public:
  // A proxy on this machine: 127.0.0.0/8 and ::1.
  TrustedProxies();
  // "10.0.0.5,fd00::/8": addresses or ranges separated by commas (spaces
  // allowed around them); none for anything else, or an empty list. An
  // IPv4 address or range carried in IPv6 ("::ffff:10.0.0.0/104") is that
  // IPv4 one.
  static std::optional<TrustedProxies> parse(std::string_view list);

  // An IPv4 address carried in IPv6 counts as that IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;

  // The client that a chain of addresses names ("client, proxy1, proxy2",
  // the values of every field of the header in order): each proxy appends
  // the peer it saw, so the client is the rightmost entry that is none of
  // these proxies. Nothing when every entry is a proxy, or when an entry
  // that has to be read is no address: the chain is then worth nothing.
  std::optional<boost::asio::ip::address> client_in(std::span<const std::string_view> fields) const;

  // The list as --help shows it.
  const std::string& text() const { return text_; }

 private:
  TrustedProxies(std::vector<boost::asio::ip::network_v4> v4, std::vector<boost::asio::ip::network_v6> v6,
                 std::string text);

  // Canonical: the host bits of each are zero.
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
  std::string text_;
};

}  // namespace quillet::relay
