/*
 * Turns one secret and a relay address into hexadecimal keys and signatures, working everything
 * out again on each call and keeping no state. The address passes through tunnel_url and
 * HMAC-SHA256; the digest is either shown directly or becomes the seed of an Ed25519 key pair. A
 * failed step travels on as an empty optional or a null key, so callers test the end result.
 */
#include "server/relay/host_key.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>

#include "core/codes.hpp"
#include "server/relay/key_proof.hpp"
#include "server/relay/relay_address.hpp"

namespace quillet::server::relay {

namespace {

using Digest = std::array<unsigned char, 32>;

// OpenSSL writes into a buffer sized for its largest digest, and the reported length must be
// exactly 32 before those bytes are copied, so a short digest never leaves zeros in the result.
std::optional<Digest> hmac_sha256(const HostSecret& secret, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(), &length) == nullptr ||
      length != Digest().size()) {
    return std::nullopt;
  }
  Digest out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The signing key for `relay_address`; none when it cannot be made. The
// URLs begin with "ws", so the text is never the bare key's.
Key signing_key(const HostSecret& secret, std::string_view relay_address) {
  // This text is part of the key: changing the prefix, or what tunnel_url returns for an address,
  // gives the host another signing key.
  const auto seed = hmac_sha256(secret, "signing key\n" + tunnel_url(relay_address));
  if (!seed) return Key(nullptr, EVP_PKEY_free);
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()), EVP_PKEY_free);
}

// Takes a null key too, so the result of signing_key can be passed in unchecked. 32 raw bytes
// become 64 digits.
std::optional<std::string> public_half(const Key& key) {
  std::array<unsigned char, 32> bytes{};
  std::size_t size = bytes.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), bytes.data(), &size) != 1) return std::nullopt;
  return hex(bytes.data(), size);
}

}  // namespace

// Both lengths are inclusive. Space and DEL fall just outside the range, and a byte from 0x80 up
// fails whether char is signed (negative) or unsigned (above 0x7E).
bool is_challenge(std::string_view text) {
  return text.size() >= kMinChallengeLength && text.size() <= kMaxChallengeLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::optional<std::string> relay_host_key(const HostSecret& secret, std::string_view relay_address) {
  const auto digest = hmac_sha256(secret, tunnel_url(relay_address));
  if (!digest) return std::nullopt;
  return hex(digest->data(), digest->size());
}

std::optional<std::string> relay_signing_key(const HostSecret& secret, std::string_view relay_address) {
  return public_half(signing_key(secret, relay_address));
}

std::optional<ChallengeProof> prove_challenge(const HostSecret& secret, std::string_view relay_address,
                                              std::string_view challenge) {
  if (!is_challenge(challenge)) return std::nullopt;
  const Key key = signing_key(secret, relay_address);
  auto public_key = public_half(key);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A key that could not be made shows here as a missing public half, so key.get() is not null
  // below.
  if (!public_key || !context) return std::nullopt;
  std::string message(kChallengeContext);
  message += challenge;
  std::array<unsigned char, 64> signature{};
  std::size_t size = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the message must be signed in one
  // call. size goes in as the room, 64 bytes, and comes out as the length written.
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return std::nullopt;
  }
  return ChallengeProof{std::move(*public_key), hex(signature.data(), size)};
}

}  // namespace quillet::server::relay
