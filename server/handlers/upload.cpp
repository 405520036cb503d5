#include "server/handlers/upload.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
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
#include "server/handlers/upload_buffer.hpp"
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

// A file that could not be written or placed. A full disk, a name taken
// meanwhile and a name longer than the file system holds are the client's
// to know about; every other failure is an internal one.
ApiError upload_failure(core::CoreError error) {
  if (error.kind() == core::CoreError::Kind::Io) {
    const int code = error.code().value();
    if (code == ENOSPC || code == EDQUOT) return ApiError(507, kUploadDiskFull);
    if (code == EEXIST) return ApiError(409, kUploadNameTaken);
    if (code == ENAMETOOLONG) return ApiError::bad_request(kInvalidFilename);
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

namespace {

using WriteResult = std::expected<void, core::CoreError>;
using UnderWay = std::optional<runtime::StartedTask<WriteResult>>;

// The answer to a file task of the blocking pool that failed, or nullopt.
template <class T>
std::optional<http::Response> file_task_failure(runtime::BlockingResult<std::expected<T, core::CoreError>>& done) {
  if (!done) return ApiError::task_failed().response();
  if (!*done) return upload_failure(std::move(done->error())).response();
  return std::nullopt;
}

// Waits for the write under way, if any: nullopt when it went well.
asio::awaitable<std::optional<http::Response>> finish_write(UnderWay& under_way) {
  if (!under_way) co_return std::nullopt;
  auto written = co_await under_way->result();
  under_way.reset();
  co_return file_task_failure(written);
}

// Stores the files of the body in `folder`, part by part. The body is read
// into two buffers in turn and parsed where it lies: the multipart
// reader's window is in one of them, and once that one is full, the
// stretch of it that holds the file in hand goes to the disk on the
// blocking pool while the next bytes are read into the other. Each byte
// is thus copied twice, off the socket and onto the disk, in writes of a
// buffer each, and an upload holds two buffers however large its files.
// `under_way` is the write still running when this ends.
asio::awaitable<http::Response> store_parts(const HandlerContext& context, const http::Request& request,
                                            const Admitted& admitted,
                                            const std::shared_ptr<const FileDescriptor>& folder,
                                            http::RequestBody& body, UnderWay& under_way) {
  http::MultipartParser parser(admitted.boundary);
  // The blocking pool's tasks own what they touch, a buffer and the file,
  // should this coroutine be destroyed meanwhile (the host stopping).
  std::array<std::shared_ptr<UploadBuffer>, 2> buffers;
  std::size_t turn = 0;    // the buffer of the window; under_way writes out of the other
  std::size_t filled = 0;  // of that buffer, up to the window's end
  std::shared_ptr<IncomingFile> file;  // the file part in hand; none while a plain field is skipped
  // The file's bytes in the window, not yet handed to the disk. A part's
  // content within one window comes as consecutive stretches of it.
  std::string_view waiting;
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
        // The window goes on in the room left in its buffer; once too
        // little is left, the file's stretch of the buffer goes to the
        // disk and the window moves to the other buffer (to this one's
        // start when nothing of it is for the disk), its unused end first.
        const std::string_view unused = parser.unused();
        if (!buffers[turn] || buffers[turn]->bytes().size() - filled < kUploadLeastRead) {
          if (!waiting.empty()) {
            // The other buffer is free once its own write is done.
            if (auto failed = co_await finish_write(under_way)) co_return std::move(*failed);
            auto write = [file, buffer = buffers[turn], waiting] { return file->write(waiting); };
            under_way.emplace(runtime::start_blocking(std::move(write)));
            waiting = {};
            turn ^= 1;
          }
          if (!buffers[turn]) buffers[turn] = UploadBuffer::map(kUploadBufferSize);
          if (!buffers[turn]) co_return ApiError::from_core(core::CoreError::from_errno(ENOMEM)).response();
          if (!unused.empty()) std::memmove(buffers[turn]->bytes().data(), unused.data(), unused.size());
          filled = unused.size();
        }
        const std::span<char> buffer = buffers[turn]->bytes();
        auto got = co_await body.read(buffer.subspan(filled));
        const std::size_t window_start = filled - unused.size();
        filled += got.value_or(0);
        parser.feed(std::string_view(buffer.data() + window_start, filled - window_start));
        if (!got) {
          parser.finish(true);
        } else if (*got == 0) {
          parser.finish(false);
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
        if (auto failed = file_task_failure(created)) co_return std::move(*failed);
        file = std::make_shared<IncomingFile>(std::move(**created));
        break;
      }
      case Kind::Data:
        if (!file) break;
        waiting = std::string_view(waiting.empty() ? event->data.data() : waiting.data(),
                                   waiting.size() + event->data.size());
        break;
      case Kind::PartEnd: {
        if (!file) break;
        if (auto failed = co_await finish_write(under_way)) co_return std::move(*failed);
        // The last stretch, the sync and the name in one trip.
        auto finish = [file, buffer = buffers[turn], waiting]() -> WriteResult {
          if (auto written = file->write(waiting); !written) return written;
          return file->place();
        };
        auto placed = co_await runtime::run_blocking(std::move(finish));
        waiting = {};
        if (auto failed = file_task_failure(placed)) co_return std::move(*failed);

        core::log::info(kHandlersLogTarget, kLogUploaded,
                        {{"file", name}, {"bytes", std::to_string(file->size())}, {"share", admitted.share_id}});
        events.record(device_name(*context.state, request.headers), admitted.share_id, name);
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

}  // namespace

asio::awaitable<http::Response> upload_files(HandlerContext context, http::Request request,
                                             http::RouteParams params) {
  auto admitted = admit_upload(context, request, params);
  if (!admitted) co_return std::move(admitted.error());
  // Every part goes into this one folder, as it was found now: a folder
  // swapped for a link meanwhile does not redirect a later part.
  auto opened = open_share_folder(admitted->share, admitted->folder_path, kUploadTargetNotDirectory);
  if (!opened) co_return opened.error().response();
  const auto folder = std::make_shared<const FileDescriptor>(std::move(*opened));

  const std::shared_ptr<http::RequestBody> body = http::take_body(request);
  UnderWay under_way;
  http::Response answer = co_await store_parts(context, request, *admitted, folder, *body, under_way);
  // A write still under way when a later step failed is waited for: the
  // answer goes out once the disk is done with the body, and the file
  // that write belonged to is gone.
  co_await finish_write(under_way);
  co_return answer;
}

}  // namespace quillet::server::handlers
