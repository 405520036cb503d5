#include "relay/registration.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <tuple>
#include <vector>

#include "core/codes.hpp"
#include "core/json_record.hpp"
#include "core/random.hpp"
#include "server/relay/key_proof.hpp"

namespace quillet::relay {
namespace {

// Lower-case hexadecimal of exactly `digits` digits, as bytes.
std::optional<std::vector<unsigned char>> from_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return std::nullopt;
  std::vector<unsigned char> bytes(digits / 2);
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return bytes;
}

// Whether `signature` is the Ed25519 signature by `signing_key` of the
// challenge context and `challenge`.
bool proves(std::string_view signing_key, std::string_view signature, std::string_view challenge) {
  const auto key = from_hex(signing_key, server::relay::kSigningKeyDigits);
  const auto signed_bytes = from_hex(signature, server::relay::kSignatureDigits);
  if (!key || !signed_bytes) return false;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!public_key || !context) return false;
  std::string message(server::relay::kChallengeContext);
  message += challenge;
  return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signed_bytes->data(), signed_bytes->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

struct RegisteredMsg {
  std::string slug;
  std::string public_url;
  // Every request carries the relay's own client address header.
  bool sets_client_address = true;
};
}  // namespace
}  // namespace quillet::relay

template <>
struct quillet::core::JsonRecord<quillet::relay::RegisterMsg> {
  using T = quillet::relay::RegisterMsg;
  static constexpr std::string_view name = "RegisterMsg";
  static constexpr auto members = std::tuple{member("host_name", &T::host_name),
                                             member("desired_slug", &T::desired_slug),
                                             member("version", &T::version),
                                             member("host_key", &T::host_key),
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
  std::array<std::byte, 32> bytes{};
  core::random_bytes(bytes);
  return core::hex_encode(bytes);
}

std::optional<RegisterMsg> parse_register(std::string_view payload, std::string_view challenge) {
  auto message = core::read_json_record<RegisterMsg>(payload);
  if (!message || message->version != kProtocolVersion) return std::nullopt;
  if (const auto& key = message->host_key) {
    const bool visible = std::all_of(key->begin(), key->end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (key->size() < kMinHostKeyLength || key->size() > kMaxHostKeyLength || !visible) return std::nullopt;
  }
  if (message->signing_key.has_value() != message->signature.has_value()) return std::nullopt;
  if (message->signing_key && !proves(*message->signing_key, *message->signature, challenge)) return std::nullopt;
  return std::move(*message);
}

std::string registered_payload(std::string_view slug, std::string_view public_url) {
  return core::write_json_record(RegisteredMsg{std::string(slug), std::string(public_url), true})
      .value_or(std::string());
}

}  // namespace quillet::relay
