#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/join/records.hpp"

// Listing the media of another host's share.
namespace quillet::desktop::join {

// GET "{base}/api/v1/shares/{share}/media" with `base` exactly as given, the
// token (when present and not empty) as a bearer token.
std::expected<std::vector<JoinMedia>, std::string> list_media(const std::string& base, const std::string& share,
                                                              const std::optional<std::string>& token);

}  // namespace quillet::desktop::join
