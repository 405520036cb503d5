/*
 * Handles the payloads of a host's registration: it draws a random challenge, checks the register
 * message that comes back against it, and writes the reply. Parsing goes from JSON to a version
 * check and then, if a key was sent, to an Ed25519 verification whose proven key is reduced to a
 * fingerprint. The caller must pass parse_register the same challenge text the host signed, since
 * nothing is remembered here between calls.
 */
#include "relay/registration.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <tuple>

#include "core/codes.hpp"
#include "core/json_record.hpp"
#include "core/random.hpp"
#include "relay/slug.hpp"
#include "server/relay/key_proof.hpp"

namespace quillet::relay {
namespace {

// Lower-case hexadecimal of exactly `digits` digits, as bytes.
std::optional<std::string> hex_of_length(std::string_view text, std::size_t digits) {
  // Checked before decoding, so a successful result has a known size: 64 digits, for example, can
  // only give 32 bytes.
  if (text.size() != digits) return std::nullopt;
  return core::hex_decode(text);
}

const unsigned char* as_unsigned(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// The raw public key when `signature` is its Ed25519 signature of the
// challenge context and `challenge`; nothing otherwise.
std::optional<std::string> proven_key(std::string_view signing_key, std::string_view signature,
                                      std::string_view challenge) {
  auto key = hex_of_length(signing_key, server::relay::kSigningKeyDigits);
  const auto signed_bytes = hex_of_length(signature, server::relay::kSignatureDigits);
  if (!key || !signed_bytes) return std::nullopt;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, as_unsigned(*key), key->size()), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!public_key || !context) return std::nullopt;
  // The signed message is the context followed directly by the challenge as text, not its decoded
  // bytes; a signer must build exactly the same sequence.
  std::string message(server::relay::kChallengeContext);
  message += challenge;
  // Ed25519 takes no separate digest, hence the null digest type, and is verified in one call.
  // OpenSSL may return 0 or a negative value on failure, so only 1 counts.
  const bool holds = EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
                     EVP_DigestVerify(context.get(), as_unsigned(*signed_bytes), signed_bytes->size(),
                                      as_unsigned(message), message.size()) == 1;
  if (!holds) return std::nullopt;
  return key;
}

struct RegisteredMsg {
  std::string slug;
  std::string public_url;
  // Every request carries the relay's own client address header.
  bool sets_client_address = true;
};
}  // namespace
}  // namespace quillet::relay

// Specialised outside the relay namespace and before parse_register, because the template must be
// specialised before its first use.
template <>
struct quillet::core::JsonRecord<quillet::relay::RegisterMsg> {
  using T = quillet::relay::RegisterMsg;
  static constexpr std::string_view name = "RegisterMsg";
  static constexpr auto members = std::tuple{member("host_name", &T::host_name),
                                             member("desired_slug", &T::desired_slug),
                                             member("version", &T::version),
                                             member("signing_key", &T::signing_key),
                                             member("signature", &T::signature)};
};

template <>
struct quillet::core::JsonRecord<quillet::relay::RegisteredMsg> {
  using T = quillet::relay::RegisteredMsg;
  static constexpr auto members = std::tuple{member("slug", &T::slug), member("public_url", &T::public_url),
                                             member("sets_client_address", &T::sets_client_address)};
};

namespace quillet::relay {

std::string draw_challenge() {
  // 32 random bytes become a challenge of 64 hexadecimal digits.
  std::array<std::byte, 32> bytes{};
  core::random_bytes(bytes);
  return core::hex_encode(bytes);
}

std::optional<Registering> parse_register(std::string_view payload, std::string_view challenge) {
  auto message = core::read_json_record<RegisterMsg>(payload);
  if (!message || message->version != kProtocolVersion) return std::nullopt;
  // Key and signature come together or not at all; one without the other rejects the whole
  // message.
  if (message->signing_key.has_value() != message->signature.has_value()) return std::nullopt;
  // A host without a key is still accepted, but with no fingerprint.
  if (!message->signing_key) return Registering{std::move(*message), std::nullopt};
  const auto key = proven_key(*message->signing_key, *message->signature, challenge);
  if (!key) return std::nullopt;
  // Taken over the decoded key bytes, not their hexadecimal text.
  std::string fingerprint = key_fingerprint(std::as_bytes(std::span(key->data(), key->size())));
  return Registering{std::move(*message), std::move(fingerprint)};
}

std::string registered_payload(std::string_view slug, std::string_view public_url) {
  // If the record cannot be written, the caller gets an empty string.
  return core::write_json_record(RegisteredMsg{std::string(slug), std::string(public_url), true})
      .value_or(std::string());
}

}  // namespace quillet::relay
