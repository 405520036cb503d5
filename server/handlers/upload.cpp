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

#include "core/codes.hpp"
#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/random.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/limits.hpp"
#include "server/handlers/request_records.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/runtime/blocking.hpp"

namespace quillet::server::handlers {

namespace {

namespace fs = std::filesystem;
using core::FileDescriptor;

// Every name an upload can be stored under is valid UTF-8, and so is every
// path a client can send to any route: the 0xFF byte keeps this name out of
// their reach, and the random part apart from other uploads in flight.
std::string temporary_name() {
  std::array<std::byte, 16> random{};
  core::random_bytes(random);
  return ".quillet-upload-" + core::hex_encode(random) + "\xff.part";
}

std::expected<void, core::CoreError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::CoreError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(core::CoreError::from_errno(EIO));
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
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(core::CoreError::from_errno(errno));
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = temporary_name();
    const int fd =
        ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      PendingFile pending{FileDescriptor(fd), std::nullopt};
      pending.named.emplace(folder, std::move(candidate));
      return pending;
    }
    if (errno != EEXIST) return std::unexpected(core::CoreError::from_errno(errno));
  }
  return std::unexpected(core::CoreError::from_errno(EEXIST));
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
    if (errno != EEXIST) return std::unexpected(core::CoreError::from_errno(errno));
  }
  return std::unexpected(core::CoreError::from_errno(EEXIST));
}

// Records the events of one upload as its parts are stored and saves them
// once, when the request ends however it ends: a save per part would
// rewrite the store once per tiny file.
class UploadEvents {
 public:
  explicit UploadEvents(ServerState& state) : state_(state) {}
  UploadEvents(const UploadEvents&) = delete;
  UploadEvents& operator=(const UploadEvents&) = delete;
  ~UploadEvents() {
    if (recorded_) state_.persist();
  }
  void record(std::string_view device, std::string_view share_id, std::string_view name) {
    state_.record_activity_unsaved(kUploadKind, device, share_id, name);
    recorded_ = true;
  }

 private:
  ServerState& state_;
  bool recorded_ = false;
};

http::Response multipart_refusal(std::string_view prefix, const http::MultipartError& error) {
  return ApiError::bad_request(std::string(prefix) + std::string(error.text())).response();
}

// What an upload is let through on before its body is read: the share id,
// the folder's path, the boundary and the share gate, refused in this order.
struct Admitted {
  std::string share_id;
  std::string folder_path;
  std::string boundary;
  Share share;
};

std::expected<Admitted, http::Response> admit_upload(const HandlerContext& context, const http::Request& request,
                                                     const http::RouteParams& params) {
  auto asked = read_share_request(params, request, read_path_query);
  if (!asked) return std::unexpected(asked.error().response());
  const std::string* content_type = request.headers.find("content-type");
  auto boundary = http::multipart_boundary(
      content_type != nullptr ? std::optional<std::string_view>(*content_type) : std::nullopt);
  if (!boundary) {
    return std::unexpected(
        http::Rejection{static_cast<std::uint16_t>(boundary.error().status), std::string(boundary.error().text)}
            .response());
  }
  auto share = authorize_share(context, bearer_token(request.headers), asked->share_id, Access::Write);
  if (!share) return std::unexpected(share.error().response());
  return Admitted{std::move(asked->share_id), std::move(asked->record.path), std::move(*boundary),
                  std::move(*share)};
}

}  // namespace

std::optional<http::Response> upload_head_check(const HandlerContext& context, const http::Request& head,
                                                const http::RouteParams& params) {
  auto admitted = admit_upload(context, head, params);
  if (!admitted) return std::move(admitted.error());
  return std::nullopt;
}

std::expected<void, core::CoreError> store_upload(int folder, const std::string& name,
                                                  std::string_view content) {
  auto pending = create_pending(folder);
  if (!pending) return std::unexpected(std::move(pending.error()));
  const FileDescriptor& out = pending->fd;
  if (auto written = write_all(out.get(), content); !written) return written;
  if (::fsync(out.get()) != 0) return std::unexpected(core::CoreError::from_errno(errno));

  // Right before the rename: a link at the final name is refused, whether it
  // leads out of the share or not; a file it replaces keeps its permissions.
  struct stat existing {};
  if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return std::unexpected(core::CoreError::path_escape());
    if (S_ISREG(existing.st_mode) && ::fchmod(out.get(), existing.st_mode & 0777) != 0) {
      return std::unexpected(core::CoreError::from_errno(errno));
    }
  }
  if (auto named = name_pending(folder, *pending); !named) return named;
  if (::renameat(folder, pending->named->name().c_str(), folder, name.c_str()) != 0) {
    return std::unexpected(core::CoreError::from_errno(errno));
  }
  pending->named->keep();
  return {};
}

asio::awaitable<http::Response> upload_files(HandlerContext context, http::Request request,
                                             http::RouteParams params) {
  auto admitted = admit_upload(context, request, params);
  if (!admitted) co_return std::move(admitted.error());
  const std::string& share_id = admitted->share_id;
  const std::string& boundary = admitted->boundary;
  // Every part goes into this one folder, as it was found now: a folder
  // swapped for a link meanwhile does not redirect a later part.
  auto opened = open_share_folder(admitted->share, admitted->folder_path, kUploadTargetNotDirectory);
  if (!opened) co_return opened.error().response();
  const auto folder = std::make_shared<const FileDescriptor>(std::move(*opened));

  // The writes on the blocking pool read their bytes straight from the body,
  // which they keep alive for as long as they run.
  const auto body = std::make_shared<const std::string>(std::move(request.body));
  http::MultipartReader reader(*body, request.body_state != http::BodyState::Complete, boundary);
  std::vector<std::string> stored;
  UploadEvents events(*context.state);
  for (;;) {
    auto part = reader.next_part();
    if (!part) co_return multipart_refusal(kMalformedUpload, part.error());
    if (!*part) break;
    if (!(*part)->filename) continue;
    auto name = http::upload_file_name(*(*part)->filename);
    if (!name) co_return ApiError::bad_request(kInvalidFilename).response();
    auto content = reader.read_content();
    if (!content) co_return multipart_refusal(kUploadReadError, content.error());
    // Named before the await: g++ 12 destroys a lambda made inside a
    // co_await expression twice.
    auto store = [body, folder, content = *content, name = *name] {
      return store_upload(folder->get(), name, content);
    };
    auto written = co_await runtime::run_blocking(std::move(store));
    if (!written) co_return ApiError::task_failed().response();
    if (!*written) co_return ApiError::from_core(std::move(written->error())).response();

    core::log::info(kHandlersLogTarget, kLogUploaded,
                    {{"file", *name}, {"bytes", std::to_string(content->size())}, {"share", share_id}});
    events.record(device_name(*context.state, request.headers), share_id, *name);
    stored.push_back(std::move(*name));
  }
  if (stored.empty()) co_return ApiError::bad_request(kNoFilesInUpload).response();
  co_return json_response(nlohmann::json{{"uploaded", std::move(stored)}});
}

}  // namespace quillet::server::handlers
