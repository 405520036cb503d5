#include "relay/trusted_proxies.hpp"

#include <algorithm>
#include <charconv>

namespace quillet::relay {

namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

TrustedProxies::TrustedProxies() : TrustedProxies(*parse("127.0.0.0/8,::1")) {}

TrustedProxies::TrustedProxies(std::vector<Range> ranges, std::string text)
    : ranges_(std::move(ranges)), text_(std::move(text)) {}

std::optional<TrustedProxies::Range> TrustedProxies::parse_range(std::string_view text) {
  const auto slash = text.find('/');
  boost::system::error_code error;
  const auto address = unmapped(ip::make_address(std::string(text.substr(0, slash)), error));
  if (error) return std::nullopt;
  Range range;
  range.v4 = address.is_v4();
  const unsigned width = range.v4 ? 32 : 128;
  range.bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    const auto [end, failed] = std::from_chars(bits.data(), bits.data() + bits.size(), range.bits);
    if (failed != std::errc() || end != bits.data() + bits.size() || bits.empty() || range.bits > width) {
      return std::nullopt;
    }
  }
  if (range.v4) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), range.bytes.begin());
  } else {
    range.bytes = address.to_v6().to_bytes();
  }
  return range;
}

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  std::vector<Range> ranges;
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    auto range = parse_range(trimmed(rest.substr(0, comma)));
    if (!range) return std::nullopt;
    ranges.push_back(*range);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (comma != std::string_view::npos && rest.empty()) return std::nullopt;
  }
  if (ranges.empty()) return std::nullopt;
  TrustedProxies proxies(std::move(ranges), std::string(trimmed(list)));
  return proxies;
}

bool TrustedProxies::contains(const ip::address& address) const {
  const ip::address plain = unmapped(address);
  std::array<unsigned char, 16> bytes{};
  if (plain.is_v4()) {
    const auto v4 = plain.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else {
    bytes = plain.to_v6().to_bytes();
  }
  for (const Range& range : ranges_) {
    if (range.v4 != plain.is_v4()) continue;
    const unsigned whole = range.bits / 8;
    const unsigned rest = range.bits % 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, range.bytes.begin())) continue;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if (rest == 0 || (bytes[whole] & mask) == (range.bytes[whole] & mask)) return true;
  }
  return false;
}

}  // namespace quillet::relay
