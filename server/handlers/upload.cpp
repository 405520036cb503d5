#include "server/handlers/upload.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/limits.hpp"
#include "server/handlers/request_records.hpp"
#include "server/handlers/share_gate.hpp"
#include "server/handlers/texts.hpp"
#include "server/handlers/upload_file.hpp"
#include "server/http/extract.hpp"
#include "server/http/multipart.hpp"
#include "server/runtime/blocking.hpp"

namespace quillet::server::handlers {

namespace {

using core::FileDescriptor;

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

// A file that could not be written or placed. A full disk and a name taken
// meanwhile are the client's to know about; every other failure is an
// internal one.
ApiError upload_failure(core::CoreError error) {
  if (error.kind() == core::CoreError::Kind::Io) {
    const int code = error.code().value();
    if (code == ENOSPC || code == EDQUOT) return ApiError(507, kUploadDiskFull);
    if (code == EEXIST) return ApiError(409, kUploadNameTaken);
  }
  return ApiError::from_core(std::move(error));
}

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

asio::awaitable<http::Response> upload_files(HandlerContext context, http::Request request,
                                             http::RouteParams params) {
  auto admitted = admit_upload(context, request, params);
  if (!admitted) co_return std::move(admitted.error());
  const std::string& share_id = admitted->share_id;
  // Every part goes into this one folder, as it was found now: a folder
  // swapped for a link meanwhile does not redirect a later part.
  auto opened = open_share_folder(admitted->share, admitted->folder_path, kUploadTargetNotDirectory);
  if (!opened) co_return opened.error().response();
  const auto folder = std::make_shared<const FileDescriptor>(std::move(*opened));

  // In flight at any time: one piece off the transport, the parser's window
  // (about as much), and one batch for the disk. The blocking pool's tasks
  // own what they touch, the batch and the file, should this coroutine be
  // destroyed meanwhile (the host stopping).
  const std::shared_ptr<http::RequestBody> body = http::take_body(request);
  http::MultipartParser parser(admitted->boundary);
  std::vector<char> piece(http::kStreamedBodyPiece);
  // The batch grows only as far as the file's bytes take it: most uploads
  // are small, and a full batch reserved for each would be freed blocks of
  // 640 KiB that the allocator keeps.
  const auto batch = std::make_shared<std::string>();
  std::shared_ptr<IncomingFile> file;  // the file part in hand; none while a plain field is skipped
  std::string name;
  std::vector<std::string> stored;
  UploadEvents events(*context.state);
  for (;;) {
    auto event = parser.next();
    if (!event) co_return multipart_refusal(file ? kUploadReadError : kMalformedUpload, event.error());
    using Kind = http::MultipartEvent::Kind;
    if (event->kind == Kind::End) break;
    switch (event->kind) {
      case Kind::NeedMore: {
        auto got = co_await body->read(piece);
        if (!got) {
          parser.finish(true);
        } else if (*got == 0) {
          parser.finish(false);
        } else {
          parser.feed(std::string_view(piece.data(), *got));
        }
        break;
      }
      case Kind::PartStart: {
        if (!event->part.filename) break;
        auto derived = http::upload_file_name(*event->part.filename);
        if (!derived) co_return ApiError::bad_request(kInvalidFilename).response();
        name = std::move(*derived);
        // Named before the await: g++ 12 destroys a lambda made inside a
        // co_await expression twice.
        auto create = [folder, name] { return IncomingFile::create(folder, name); };
        auto created = co_await runtime::run_blocking(std::move(create));
        if (!created) co_return ApiError::task_failed().response();
        if (!*created) co_return upload_failure(std::move(created->error())).response();
        file = std::make_shared<IncomingFile>(std::move(**created));
        break;
      }
      case Kind::Data: {
        if (!file) break;
        batch->append(event->data);
        if (batch->size() < kUploadWriteBatch) break;
        auto write = [file, batch] { return file->write(*batch); };
        auto written = co_await runtime::run_blocking(std::move(write));
        batch->clear();
        if (!written) co_return ApiError::task_failed().response();
        if (!*written) co_return upload_failure(std::move(written->error())).response();
        break;
      }
      case Kind::PartEnd: {
        if (!file) break;
        auto finish = [file, batch]() -> std::expected<void, core::CoreError> {
          if (auto written = file->write(*batch); !written) return written;
          return file->place();
        };
        auto placed = co_await runtime::run_blocking(std::move(finish));
        batch->clear();
        if (!placed) co_return ApiError::task_failed().response();
        if (!*placed) co_return upload_failure(std::move(placed->error())).response();

        core::log::info(kHandlersLogTarget, kLogUploaded,
                        {{"file", name}, {"bytes", std::to_string(file->size())}, {"share", share_id}});
        events.record(device_name(*context.state, request.headers), share_id, name);
        stored.push_back(std::move(name));
        file.reset();
        break;
      }
      case Kind::End:
        break;
    }
  }
  if (stored.empty()) co_return ApiError::bad_request(kNoFilesInUpload).response();
  co_return json_response(nlohmann::json{{"uploaded", std::move(stored)}});
}

}  // namespace quillet::server::handlers
