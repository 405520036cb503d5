#include "server/relay/host_key.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/codes.hpp"
#include "server/relay/relay_address.hpp"

namespace quillet::server::relay {

std::string relay_host_key(const HostSecret& secret, std::string_view relay_address) {
  const std::string url = tunnel_url(relay_address);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest.data(), &length);
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace quillet::server::relay
