/*
 * Decodes form-encoded text: pairs are split first and each side is decoded afterwards, so an
 * escaped "&" or "=" stays part of its name or value.
 */
#include "server/http/form.hpp"

#include "core/text.hpp"

namespace quillet::server::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text. "%41" becomes 4 * 16 + 1 = 65, "A". Output is not
    // scanned again, so "%2541" yields "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string decode_form_component(std::string_view text) {
  std::string spaced(text);
  // Plus signs are replaced before escapes are decoded, so "a%2Bb+c" gives "a+b c".
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return core::lossy_utf8(percent_decode(spaced));
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view data) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // "a=1&&b=x=y&c" gives a with "1", b with "x=y" and c with an empty value.
  while (!data.empty()) {
    const auto amp = data.find('&');
    const std::string_view piece = data.substr(0, amp);
    data = amp == std::string_view::npos ? std::string_view() : data.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return pairs;
}

}  // namespace quillet::server::http
