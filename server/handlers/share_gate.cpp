/*
 * Decides whether a request may use a share, then opens folders inside it. A handler takes the
 * token from the headers, passes it to the gate with the access it wants, and gets back a copy of
 * the share whose root the folder opening starts from. Visibility depends on how the request
 * arrived, and the token counts only when the host requires pairing.
 */
#include "server/handlers/share_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/beneath.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/syntax.hpp"

namespace quillet::server::handlers {

namespace {
constexpr std::string_view kBearerPrefix = "Bearer ";
}  // namespace

std::optional<std::string> bearer_token(const http::Headers& headers) {
  const std::string* value = headers.find("authorization");
  if (value == nullptr || !http::is_visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view text = *value;
  if (!text.starts_with(kBearerPrefix)) return std::nullopt;
  text.remove_prefix(kBearerPrefix.size());
  // "Bearer  abc " gives "abc", while a blank rest gives an empty token, which the gate answers as
  // not paired, not as missing.
  return std::string(core::trim_white_space(text));
}

std::string device_name(const ServerState& state, const http::Headers& headers) {
  if (const auto token = bearer_token(headers)) {
    if (auto name = state.client_name_for_token(*token)) return std::move(*name);
  }
  return std::string(kAnonymousDevice);
}

const Share* visible_share(const HandlerContext& context, std::string_view share_id) {
  const Share* share = context.state->share(share_id);
  if (share == nullptr) return nullptr;
  if (context.exposure == Exposure::Tunnel && share->scope == core::ShareMode::Local) return nullptr;
  return share;
}

std::expected<Share, ApiError> authorize_share(const HandlerContext& context,
                                               const std::optional<std::string>& token,
                                               std::string_view share_id, Access access) {
  // Visibility comes before the token, so a local share asked for through the tunnel gets the same
  // 404 as an unknown id, whatever token was sent.
  const Share* share = visible_share(context, share_id);
  if (share == nullptr) return std::unexpected(ApiError(404, kShareNotFound));
  if (context.state->info().pairing_required) {
    if (!token) return std::unexpected(ApiError(401, kMissingBearerToken));
    if (!context.state->token_valid_for(*token, share_id)) return std::unexpected(ApiError(401, kNotPaired));
  }
  // This holds even when the host requires no pairing: a read-only share refuses writes from
  // everyone.
  if (access == Access::Write && share->read_only) {
    return std::unexpected(ApiError::forbidden(kPermissionDenied));
  }
  return *share;
}

std::expected<core::FileDescriptor, ApiError> open_share_folder(const Share& share, std::string_view path,
                                                                std::string_view not_a_folder) {
  auto root = core::open_share_root(share.root);
  if (!root) return std::unexpected(ApiError::from_share_root(std::move(root.error())));
  // Found once, then read through what was found.
  auto entry = core::open_beneath(root->get(), path, O_PATH);
  if (!entry) return std::unexpected(ApiError::from_core(std::move(entry.error())));
  struct stat info {};
  if (::fstat(entry->get(), &info) != 0) return std::unexpected(ApiError::from_core(core::CoreError::from_errno(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(ApiError::bad_request(not_a_folder));
  // An O_PATH descriptor cannot be listed, so the folder is opened again for reading. Going
  // through "." of the held descriptor keeps it the same folder even if its name now leads
  // elsewhere.
  const int folder = ::openat(entry->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(ApiError::from_core(core::CoreError::from_errno(errno)));
  // From here the returned object owns the raw descriptor.
  return core::FileDescriptor(folder);
}

}  // namespace quillet::server::handlers
