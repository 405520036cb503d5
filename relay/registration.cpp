#include "relay/registration.hpp"

#include <algorithm>
#include <tuple>

#include "core/json_record.hpp"

namespace quillet::relay {
namespace {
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
                                             member("host_key", &T::host_key)};
};

template <>
struct quillet::core::JsonRecord<quillet::relay::RegisteredMsg> {
  using T = quillet::relay::RegisteredMsg;
  static constexpr auto members = std::tuple{member("slug", &T::slug), member("public_url", &T::public_url),
                                             member("sets_client_address", &T::sets_client_address)};
};

namespace quillet::relay {

std::optional<RegisterMsg> parse_register(std::string_view payload) {
  auto message = core::read_json_record<RegisterMsg>(payload);
  if (!message || message->version != kProtocolVersion) return std::nullopt;
  if (const auto& key = message->host_key) {
    const bool visible = std::all_of(key->begin(), key->end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (key->size() < kMinHostKeyLength || key->size() > kMaxHostKeyLength || !visible) return std::nullopt;
  }
  return std::move(*message);
}

std::string registered_payload(std::string_view slug, std::string_view public_url) {
  return core::write_json_record(RegisteredMsg{std::string(slug), std::string(public_url), true})
      .value_or(std::string());
}

}  // namespace quillet::relay
