/*
 * Judges from the head alone whether a request's body has one unambiguous end, in a single pass
 * over the fields that stops early only at a misplaced coding.
 */
#include "relay/request_framing.hpp"

#include <algorithm>
#include <string_view>

#include "core/text.hpp"

namespace quillet::relay {

namespace {

namespace bhttp = boost::beast::http;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads b as far as a reaches.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool sound_framing(const bhttp::fields& headers, unsigned version) {
  bool codings = false;
  bool chunked_last = false;
  std::size_t hosts = 0;
  bool length = false;
  for (const auto& field : headers) {
    if (field.name() == bhttp::field::host) ++hosts;
    if (field.name() == bhttp::field::content_length) length = true;
    if (field.name() != bhttp::field::transfer_encoding) continue;
    codings = true;
    std::string_view rest = field.value();
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view coding = core::trim_ows(rest.substr(0, comma));
      if (!coding.empty()) {
        // With "chunked, gzip" this returns at gzip. Empty list elements, as in "chunked,", are
        // passed over and change nothing.
        if (chunked_last) return false;  // chunked applied before another coding, or twice
        chunked_last = equal_ignoring_case(coding, "chunked");
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A Transfer-Encoding field with an empty value still sets codings, so a head with no other
  // coding is refused here.
  if (codings && (length || !chunked_last)) return false;
  return version < 11 || hosts == 1;
}

}  // namespace quillet::relay
