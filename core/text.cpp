#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillet::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of decoding: either a well-formed code point, or the maximal
// invalid subpart starting at the current byte (never empty).
struct Decoded {
  std::size_t length;
  char32_t code_point;  // meaningful only when valid
  bool valid;
};

// Allowed range of the second byte after a lead byte (well-formed UTF-8 as
// Unicode defines it: no overlongs, no surrogates, nothing above U+10FFFF).
struct SecondRange {
  unsigned char low;
  unsigned char high;
};

SecondRange second_range(unsigned char lead) {
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

Decoded decode_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {1, lead, true};
  std::size_t needed;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
  } else {
    return {1, 0, false};  // continuation byte, C0/C1 or F5..FF
  }
  const SecondRange range = second_range(lead);
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    if (at + length >= bytes.size()) return {length, 0, false};  // truncated
    const auto byte = static_cast<unsigned char>(bytes[at + length]);
    const unsigned char low = i == 0 ? range.low : 0x80;
    const unsigned char high = i == 0 ? range.high : 0xBF;
    if (byte < low || byte > high) return {length, 0, false};
    value = (value << 6) | (byte & 0x3F);
    ++length;
  }
  return {length, value, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-8 (valid) to UTF-16 and back by hand: every input is well formed by
// then, so there is no error path to carry.
std::vector<UChar> to_utf16(std::string_view valid) {
  std::vector<UChar> out;
  out.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) {
    const Decoded d = decode_at(valid, at);
    at += d.length;
    if (d.code_point < 0x10000) {
      out.push_back(static_cast<UChar>(d.code_point));
    } else {
      const char32_t v = d.code_point - 0x10000;
      out.push_back(static_cast<UChar>(0xD800 + (v >> 10)));
      out.push_back(static_cast<UChar>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string from_utf16(const std::vector<UChar>& units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // ICU never produces lone surrogates from valid input
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded d = decode_at(bytes, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded d = decode_at(bytes, at);
    if (d.valid) {
      out.append(bytes.substr(at, d.length));
    } else {
      out.append(kReplacement);
    }
    at += d.length;
  }
  return out;
}

std::string to_lower(std::string_view utf8) {
  const std::string valid = is_valid_utf8(utf8) ? std::string(utf8) : lossy_utf8(utf8);
  if (valid.empty()) return {};
  const std::vector<UChar> source = to_utf16(valid);
  const auto source_length = static_cast<int32_t>(source.size());
  // Lower-casing may lengthen the text (U+0130 becomes two code units), so
  // measure first when the first guess is too small.
  std::vector<UChar> lowered(source.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                source_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), source_length,
                          "", &status);
  }
  // U_STRING_NOT_TERMINATED_WARNING is expected when the result fills the buffer.
  if (U_FAILURE(status)) return valid;
  return from_utf16(lowered, static_cast<std::size_t>(length));
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const Decoded d = decode_at(utf8, at);
    // Invalid bytes are not white space: they stay.
    if (!d.valid || !u_isUWhiteSpace(static_cast<UChar32>(d.code_point))) {
      if (begin == utf8.size()) begin = at;
      end = at + d.length;
    }
    at += d.length;
  }
  if (begin >= end) return utf8.substr(0, 0);
  return utf8.substr(begin, end - begin);
}

void skip_ows(std::string_view& text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
}

std::string_view trim_ows(std::string_view text) {
  skip_ows(text);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace quillet::core
