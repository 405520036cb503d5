#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

// The address this computer has on its local network, as the LAN URL shows it.
namespace quillet::desktop {

// The address a UDP socket bound to 0.0.0.0:0 gets when it is connected to a
// public address (a UDP connect only picks the route; nothing is sent), in
// dotted decimal; "127.0.0.1" when any step fails.
std::string detect_lan_ip();

// The rule behind detect_lan_ip: no address, 0.0.0.0 and 127.0.0.0/8 give
// "127.0.0.1", any other address its dotted-decimal form.
std::string lan_ip_text(std::optional<in_addr> local);

}  // namespace quillet::desktop
