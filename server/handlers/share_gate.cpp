#include "server/handlers/share_gate.hpp"

#include "core/text.hpp"

namespace quillet::server::handlers {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> bearer_token(const http::Headers& headers) {
  const std::string* value = headers.find("authorization");
  if (value == nullptr || !visible_ascii(*value)) return std::nullopt;
  std::string_view text = *value;
  if (!text.starts_with(kBearerPrefix)) return std::nullopt;
  text.remove_prefix(kBearerPrefix.size());
  return std::string(core::trim_white_space(text));
}

const Share* visible_share(const RouterState& router_state, std::string_view share_id) {
  const Share* share = router_state.state->share(share_id);
  if (share == nullptr) return nullptr;
  if (router_state.exposure == Exposure::Tunnel && share->scope == core::ShareMode::Local) return nullptr;
  return share;
}

std::expected<Share, ApiError> authorize_share(const RouterState& router_state,
                                               const std::optional<std::string>& token,
                                               std::string_view share_id, bool write) {
  const Share* share = visible_share(router_state, share_id);
  if (share == nullptr) return std::unexpected(ApiError(404, std::string(kShareNotFound)));
  if (router_state.state->info().pairing_required) {
    if (!token) return std::unexpected(ApiError(401, std::string(kMissingBearerToken)));
    if (!router_state.state->token_valid_for(*token, share_id)) {
      return std::unexpected(ApiError(401, std::string(kNotPaired)));
    }
  }
  if (write && share->read_only) return std::unexpected(ApiError::forbidden(std::string(kPermissionDenied)));
  return *share;
}

}  // namespace quillet::server::handlers
