#include "relay/slug.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/codes.hpp"
#include "core/random.hpp"

namespace quillet::relay {

namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kDrawnLength = 10;
bool is_slug_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
}  // namespace

bool is_valid_slug(std::string_view slug) {
  return !slug.empty() && slug.size() <= kMaxSlugLength && std::all_of(slug.begin(), slug.end(), is_slug_character);
}

std::optional<std::string> fitted_slug(std::string_view desired) {
  if (is_valid_slug(desired)) return std::string(desired);
  if (desired.size() <= kMaxSlugLength || !std::all_of(desired.begin(), desired.end(), is_slug_character)) {
    return std::nullopt;
  }
  constexpr std::size_t kHashDigits = 8;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(desired.data()), desired.size(), digest.data());
  const std::string hash =
      core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), kHashDigits / 2));
  std::string base(desired.substr(0, kMaxSlugLength - 1 - kHashDigits));
  while (!base.empty() && base.back() == '-') base.pop_back();
  return base + "-" + hash;
}

std::string draw_slug() {
  std::string slug = "host-";
  for (std::size_t i = 0; i < kDrawnLength; ++i) {
    slug += kAlphabet[core::uniform_below(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return slug;
}

std::string slug_with_suffix(std::string_view slug, unsigned n) {
  const std::string suffix = fmt::format("-{}", n);
  std::string base(slug.substr(0, kMaxSlugLength - std::min(kMaxSlugLength, suffix.size())));
  while (!base.empty() && base.back() == '-') base.pop_back();
  return base + suffix;
}

}  // namespace quillet::relay
