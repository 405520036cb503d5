#include "server/handlers/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/random.hpp"
#include "server/api_error.hpp"
#include "server/blocking.hpp"
#include "server/handlers/file_stream.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/http/request_records.hpp"

namespace quillet::server::handlers {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAnonymousDevice = "A device";
// A clash with a name some other writer chose is only retried this often.
constexpr int kTemporaryNameAttempts = 4;

bool is_separator(char c) { return c == '/' || c == '\\'; }

core::CoreError errno_error(int error) {
  return core::CoreError::io(std::error_code(error, std::generic_category()));
}

// Every name an upload can be stored under is valid UTF-8, and so is every
// path a client can send to any route: the 0xFF byte keeps this name out of
// their reach, and the random part apart from other uploads in flight.
std::string temporary_name() {
  std::array<std::byte, 16> random{};
  core::random_bytes(random);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string name = ".quillet-upload-";
  for (const std::byte byte : random) {
    name += kHex[static_cast<unsigned>(byte) >> 4];
    name += kHex[static_cast<unsigned>(byte) & 0xF];
  }
  name += "\xff.part";
  return name;
}

std::expected<void, core::CoreError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) return std::unexpected(errno_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes the fresh file when the upload does not get as far as the rename.
class TemporaryEntry {
 public:
  TemporaryEntry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TemporaryEntry(TemporaryEntry&& other) noexcept
      : folder_(other.folder_), name_(std::move(other.name_)), kept_(std::exchange(other.kept_, true)) {}
  TemporaryEntry& operator=(TemporaryEntry&&) = delete;
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;
  ~TemporaryEntry() {
    if (!kept_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void keep() { kept_ = true; }

 private:
  int folder_;
  std::string name_;
  bool kept_ = false;
};

// An upload's file while it is written: open, and named only once it is
// about to take its final name.
struct PendingFile {
  FileDescriptor fd;
  std::optional<TemporaryEntry> named;
};

// Where the file system offers one, an unnamed file in the folder: should
// the process die while it is written, nothing is left behind. Elsewhere a
// file under a temporary name.
std::expected<PendingFile, core::CoreError> create_pending(int folder) {
  const int unnamed = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (unnamed >= 0) return PendingFile{FileDescriptor(unnamed), std::nullopt};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno_error(errno));
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = temporary_name();
    const int fd =
        ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      PendingFile pending{FileDescriptor(fd), std::nullopt};
      pending.named.emplace(folder, std::move(candidate));
      return pending;
    }
    if (errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  return std::unexpected(errno_error(EEXIST));
}

// Gives an unnamed file its temporary name, so that a rename can put it in
// place of a file already there in one step.
std::expected<void, core::CoreError> name_pending(int folder, PendingFile& pending) {
  if (pending.named) return {};
  const std::string self = "/proc/self/fd/" + std::to_string(pending.fd.get());
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = temporary_name();
    if (::linkat(AT_FDCWD, self.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      pending.named.emplace(folder, std::move(candidate));
      return {};
    }
    if (errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  return std::unexpected(errno_error(EEXIST));
}

// The client name behind the request's bearer token, whether or not the
// gate needed the token.
std::string uploader_name(const ServerState& state, const http::Headers& headers) {
  if (const auto token = bearer_token(headers)) {
    if (auto name = state.client_name_for_token(*token)) return std::move(*name);
  }
  return std::string(kAnonymousDevice);
}

http::Response multipart_refusal(std::string_view prefix, const http::MultipartError& error) {
  return ApiError::bad_request(std::string(prefix) + std::string(error.text())).response();
}

}  // namespace

std::string upload_relative_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && is_separator(folder.front())) folder.remove_prefix(1);
  while (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
  std::string path = "/";
  if (!folder.empty()) {
    path += folder;
    path += '/';
  }
  path += name;
  return path;
}

std::expected<void, core::CoreError> store_upload(const fs::path& file, std::string_view content) {
  const fs::path name = file.filename();
  const int folder_fd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return std::unexpected(errno_error(errno));
  const FileDescriptor folder(folder_fd);

  auto pending = create_pending(folder.get());
  if (!pending) return std::unexpected(std::move(pending.error()));
  const FileDescriptor& out = pending->fd;
  if (auto written = write_all(out.get(), content); !written) return written;
  if (::fsync(out.get()) != 0) return std::unexpected(errno_error(errno));

  // Right before the rename: a link at the final name is refused, whether it
  // leads out of the share or not; a file it replaces keeps its permissions.
  struct stat existing {};
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return std::unexpected(core::CoreError::path_escape());
    if (S_ISREG(existing.st_mode) && ::fchmod(out.get(), existing.st_mode & 0777) != 0) {
      return std::unexpected(errno_error(errno));
    }
  }
  if (auto named = name_pending(folder.get(), *pending); !named) return named;
  if (::renameat(folder.get(), pending->named->name().c_str(), folder.get(), name.c_str()) != 0) {
    return std::unexpected(errno_error(errno));
  }
  pending->named->keep();
  return {};
}

asio::awaitable<http::Response> upload_files(RouterState router, http::Request request,
                                             http::RouteParams params) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) co_return share_id.error().response();
  auto query = http::read_path_query(request);
  if (!query) co_return query.error().response();
  const std::string* content_type = request.headers.find("content-type");
  auto boundary = http::multipart_boundary(
      content_type != nullptr ? std::optional<std::string_view>(*content_type) : std::nullopt);
  if (!boundary) {
    co_return http::Rejection{static_cast<std::uint16_t>(boundary.error().status),
                              std::string(boundary.error().text)}
        .response();
  }

  auto share = authorize_share(router, bearer_token(request.headers), *share_id, true);
  if (!share) co_return share.error().response();
  auto folder = core::resolve_existing_in_share(share->root, query->path);
  if (!folder) co_return ApiError::from_core(std::move(folder.error())).response();
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) {
    co_return ApiError::bad_request(std::string(kUploadTargetNotDirectory)).response();
  }

  // The writes on the blocking pool read their bytes straight from the body,
  // which they keep alive for as long as they run.
  const auto body = std::make_shared<const std::string>(std::move(request.body));
  http::MultipartReader reader(*body, request.body_state != http::BodyState::Complete, *boundary);
  std::vector<std::string> stored;
  for (;;) {
    auto part = reader.next_part();
    if (!part) co_return multipart_refusal(kMalformedUpload, part.error());
    if (!*part) break;
    if (!(*part)->filename) continue;
    auto name = http::upload_file_name(*(*part)->filename);
    if (!name) co_return ApiError::bad_request(std::string(kInvalidFilename)).response();
    auto content = reader.read_content();
    if (!content) co_return multipart_refusal(kUploadReadError, content.error());
    auto target = core::resolve_in_share(share->root, upload_relative_path(query->path, *name));
    if (!target) co_return ApiError::from_core(std::move(target.error())).response();

    // Named before the await: g++ 12 destroys a lambda made inside a
    // co_await expression twice.
    auto store = [body, content = *content, target = *target] { return store_upload(target, content); };
    auto written = co_await run_blocking(std::move(store));
    if (!written) {
      co_return ApiError::from_core(core::CoreError::io(std::make_error_code(std::errc::io_error),
                                                        std::string(BlockingTaskFailed::kMessage)))
          .response();
    }
    if (!*written) co_return ApiError::from_core(std::move(written->error())).response();

    core::log::info(kHandlersLogTarget, "file uploaded",
                    {{"file", *name}, {"bytes", std::to_string(content->size())}, {"share", *share_id}});
    router.state->record_activity("upload", uploader_name(*router.state, request.headers), *share_id, *name);
    stored.push_back(std::move(*name));
  }
  if (stored.empty()) co_return ApiError::bad_request(std::string(kNoFilesInUpload)).response();
  co_return json_response(nlohmann::json{{"uploaded", std::move(stored)}});
}

void register_upload_routes(http::RouterBuilder& api, const RouterState& router_state) {
  api.post("/shares/:id/files/upload", with_state(router_state, upload_files));
}

}  // namespace quillet::server::handlers
