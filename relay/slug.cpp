/*
 * Makes and checks the slugs under which hosts are reached. A host with a proven key gets
 * keyed_slug(), whose fingerprint fingerprint_of() can read back; other hosts get theirs from
 * fitted_slug(), draw_slug() or slug_with_suffix(). The functions keep no state, and whether a
 * slug is already taken is for the caller to find out.
 */
#include "relay/slug.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "core/codes.hpp"
#include "core/random.hpp"

namespace quillet::relay {

namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kDrawnLength = 10;
constexpr std::string_view kKeyedLabel = "host";
bool is_slug_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_base32_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }
bool all_slug_characters(std::string_view text) { return std::all_of(text.begin(), text.end(), is_slug_character); }
void drop_trailing_hyphens(std::string& text) {
  while (!text.empty() && text.back() == '-') text.pop_back();
}
}  // namespace

bool is_valid_slug(std::string_view slug) {
  return !slug.empty() && slug.size() <= kMaxSlugLength && all_slug_characters(slug);
}

std::string key_fingerprint(std::span<const std::byte> public_key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size(), digest.data());
  return core::base32_encode(std::as_bytes(std::span(digest).first<kFingerprintBytes>()));
}

std::string keyed_slug(const std::optional<std::string>& desired, std::string_view fingerprint) {
  // 63 - 1 - 16 leaves 46 characters for the label. The bound on the whole slug holds only if
  // `fingerprint` has its full length.
  constexpr std::size_t kMaxLabel = kMaxSlugLength - 1 - kFingerprintLength;
  std::string label;
  if (desired && all_slug_characters(*desired)) label = desired->substr(0, kMaxLabel);
  drop_trailing_hyphens(label);
  // Reached for an absent or empty wish, for one with other characters such as "My Host", and for
  // one of hyphens alone.
  if (label.empty()) label = kKeyedLabel;
  return label + "-" + std::string(fingerprint);
}

std::optional<std::string_view> fingerprint_of(std::string_view slug) {
  // The shortest keyed slug has 18 characters: one of label, the hyphen and the fingerprint. The
  // result is a view into `slug` and must not outlive its text.
  if (!is_valid_slug(slug) || slug.size() < kFingerprintLength + 2) return std::nullopt;
  const std::string_view fingerprint = slug.substr(slug.size() - kFingerprintLength);
  if (slug[slug.size() - kFingerprintLength - 1] != '-' ||
      !std::all_of(fingerprint.begin(), fingerprint.end(), is_base32_character)) {
    return std::nullopt;
  }
  return fingerprint;
}

std::optional<std::string> fitted_slug(std::string_view desired) {
  if (is_valid_slug(desired)) return std::string(desired);
  // An empty wish ends here too, as it is not too long but is no valid slug.
  if (desired.size() <= kMaxSlugLength || !all_slug_characters(desired)) return std::nullopt;
  constexpr std::size_t kHashDigits = 8;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(desired.data()), desired.size(), digest.data());
  // Four digest bytes give the eight digits. The hyphen before them falls within the last 16
  // characters, so a shortened name never reads as a keyed slug.
  const std::string hash =
      core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), kHashDigits / 2));
  std::string base(desired.substr(0, kMaxSlugLength - 1 - kHashDigits));
  drop_trailing_hyphens(base);
  return base + "-" + hash;
}

// At 15 characters a drawn slug is too short for fingerprint_of() to take it for a keyed one.
std::string draw_slug() {
  std::string slug = "host-";
  for (std::size_t i = 0; i < kDrawnLength; ++i) {
    slug += kAlphabet[core::uniform_below(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return slug;
}

std::string slug_with_suffix(std::string_view slug, unsigned n) {
  const std::string suffix = fmt::format("-{}", n);
  // With n = 12 the suffix takes 3 characters and leaves 60 for the slug. The min keeps the
  // unsigned subtraction from wrapping.
  std::string base(slug.substr(0, kMaxSlugLength - std::min(kMaxSlugLength, suffix.size())));
  drop_trailing_hyphens(base);
  return base + suffix;
}

}  // namespace quillet::relay
