/*
 * Copies a request target piece by piece and swaps out the values of query parameters whose names
 * are on a fixed list. A name is decoded and lower-cased for the comparison alone; the logged text
 * keeps the spelling that was sent. The functions share no state, so calls do not affect one
 * another.
 */
#include "relay/log_redaction.hpp"

#include <algorithm>
#include <array>

#include "relay/texts.hpp"

namespace quillet::relay {

namespace {

// requestId names a device's waiting pairing request: who holds it can
// collect the token once the owner approves.
constexpr std::array<std::string_view, 6> kSecretParameters = {"token", "code", "sessionid", "requestid", "pin",
                                                               "password"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded name decoded ("+" a space, "%XX" a byte) and lower-cased.
std::string decoded_lower(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    // Lower-casing comes after decoding, so "%54oken" turns into "Token" and then "token", and
    // matches. A "%" without two hex digits behind it stays as it is.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool is_secret(std::string_view name) {
  const std::string decoded = decoded_lower(name);
  return std::find(kSecretParameters.begin(), kSecretParameters.end(), decoded) != kSecretParameters.end();
}

}  // namespace

std::string loggable_target(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto equals = part.find('=');
    // A part without "=" has no value to hide and is copied whole.
    if (equals != std::string_view::npos && is_secret(part.substr(0, equals))) {
      out += part.substr(0, equals + 1);
      out += texts::kRedacted;
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    // After a trailing "&" the rest is empty and the loop runs once more, which keeps that "&" in
    // the output.
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace quillet::relay
