#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/command_table.hpp"

// The two commands that belong to the shell itself.
namespace quillet::desktop {

// Opens an http:// or https:// address with the default application; any
// other text is refused with "only http(s) urls are allowed".
std::expected<void, std::string> open_url(CommandContext& context, std::string url);

// The name of the Wi-Fi network this computer is connected to, from
// NetworkManager's command-line tool; null when the tool is missing, fails,
// takes longer than two seconds or shows no active network.
std::expected<std::optional<std::string>, std::string> wifi_name(CommandContext& context);

// The tool wifi_name runs, looked up on PATH.
inline constexpr std::string_view kWifiTool = "nmcli";

// The first active network's name in the output of
// `nmcli -t -f ACTIVE,SSID device wifi list`: one line per network, the two
// fields separated by ":", with ":" and "\" inside a field written "\:" and
// "\\". Lines whose ACTIVE field is not "yes" or whose name is empty are
// skipped.
std::optional<std::string> active_wifi_from_nmcli(std::string_view output);

}  // namespace quillet::desktop
