#pragma once

#include <optional>
#include <string>
#include <string_view>

// The public names of hosts: lower-case ASCII letters, digits and "-", one
// to 63 characters (one DNS label, so the name also fits a host-based URL).
namespace quillet::relay {

inline constexpr std::size_t kMaxSlugLength = 63;

bool is_valid_slug(std::string_view slug);

// The slug a host asking for `desired` may get: `desired` itself when it is
// a valid slug; when it is one but for its length (a long host name), its
// first 54 characters, "-" and 8 hexadecimal digits of its SHA-256, so the
// same long name always gets the same slug; else nothing.
std::optional<std::string> fitted_slug(std::string_view desired);

// A fresh slug from the CSPRNG: "host-" and ten letters and digits.
std::string draw_slug();

// `slug` + "-" + `n`, with `slug` shortened so that the whole stays within
// kMaxSlugLength (a "-" left at the cut is dropped).
std::string slug_with_suffix(std::string_view slug, unsigned n);

}  // namespace quillet::relay
