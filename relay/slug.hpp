#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The public names of hosts: lower-case ASCII letters, digits and "-", one
// to 63 characters (one DNS label, so the name also fits a host-based URL).
//
// A host that proves a key of its own has a keyed slug: a label from the
// slug it asked for, "-", and the key's fingerprint. Only the key's holder
// can register that fingerprint, so the slug needs no table: the same key
// gets the same slug on every relay node and after every restart, and a
// public request finds the host by the fingerprint whatever the label (a
// renamed host's devices know the old one). Hosts without a key are given
// any other slug, never one of the keyed form.
namespace quillet::relay {

inline constexpr std::size_t kMaxSlugLength = 63;
// A fingerprint is 80 bits of the key's SHA-256 in base32: 16 characters.
inline constexpr std::size_t kFingerprintBytes = 10;
inline constexpr std::size_t kFingerprintLength = 16;

bool is_valid_slug(std::string_view slug);

// The fingerprint of an Ed25519 public key (its 32 raw bytes): the first
// kFingerprintBytes of its SHA-256 in lower-case base32.
std::string key_fingerprint(std::span<const std::byte> public_key);

// The slug of a host whose key has `fingerprint`: the label, "-" and the
// fingerprint. The label is `desired` when it is made of slug characters,
// cut so that the whole slug stays within kMaxSlugLength and stripped of
// any "-" at its end; "host" when `desired` is absent or has no such form.
std::string keyed_slug(const std::optional<std::string>& desired, std::string_view fingerprint);

// The fingerprint of a slug of the keyed form (a valid slug that is a
// label, "-" and kFingerprintLength base32 characters); nothing for any
// other slug.
std::optional<std::string_view> fingerprint_of(std::string_view slug);

// The slug a host without a key asking for `desired` may get: `desired`
// itself when it is a valid slug; when it is one but for its length (a long
// host name), its first 54 characters, "-" and 8 hexadecimal digits of its
// SHA-256, so the same long name always gets the same slug; else nothing.
std::optional<std::string> fitted_slug(std::string_view desired);

// A fresh slug from the CSPRNG: "host-" and ten letters and digits.
std::string draw_slug();

// `slug` + "-" + `n`, with `slug` shortened so that the whole stays within
// kMaxSlugLength (a "-" left at the cut is dropped).
std::string slug_with_suffix(std::string_view slug, unsigned n);

}  // namespace quillet::relay
