#include "server/handlers/file_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "server/api_error.hpp"
#include "server/blocking.hpp"
#include "server/handlers/file_stream.hpp"
#include "server/handlers/files.hpp"
#include "server/handlers/owner.hpp"

namespace quillet::server::handlers {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnerDevice = "Owner";

core::CoreError errno_error(int error) {
  return core::CoreError::io(std::error_code(error, std::generic_category()));
}

// A blocking task that did not run to its end counts as an I/O failure.
core::CoreError task_failed() {
  return core::CoreError::io(std::make_error_code(std::errc::io_error),
                             std::string(BlockingTaskFailed::kMessage));
}

http::Response change_failed(core::CoreError error) {
  return ApiError::from_core(std::move(error)).response();
}

template <class T>
http::Response change_failed(const BlockingResult<std::expected<T, core::CoreError>>& result) {
  return change_failed(result ? result->error() : task_failed());
}

bool is_symlink_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Opens a folder that this call created, refusing a link that may have
// been put in its place since.
std::expected<FileDescriptor, core::CoreError> open_own_folder(int parent, const fs::path& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return FileDescriptor(fd);
  if (errno == ELOOP) return std::unexpected(core::CoreError::path_escape());
  return std::unexpected(errno_error(errno));
}

}  // namespace

std::expected<void, core::CoreError> remove_entry(const fs::path& path, bool folder) {
  std::error_code error;
  // remove_all takes a link for what it is and removes the link alone.
  const bool removed = folder ? fs::remove_all(path, error) > 0 : fs::remove(path, error);
  if (error) return std::unexpected(core::CoreError::io(error));
  // Gone since it was resolved: the delete did not happen.
  if (!removed) return std::unexpected(errno_error(ENOENT));
  return {};
}

std::expected<void, core::CoreError> move_entry(const fs::path& from, const fs::path& to) {
  if (is_symlink_entry(to)) return std::unexpected(core::CoreError::path_escape());
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_error(errno));
  return {};
}

std::expected<void, core::CoreError> make_folders(const fs::path& folder) {
  // Walk up, without following links, to the nearest entry that exists.
  std::vector<fs::path> missing;
  fs::path existing = folder;
  for (;;) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) && existing == folder) return std::unexpected(core::CoreError::path_escape());
      if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(errno_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno_error(errno));
    missing.push_back(existing.filename());
    const fs::path parent = existing.parent_path();
    if (parent == existing) return std::unexpected(errno_error(ENOENT));
    existing = parent;
  }
  if (missing.empty()) return {};  // already there

  // The existing ancestor passed the containment rule, links and all; every
  // folder below it is made here, by name inside its parent, and entered
  // without following links.
  const int top = ::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::unexpected(errno_error(errno));
  FileDescriptor parent(top);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (::mkdirat(parent.get(), name->c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(errno_error(errno));
    }
    auto child = open_own_folder(parent.get(), *name);
    if (!child) return std::unexpected(std::move(child.error()));
    parent = std::move(*child);
  }
  return {};
}

asio::awaitable<http::Response> delete_file(RouterState router, std::string share_id, http::Headers headers,
                                            http::DeleteBody body) {
  auto share = authorize_share(router, bearer_token(headers), share_id, false);
  if (!share) co_return share.error().response();
  if (auto pin = require_owner_pin(*router.state, headers); !pin) co_return pin.error().response();
  auto resolved = core::resolve_existing_in_share(share->root, body.path);
  if (!resolved) co_return ApiError::from_core(std::move(resolved.error())).response();
  // Compared as the real folder too: a link inside the share that leads back
  // up ("up/share" with up -> ..) names the root under another path.
  std::error_code canonical_error;
  const fs::path canonical = fs::canonical(*resolved, canonical_error);
  if (canonical_error) co_return ApiError::from_core(core::CoreError::not_found()).response();
  if (*resolved == share->root || canonical == share->root)
    co_return ApiError::forbidden("refusing to delete the shared root").response();

  std::error_code ec;
  const bool folder = fs::is_directory(*resolved, ec);
  auto remove = [path = *resolved, folder] { return remove_entry(path, folder); };
  auto removed = co_await run_blocking(std::move(remove));
  if (!removed || !*removed) co_return change_failed(removed);

  const std::string display = display_path(body.path);
  core::log::info(kHandlersLogTarget, "deleted", {{"path", display}, {"share", share_id}});
  router.state->record_activity("delete", kOwnerDevice, share_id, display_last_component(display));
  co_return json_response(nlohmann::json{{"deleted", display}});
}

asio::awaitable<http::Response> rename_file(RouterState router, std::string share_id, http::Headers headers,
                                            http::RenameBody body) {
  auto share = authorize_share(router, bearer_token(headers), share_id, true);
  if (!share) co_return share.error().response();
  auto from = core::resolve_existing_in_share(share->root, body.from);
  if (!from) co_return ApiError::from_core(std::move(from.error())).response();
  auto to = core::resolve_in_share(share->root, body.to);
  if (!to) co_return ApiError::from_core(std::move(to.error())).response();
  if (*to == share->root || *from == share->root) {
    co_return ApiError::bad_request("cannot rename the root folder").response();
  }
  auto move = [from = *from, to = *to] { return move_entry(from, to); };
  auto moved = co_await run_blocking(std::move(move));
  if (!moved || !*moved) co_return change_failed(moved);
  co_return json_response(nlohmann::json{{"from", display_path(body.from)}, {"to", display_path(body.to)}});
}

asio::awaitable<http::Response> create_folder(RouterState router, std::string share_id, http::Headers headers,
                                              http::CreateFolderBody body) {
  auto share = authorize_share(router, bearer_token(headers), share_id, true);
  if (!share) co_return share.error().response();
  auto resolved = core::resolve_in_share(share->root, body.path);
  if (!resolved) co_return ApiError::from_core(std::move(resolved.error())).response();
  if (*resolved == share->root) co_return ApiError::bad_request("cannot create the root folder").response();
  auto make = [folder = *resolved] { return make_folders(folder); };
  auto made = co_await run_blocking(std::move(make));
  if (!made || !*made) co_return change_failed(made);
  co_return json_response(nlohmann::json{{"created", display_path(body.path)}}, 201);
}

}  // namespace quillet::server::handlers
