/*
 * Sorts and folds bytes by fixed ASCII ranges, so no result depends on the process locale.
 */
#include "server/http/syntax.hpp"

#include <algorithm>

namespace quillet::server::http {

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string_view take_token(std::string_view& text) {
  // With text "gzip, x", n stops at 4: the token is "gzip" and text becomes ", x". Both views
  // still point into the caller's buffer, which must outlive them.
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

bool is_visible_ascii_or_tab(std::string_view text) {
  // A byte such as 0x80 fails one bound or the other, whether char is signed or not.
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace quillet::server::http
