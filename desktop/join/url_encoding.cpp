/*
 * Escapes text for URLs one byte at a time: each encoder copies the bytes it allows and passes the
 * rest to append_escaped, so a UTF-8 character of several bytes becomes several escapes.
 */
#include "desktop/join/url_encoding.hpp"

namespace quillet::desktop::join {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alphanumeric(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
}

// The byte has to be unsigned so that the shift gives 0 to 15: 0xE9 picks kHex[14] and kHex[9],
// giving "%E9".
void append_escaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string encode_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_alphanumeric(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_alphanumeric(byte) || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      append_escaped(out, byte);
    }
  }
  return out;
}

std::string path_segment(std::string_view id) {
  // Dots are unreserved, so encode_query_value would leave these two ids as they are. Here ".."
  // becomes "%2E%2E", while "a..b" still passes unchanged.
  if (id == "." || id == "..") {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) append_escaped(out, '.');
    return out;
  }
  return encode_query_value(id);
}

}  // namespace quillet::desktop::join
