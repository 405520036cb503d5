/*
 * Finds the IPv4 address to show for this computer. detect_lan_ip first asks the kernel which
 * local address it would route from, then ranks the interface addresses if that gives nothing
 * usable, and lan_ip_text turns either result into text with loopback as the last resort. An
 * in_addr holds network byte order, so the range tests convert to host order first. Nothing is
 * cached, so each call sees the network as it is then.
 */
#include "desktop/lan_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "core/file_descriptor.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

// Expects dotted-decimal text. The std::string copy supplies the terminating null that inet_pton
// needs and a string_view does not promise.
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
  // Fails when no route leads to the probe address, which sends detect_lan_ip on to the interface
  // list.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  // getsockname reads this as the size of the buffer, so it must be set before the call.
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  return local.sin_addr;
}

bool unusable(in_addr address) {
  const std::uint32_t host_order = ntohl(address.s_addr);
  return host_order == 0 || (host_order >> 24) == 127;
}

// Interfaces that containers, virtual machines and VPNs make: a device on
// the owner's network does not reach this computer there.
constexpr std::array<std::string_view, 17> kVirtualInterfacePrefixes = {
    "docker", "virbr", "veth", "br-", "vnet", "vmnet", "vboxnet", "lxcbr", "lxdbr",
    "cni", "flannel", "podman", "tun", "tap", "wg", "zt", "tailscale"};

bool virtual_interface(std::string_view name) {
  // Matches by prefix, so "docker0" and "br-1a2b" count as virtual, while "br0" does not because
  // the dash is part of the prefix.
  return std::ranges::any_of(kVirtualInterfacePrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool private_address(std::uint32_t host_order) {
  return (host_order >> 24) == 10 || (host_order >> 20) == ((172u << 4) | 1u) || (host_order >> 16) == ((192u << 8) | 168u);
}

bool link_local_address(std::uint32_t host_order) { return (host_order >> 16) == ((169u << 8) | 254u); }

// Smaller is better.
auto rank_of(const InterfaceAddress& candidate) {
  const std::uint32_t host_order = ntohl(candidate.address.s_addr);
  return std::tuple(virtual_interface(candidate.interface), !private_address(host_order),
                    link_local_address(host_order), (candidate.flags & IFF_RUNNING) == 0);
}

}  // namespace

std::string lan_ip_text(std::optional<in_addr> local) {
  if (!local || unusable(*local)) return std::string(kLoopbackAddress);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &*local, text, sizeof text) == nullptr) return std::string(kLoopbackAddress);
  return text;
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An entry may carry no address at all, so the null test must come before the family is read.
    // An interface with several IPv4 addresses is listed once for each.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress address;
    address.interface = entry->ifa_name != nullptr ? entry->ifa_name : "";
    address.flags = entry->ifa_flags;
    address.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return addresses;
}

std::optional<in_addr> best_interface_address(const std::vector<InterfaceAddress>& addresses) {
  const InterfaceAddress* best = nullptr;
  for (const InterfaceAddress& candidate : addresses) {
    if ((candidate.flags & IFF_UP) == 0 || (candidate.flags & IFF_LOOPBACK) != 0 || unusable(candidate.address)) {
      continue;
    }
    // The strict comparison keeps the earlier candidate when two rank the same.
    if (best == nullptr || rank_of(candidate) < rank_of(*best)) best = &candidate;
  }
  if (best == nullptr) return std::nullopt;
  return best->address;
}

std::string detect_lan_ip() {
  // The unusable test is needed here as well: lan_ip_text would turn such an address into
  // loopback, and the interfaces would not be tried.
  if (const auto routed = routed_local_address(); routed && !unusable(*routed)) return lan_ip_text(routed);
  return lan_ip_text(best_interface_address(interface_addresses()));
}

}  // namespace quillet::desktop
