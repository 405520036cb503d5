#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // allowed around them); none for anything else, or an empty list.
  static std::optional<TrustedProxies> parse(std::string_view list);

  // An IPv4 address carried in IPv6 counts as that IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;
  // The list as --help shows it.
  const std::string& text() const { return text_; }

 private:
  struct Range {
    bool v4 = true;
    std::array<unsigned char, 16> bytes{};
    unsigned bits = 0;
  };
  TrustedProxies(std::vector<Range> ranges, std::string text);
  static std::optional<Range> parse_range(std::string_view text);

  std::vector<Range> ranges_;
  std::string text_;
};

}  // namespace quillet::relay
