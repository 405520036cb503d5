#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codes.hpp"
#include "tests/support/tunnel_client.hpp"
#include "tests/support/tunnel_frames.hpp"

// A host that proves a key of its own: an Ed25519 key, signed with
// OpenSSL as any host would sign, sharing nothing with the relay's
// checking, and the REGISTER that proves it over its tunnel's challenge.
namespace quillet::test_support {

inline constexpr std::string_view kChallengeHeader = "x-quillet-challenge";
inline constexpr std::string_view kChallengeSigned = "quillet relay challenge\n";

class SigningKey {
 public:
  // From a seed of 32 bytes of `fill`.
  explicit SigningKey(unsigned char fill) {
    std::array<unsigned char, 32> seed{};
    seed.fill(fill);
    make(seed);
  }
  // Another key for every `number`: its seed ends in it, big-endian.
  static SigningKey numbered(std::uint64_t number) {
    std::array<unsigned char, 32> seed{};
    seed[0] = 0x5e;
    for (int i = 0; i < 8; ++i) seed[31 - i] = static_cast<unsigned char>(number >> (8 * i));
    return SigningKey(seed);
  }

  std::string public_hex() const { return core::hex_encode(public_raw()); }
  std::string sign(std::string_view text) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    std::size_t size = signature.size();
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    return core::hex_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), size));
  }

 private:
  explicit SigningKey(const std::array<unsigned char, 32>& seed) { make(seed); }
  void make(const std::array<unsigned char, 32>& seed) {
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  }
  std::string public_raw() const {
    std::array<unsigned char, 32> bytes{};
    std::size_t size = bytes.size();
    EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &size);
    return std::string(reinterpret_cast<const char*>(bytes.data()), size);
  }
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// REGISTER's payload of a host that proves `key` over `challenge`, as
// hosts send it: no bare key beside the proof.
inline std::string proven_register_payload(const SigningKey& key, std::string_view challenge,
                                           const std::optional<std::string>& slug,
                                           std::string_view host_name = "Test Host") {
  nlohmann::ordered_json message{{"host_name", host_name},
                                 {"desired_slug", slug ? nlohmann::json(*slug) : nlohmann::json()},
                                 {"version", 1},
                                 {"signing_key", key.public_hex()},
                                 {"signature", key.sign(std::string(kChallengeSigned) + std::string(challenge))}};
  return message.dump();
}

// Sends REGISTER proving `key` over the challenge of `client`'s 101 and
// reads REGISTERED; nothing when the relay answers anything else.
inline std::optional<Registration> register_keyed(TunnelClient& client, const std::optional<std::string>& slug,
                                                  const SigningKey& key, std::string_view host_name = "Test Host") {
  const std::string challenge = client.upgrade_header(std::string(kChallengeHeader));
  if (!client.send(frame_bytes(FrameKind::Register, 0, proven_register_payload(key, challenge, slug, host_name)))) {
    return std::nullopt;
  }
  return read_registered(client);
}

}  // namespace quillet::test_support
