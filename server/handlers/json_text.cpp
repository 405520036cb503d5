/*
 * Escapes one string for JSON text that a caller is building by hand, adding to the end of what
 * `out` already holds. The UTF-8 check comes first, so the loop can copy bytes of 0x80 and above
 * without decoding them.
 */
#include "server/handlers/json_text.hpp"

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/text.hpp"

namespace quillet::server::handlers {

void append_json_string(std::string& out, std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    out += core::write_json(nlohmann::json(std::string(text)));
    return;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (const auto byte = static_cast<unsigned char>(c); byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace quillet::server::handlers
