#include "relay/registration.hpp"

#include <tuple>

#include "core/json_record.hpp"

namespace quillet::relay {
namespace {
struct RegisteredMsg {
  std::string slug;
  std::string public_url;
};
}  // namespace
}  // namespace quillet::relay

template <>
struct quillet::core::JsonRecord<quillet::relay::RegisterMsg> {
  using T = quillet::relay::RegisterMsg;
  static constexpr std::string_view name = "RegisterMsg";
  static constexpr auto members = std::tuple{member("host_name", &T::host_name),
                                             member("desired_slug", &T::desired_slug),
                                             member("version", &T::version)};
};

template <>
struct quillet::core::JsonRecord<quillet::relay::RegisteredMsg> {
  using T = quillet::relay::RegisteredMsg;
  static constexpr auto members = std::tuple{member("slug", &T::slug), member("public_url", &T::public_url)};
};

namespace quillet::relay {

std::optional<RegisterMsg> parse_register(std::string_view payload) {
  auto message = core::read_json_record<RegisterMsg>(payload);
  if (!message || message->version != kProtocolVersion) return std::nullopt;
  return std::move(*message);
}

std::string registered_payload(std::string_view slug, std::string_view public_url) {
  return core::write_json_record(RegisteredMsg{std::string(slug), std::string(public_url)}).value_or(std::string());
}

}  // namespace quillet::relay
