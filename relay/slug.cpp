#include "relay/slug.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/random.hpp"

namespace quillet::relay {

namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kDrawnLength = 10;
}  // namespace

bool is_valid_slug(std::string_view slug) {
  return !slug.empty() && slug.size() <= kMaxSlugLength && std::all_of(slug.begin(), slug.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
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
