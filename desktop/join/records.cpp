/*
 * Supplies the scope text, copied from kDefaultScope on each call.
 */
#include "desktop/join/records.hpp"

#include "desktop/join/texts.hpp"

namespace quillet::desktop::join {

std::string default_scope() { return std::string(kDefaultScope); }

}  // namespace quillet::desktop::join
