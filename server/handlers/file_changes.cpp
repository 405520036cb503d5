#include "server/handlers/file_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/beneath.hpp"
#include "core/creation_mask.hpp"
#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/files.hpp"
#include "server/handlers/owner.hpp"
#include "server/handlers/request_records.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/extract.hpp"
#include "server/runtime/blocking.hpp"

namespace quillet::server::handlers {

namespace {

namespace fs = std::filesystem;
using core::FileDescriptor;

// A new folder's mode before the owner's mask.
constexpr mode_t kMadeFolderMode = 0777;

// The answer to a change that failed, or whose task did not run to its end.
http::Response change_failed(const runtime::BlockingResult<std::expected<void, ApiError>>& result) {
  if (!result) return ApiError::task_failed().response();
  return result->error().response();
}

std::unexpected<ApiError> refused(core::CoreError error) {
  return std::unexpected(ApiError::from_core(std::move(error)));
}

// A name longer than the file system holds is the client's to mend, as an
// invalid path is.
std::unexpected<ApiError> refused_errno(int error) {
  if (error == ENAMETOOLONG) return refused(core::CoreError::invalid_path("name too long"));
  return refused(core::CoreError::from_errno(error));
}

// The kind of the entry `name` of `folder` itself, links not followed; 0
// when there is none.
mode_t entry_type(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return info.st_mode & S_IFMT;
}

// Opens a folder that this call created, refusing a link that may have
// been put in its place since.
std::expected<FileDescriptor, core::CoreError> open_own_folder(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return FileDescriptor(fd);
  const int error = errno;
  if (error == ELOOP || entry_type(parent, name) == S_IFLNK) return std::unexpected(core::CoreError::path_escape());
  return std::unexpected(core::CoreError::from_errno(error));
}

// A link moved into `folder` must not lead out of the share from there: its
// target is read as text against the folder's place below the root.
std::expected<void, ApiError> check_moved_link(int root, const fs::path& root_path, int from_folder,
                                               const std::string& from_name, int to_folder) {
  if (entry_type(from_folder, from_name) != S_IFLNK) return {};
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(from_folder, from_name.c_str(), target.data(), target.size());
  if (n < 0) return refused_errno(errno);
  target.resize(static_cast<std::size_t>(n));
  auto place = core::place_below_root(root, to_folder);
  if (!place) return refused(std::move(place.error()));
  if (!core::link_stays_beneath(root_path, *place, target)) return refused(core::CoreError::path_escape());
  return {};
}

}  // namespace

std::expected<void, ApiError> delete_in_share(const fs::path& root_path, std::string_view path) {
  auto root = core::open_share_root(root_path);
  if (!root) return std::unexpected(ApiError::from_share_root(std::move(root.error())));
  // What the path leads to, links followed: a link inside the share that
  // leads back up ("up/share" with up -> .., or "." itself) names the root
  // under another path, and is refused as the root is.
  auto target = core::open_beneath(root->get(), path, O_PATH);
  if (!target) return refused(std::move(target.error()));
  auto entry = core::open_parent_beneath(root->get(), path);
  if (!entry) return refused(std::move(entry.error()));
  if (entry->name.empty() || core::same_file(target->get(), root->get())) {
    return std::unexpected(ApiError::forbidden(kRefusingRootDelete));
  }
  // A link is removed as the link it is; a folder is walked by descriptors.
  if (auto removed = core::remove_tree_at(entry->folder.get(), entry->name); !removed) {
    return refused(std::move(removed.error()));
  }
  return {};
}

std::expected<void, ApiError> rename_in_share(const fs::path& root_path, std::string_view from,
                                              std::string_view to) {
  auto root = core::open_share_root(root_path);
  if (!root) return std::unexpected(ApiError::from_share_root(std::move(root.error())));
  if (auto source = core::open_beneath(root->get(), from, O_PATH); !source) return refused(std::move(source.error()));
  auto target = core::open_parent_beneath(root->get(), to);
  if (!target) return refused(std::move(target.error()));
  auto source = core::open_parent_beneath(root->get(), from);
  if (!source) return refused(std::move(source.error()));
  if (target->name.empty() || source->name.empty()) {
    return std::unexpected(ApiError::bad_request(kCannotRenameRoot));
  }
  // A link at the target would be replaced, and might be thought written
  // through: refused either way.
  if (entry_type(target->folder.get(), target->name) == S_IFLNK) return refused(core::CoreError::path_escape());
  if (auto checked = check_moved_link(root->get(), root_path, source->folder.get(), source->name,
                                      target->folder.get());
      !checked) {
    return checked;
  }
  if (::renameat(source->folder.get(), source->name.c_str(), target->folder.get(), target->name.c_str()) != 0) {
    return refused_errno(errno);
  }
  return {};
}

std::expected<void, ApiError> make_folders_in_share(const fs::path& root_path, std::string_view path) {
  auto names = core::share_path_names(path);
  if (!names) return refused(std::move(names.error()));
  auto root = core::open_share_root(root_path);
  if (!root) return std::unexpected(ApiError::from_share_root(std::move(root.error())));
  if (names->empty()) return std::unexpected(ApiError::bad_request(kCannotCreateRoot));
  // Made one name at a time, a path could grow past what any later lookup
  // of it can take, and a name past what the file system holds would fail
  // only once the folders above it were made: both refused before anything
  // is made.
  std::size_t length = 0;
  const long name_max = ::fpathconf(root->get(), _PC_NAME_MAX);
  for (const std::string_view name : *names) {
    if (name_max > 0 && name.size() > static_cast<std::size_t>(name_max)) return refused_errno(ENAMETOOLONG);
    length += name.size() + 1;
  }
  if (length >= PATH_MAX) return refused_errno(ENAMETOOLONG);

  // Each folder above the last is looked up beneath the root (links inside
  // the share followed); one that is missing is made by name in the folder
  // above it and entered without following a link.
  FileDescriptor folder(::fcntl(root->get(), F_DUPFD_CLOEXEC, 0));
  if (!folder) return refused_errno(errno);
  std::string prefix;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string name((*names)[i]);
    prefix += (i == 0 ? "" : "/") + name;
    auto existing = core::open_beneath(root->get(), prefix, O_PATH | O_DIRECTORY);
    if (existing) {
      folder = std::move(*existing);
      continue;
    }
    if (existing.error().kind() != core::CoreError::Kind::NotFound) return refused(std::move(existing.error()));
    if (::mkdirat(folder.get(), name.c_str(), kMadeFolderMode) == 0) {
      if (!core::apply_starting_mask_at(folder.get(), name.c_str(), kMadeFolderMode)) return refused_errno(errno);
    } else if (errno != EEXIST) {
      return refused_errno(errno);
    }
    auto made = open_own_folder(folder.get(), name);
    if (!made) return refused(std::move(made.error()));
    folder = std::move(*made);
  }
  const std::string last(names->back());
  if (::mkdirat(folder.get(), last.c_str(), kMadeFolderMode) == 0) {
    // A folder made here is the owner's like any other they make: its mode
    // is the one their own mask gives, whatever this program's is.
    if (!core::apply_starting_mask_at(folder.get(), last.c_str(), kMadeFolderMode)) return refused_errno(errno);
    return {};
  }
  if (errno != EEXIST) return refused_errno(errno);
  switch (entry_type(folder.get(), last)) {
    case S_IFDIR:
      return {};  // already there
    case S_IFLNK:
      return refused(core::CoreError::path_escape());
    default:
      return refused_errno(ENOTDIR);
  }
}

asio::awaitable<http::Response> delete_file(HandlerContext context, http::Request request,
                                            http::RouteParams params) {
  auto asked = read_share_request(params, request, http::read_json_body<DeleteBody>);
  if (!asked) co_return asked.error().response();
  const std::string& share_id = asked->share_id;
  const DeleteBody& body = asked->record;
  auto share = authorize_share(context, bearer_token(request.headers), share_id, Access::Read);
  if (!share) co_return share.error().response();
  if (auto pin = require_owner_pin(*context.state, request); !pin) co_return pin.error().response();
  auto remove = [root = share->root, path = body.path] { return delete_in_share(root, path); };
  auto removed = co_await runtime::run_blocking(std::move(remove));
  if (!removed || !*removed) co_return change_failed(removed);

  const std::string display = display_path(body.path);
  core::log::info(kHandlersLogTarget, kLogDeleted, {{"path", display}, {"share", share_id}});
  context.state->record_activity(kDeleteKind, kOwnerDevice, share_id, display_last_component(display));
  co_return json_response(nlohmann::json{{"deleted", display}});
}

asio::awaitable<http::Response> rename_file(HandlerContext context, http::Request request,
                                            http::RouteParams params) {
  auto asked = read_share_request(params, request, http::read_json_body<RenameBody>);
  if (!asked) co_return asked.error().response();
  const RenameBody& body = asked->record;
  auto share = authorize_share(context, bearer_token(request.headers), asked->share_id, Access::Write);
  if (!share) co_return share.error().response();
  auto move = [root = share->root, from = body.from, to = body.to] { return rename_in_share(root, from, to); };
  auto moved = co_await runtime::run_blocking(std::move(move));
  if (!moved || !*moved) co_return change_failed(moved);
  co_return json_response(nlohmann::json{{"from", display_path(body.from)}, {"to", display_path(body.to)}});
}

asio::awaitable<http::Response> create_folder(HandlerContext context, http::Request request,
                                              http::RouteParams params) {
  auto asked = read_share_request(params, request, http::read_json_body<CreateFolderBody>);
  if (!asked) co_return asked.error().response();
  auto share = authorize_share(context, bearer_token(request.headers), asked->share_id, Access::Write);
  if (!share) co_return share.error().response();
  auto make = [root = share->root, path = asked->record.path] { return make_folders_in_share(root, path); };
  auto made = co_await runtime::run_blocking(std::move(make));
  if (!made || !*made) co_return change_failed(made);
  co_return json_response(nlohmann::json{{"created", display_path(asked->record.path)}}, 201);
}

}  // namespace quillet::server::handlers
