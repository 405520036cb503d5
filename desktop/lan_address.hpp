#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

// The address this computer has on its local network, as the LAN URL shows it.
namespace quillet::desktop {

// The address a UDP socket bound to 0.0.0.0:0 gets when it is connected to a
// public address (a UDP connect only picks the route; nothing is sent);
// without such a route (a LAN with no gateway: a travel router, a lab
// switch, a hotspot without uplink), the best address of the interfaces
// (best_interface_address); "127.0.0.1" when neither gives one. Dotted
// decimal.
std::string detect_lan_ip();

// The rule behind detect_lan_ip: no address, 0.0.0.0 and 127.0.0.0/8 give
// "127.0.0.1", any other address its dotted-decimal form.
std::string lan_ip_text(std::optional<in_addr> local);

// One IPv4 address of a network interface, as getifaddrs(3) lists it.
struct InterfaceAddress {
  std::string interface;
  unsigned flags = 0;  // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, …
  in_addr address{};
};

// The IPv4 addresses of this machine's interfaces, in the system's order.
std::vector<InterfaceAddress> interface_addresses();

// The address a device on the same network most likely reaches this
// computer at, among interfaces that are up and not loopback: a wired or
// wireless interface before a virtual one (docker0, virbr0, veth…, br-…,
// VPN tunnels), then a private address (10/8, 172.16/12, 192.168/16)
// before another, a link-local one (169.254/16) last, an interface with a
// carrier before one without; the system's order among equals. None when
// no interface qualifies.
std::optional<in_addr> best_interface_address(const std::vector<InterfaceAddress>& addresses);

}  // namespace quillet::desktop
