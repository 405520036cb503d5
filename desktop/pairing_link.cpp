/*
 * Builds the pairing link by appending query parameters in a fixed order, the url and pin
 * unconditionally and the others when given.
 */
#include "desktop/pairing_link.hpp"

#include "desktop/join/url_encoding.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

std::string pairing_link(std::string_view url, std::string_view pin,
                         const std::optional<std::string>& share_id,
                         const std::optional<std::string>& share_name,
                         const std::optional<std::string>& host_name) {
  std::string link =
      std::string(kPairingLinkStart) + join::encode_query_value(url) + "&pin=" + join::encode_query_value(pin);
  const auto add = [&link](std::string_view key, const std::optional<std::string>& value) {
    // Tests the optional, not the string: share "a", an empty name and no host append
    // "&share=a&name=".
    if (value) link += "&" + std::string(key) + "=" + join::encode_query_value(*value);
  };
  add("share", share_id);
  add("name", share_name);
  add("host", host_name);
  return link;
}

}  // namespace quillet::desktop
