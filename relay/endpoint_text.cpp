/*
 * Writes an endpoint as address and port, with brackets that keep an IPv6 address's colons apart
 * from the port's.
 */
#include "relay/endpoint_text.hpp"

#include <fmt/format.h>

namespace quillet::relay {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace quillet::relay
