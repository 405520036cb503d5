#pragma once

#include <optional>
#include <string>
#include <string_view>

// The link another device scans to join a share of this host:
// "quillet://connect?url=…&pin=…" with the share's id and name and the
// host's name when given.
namespace quillet::desktop {

// "quillet://connect?url=URL&pin=PIN", then "&share=", "&name=" and
// "&host=" in this order, each exactly when its value is given (an empty
// value still adds its parameter); every value encoded with join::encode_query_value.
std::string pairing_link(std::string_view url, std::string_view pin,
                         const std::optional<std::string>& share_id,
                         const std::optional<std::string>& share_name,
                         const std::optional<std::string>& host_name);

}  // namespace quillet::desktop
