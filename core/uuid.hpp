#pragma once

#include <string>

namespace quillet::core {

// A random (version 4) UUID in hyphenated lower case, e.g.
// "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string new_uuid_v4();

}  // namespace quillet::core
