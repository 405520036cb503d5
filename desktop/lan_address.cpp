#include "desktop/lan_address.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string_view>

#include "core/file_descriptor.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

sockaddr_in ipv4(std::string_view address, unsigned short port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &result.sin_addr);
  return result;
}

std::optional<in_addr> routed_local_address() {
  core::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  const sockaddr_in any = ipv4("0.0.0.0", 0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  const sockaddr_in probe = ipv4(kLanProbeAddress, kLanProbePort);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return local.sin_addr;
}

}  // namespace

std::string lan_ip_text(std::optional<in_addr> local) {
  if (!local) return std::string(kLoopbackAddress);
  const std::uint32_t host_order = ntohl(local->s_addr);
  if (host_order == 0 || (host_order >> 24) == 127) return std::string(kLoopbackAddress);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &*local, text, sizeof text) == nullptr) return std::string(kLoopbackAddress);
  return text;
}

std::string detect_lan_ip() { return lan_ip_text(routed_local_address()); }

}  // namespace quillet::desktop
