#include "server/relay/relay_address.hpp"

#include <cstdlib>

#include "core/text.hpp"

#ifndef QUILLET_DEFAULT_RELAY_URL
#error "QUILLET_DEFAULT_RELAY_URL must be set by the build"
#endif

namespace quillet::server::relay {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view default_relay_endpoint() { return QUILLET_DEFAULT_RELAY_URL; }

std::string relay_url() {
  const char* value = std::getenv(kRelayUrlVariable);
  if (value != nullptr && *value != '\0' && core::is_valid_utf8(value)) return value;
  return std::string(default_relay_endpoint());
}

std::string tunnel_url(std::string_view relay_address) {
  while (!relay_address.empty() && relay_address.back() == '/') relay_address.remove_suffix(1);
  std::string url(relay_address);
  url += "/__tunnel";
  return url;
}

std::string desired_slug(std::string_view device_id, std::string_view host_name) {
  constexpr std::size_t kIdChars = 12;
  std::string id_part;
  for (const char c : device_id) {
    if (id_part.size() == kIdChars) break;
    if (ascii_alnum(c)) id_part += ascii_lower(c);
  }

  // One output character per Unicode character; every character that is not
  // an ASCII letter or digit (a byte that is not valid UTF-8 included) is a
  // separator, and separators only ever join two kept runs.
  const std::string name = core::lossy_utf8(host_name);
  std::string label;
  bool separator = false;
  for (const char c : name) {
    if (utf8_continuation(c)) continue;
    if (!ascii_alnum(c)) {
      separator = true;
      continue;
    }
    if (separator && !label.empty()) label += '-';
    separator = false;
    label += ascii_lower(c);
  }
  if (label.empty()) label = "quillet";
  if (id_part.empty()) return label;
  return label + "-" + id_part;
}

}  // namespace quillet::server::relay
