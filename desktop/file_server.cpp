/*
 * Serves local files over HTTP to the window's own page. FileServer::start draws the secret, binds
 * the socket and spawns accept_loop, which starts one serve coroutine per connection. A request
 * passes the method check, the Host check, requested_path (the secret) and open_inside_root (the
 * roots) before a descriptor is handed back, and the body is then sent from that descriptor alone.
 * Connections share only the Impl, whose strings are set before the accept loop starts and not
 * changed after. The destructor closes the acceptor on its strand before the Impl goes.
 */
#include "desktop/file_server.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <variant>

#include "core/codes.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "desktop/runtime.hpp"
#include "server/http/byte_range.hpp"
#include "server/http/form.hpp"
#include "server/handlers/mime_types.hpp"
#include "server/runtime/frame_delete_warning.hpp"

namespace quillet::desktop {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using core::FileDescriptor;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "quillet_desktop_lib::file_server";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSecretBytes = 16;
// Each connection holds one buffer of this size, so memory does not grow with the size of the file
// sent.
constexpr std::size_t kPieceSize = 64 * 1024;
// A longer request header fails the read, which ends the connection without an answer.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A paused video stops reading for as long as it likes; the connection is
// dropped then and the media element asks again with a Range.
constexpr auto kIoTimeout = 30s;
// File reads block their thread, so with two a slow read still leaves one for the other
// connections.
constexpr unsigned kThreads = 2;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a UTF-8 name needs no decoding: a space becomes "%20" and "é" (bytes C3
// A9) "%C3%A9". A "/" would be encoded too, which is why url_for passes one segment at a time.
std::string percent_encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// Compares without leaving the position of the first difference in the time taken.
bool same_secret(std::string_view given, std::string_view secret) {
  // This early return tells only that the length differs, and the length is no secret: always 32
  // hex digits for 16 bytes.
  if (given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Differing bits pile up over the whole loop, with no exit at the first mismatch.
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return difference == 0;
}

// Both paths must already be real paths. The "/" check after the prefix keeps siblings out: with
// root "/a/b", "/a/b/c" is inside but "/a/bc" is not. The root itself is not inside, so what
// follows the root is never empty.
bool inside(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path.starts_with(root) && (root == "/" || path[root.size()] == '/');
}

// The file a request may read, open, and its size.
struct OpenFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

// A root's real path, or nothing when it cannot be resolved.
std::optional<std::string> real_path(const fs::path& path) {
  // With a null buffer realpath allocates the result, which is freed below. On failure errno is
  // left as realpath set it, and start puts it in its message.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string real(resolved);
  std::free(resolved);
  return real;
}

}  // namespace

struct FileServer::Impl {
  // Called from the runtime's threads, by several connections possibly at once, so the function
  // must stand concurrent calls.
  Roots roots;
  std::string secret;        // hex
  std::string host;          // "127.0.0.1:PORT", the only Host answered
  std::string prefix;        // "http://127.0.0.1:PORT/SECRET/"
  Runtime runtime{kThreads};
  // On a strand of its own: the accept loop and the close never run at once.
  // Declared after the runtime, so it goes first, once closed.
  tcp::acceptor acceptor{asio::make_strand(runtime.executor())};

  // The path a target names, when it carries the secret.
  std::optional<std::string> requested_path(std::string_view target) const {
    // The query is cut before decoding, so an encoded "?" (%3F) in a file name stays part of the
    // path. For example "/SECRET/home/a%20b.txt?x=1" gives "/home/a b.txt".
    if (const auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
    if (!target.starts_with('/')) return std::nullopt;
    target.remove_prefix(1);
    const auto slash = target.find('/');
    if (slash == std::string_view::npos || !same_secret(target.substr(0, slash), secret)) return std::nullopt;
    std::string path = "/" + server::http::percent_decode(target.substr(slash + 1));
    // The system calls take C strings and would stop at a NUL, acting on a shorter path than the
    // one the content type is chosen from.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
  }

  // Resolves links, finds the root whose real path holds the real path,
  // then opens it beneath that root with links refused: a component swapped
  // for a link since is not followed.
  std::optional<OpenFile> open_inside_root(const std::string& path) const {
    const auto real = real_path(path);
    if (!real) return std::nullopt;
    for (const fs::path& root : roots()) {
      const auto root_real = real_path(root);
      if (!root_real || !inside(*real, *root_real)) continue;
      // O_PATH is enough, as the descriptor only marks where openat2 starts its lookup.
      const FileDescriptor root_fd(::open(root_real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!root_fd) continue;
      // Skips the root and the slash after it: root "/srv/pics" (9 characters) and
      // "/srv/pics/a.png" leave "a.png". The root "/" is itself that slash, hence 1. A failure
      // here goes on to the next root, as roots may be nested.
      if (auto file = open_beneath(root_fd, real->substr(*root_real == "/" ? 1 : root_real->size() + 1))) return file;
    }
    return std::nullopt;
  }

  static std::optional<OpenFile> open_beneath(const FileDescriptor& root_fd, const std::string& relative) {
    open_how how{};
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the thread; the fstat
    // below then refuses it, as it does every other non-regular file.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    FileDescriptor fd(static_cast<int>(::syscall(SYS_openat2, root_fd.get(), relative.c_str(), &how, sizeof how)));
    if (!fd) return std::nullopt;
    // Type and size come from the open descriptor, not the path, so they belong to the very file
    // that is read later.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return OpenFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
  }

  // The match is exact, port included: "localhost:PORT" is refused, and so is a request without a
  // Host.
  template <class Request>
  bool own_host(const Request& request) const {
    const auto found = request.find(bhttp::field::host);
    return found != request.end() && found->value() == host;
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
};

namespace {

using Head = bhttp::response<bhttp::empty_body>;

Head head_for(unsigned status, unsigned version, bool keep_alive) {
  Head head{static_cast<bhttp::status>(status), version};
  head.keep_alive(keep_alive);
  head.set(bhttp::field::cache_control, "no-store");
  head.set("X-Content-Type-Options", "nosniff");
  return head;
}

}  // namespace

// Answers the requests of one connection in turn until the client leaves, an operation fails or
// times out, or a request rules out keeping the connection. Breaking out of the loop is the way to
// end it.
QUILLET_FRAME_DELETE_WARNING_OFF
asio::awaitable<void> FileServer::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto piece = std::make_unique<std::array<char, kPieceSize>>();
  for (;;) {
    // A Beast parser takes a single message, so each request gets a new one. The buffer outlives
    // it, because it may already hold the start of the next request.
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream.expires_after(kIoTimeout);
    auto [read_error, read] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    if (read_error) break;
    const auto& request = parser.get();
    const bool head_only = request.method() == bhttp::verb::head;
    // A request with a body is answered without reading the body, so the
    // connection cannot be used again.
    const bool keep_alive = request.keep_alive() && parser.is_done();

    // Starts as the refusal; a branch below changes the status only when it has something else to
    // say.
    Head head = head_for(404, request.version(), keep_alive);
    std::optional<OpenFile> file;
    std::optional<server::http::ByteRange> range;
    if (request.method() != bhttp::verb::get && !head_only) {
      head.result(bhttp::status::method_not_allowed);
      head.set(bhttp::field::allow, "GET, HEAD");
    } else if (!own_host(request)) {
      // A name that leads here from another site's page (DNS rebinding)
      // gets nothing.
    } else if (auto path = requested_path(request.target()); path && (file = open_inside_root(*path))) {
      std::optional<std::string_view> range_header;
      if (auto found = request.find(bhttp::field::range); found != request.end()) range_header = found->value();
      const auto answer = server::http::answer_for_range(range_header, file->size);
      head.set(bhttp::field::accept_ranges, "bytes");
      head.set(bhttp::field::content_type, server::handlers::content_type_for(*path));
      if (std::holds_alternative<server::http::Unsatisfiable>(answer)) {
        head.result(bhttp::status::range_not_satisfiable);
        head.set(bhttp::field::content_range, server::http::unsatisfied_content_range(file->size));
        file.reset();
      } else if (const auto* byte_range = std::get_if<server::http::ByteRange>(&answer)) {
        head.result(bhttp::status::partial_content);
        head.set(bhttp::field::content_range, server::http::content_range(*byte_range, file->size));
        range = *byte_range;
      } else {
        head.result(bhttp::status::ok);
        // Both ends of the range are inclusive: 10 bytes give 0 to 9. An empty file gets no range,
        // since 0 - 1 would wrap to a huge end, and is answered with 200 and length 0.
        if (file->size > 0) range = server::http::ByteRange{0, file->size - 1};
      }
    } else {
      file.reset();
    }
    // HEAD gets the length GET would have, without the body. Refusals state 0, so the client knows
    // the answer is over on a connection that stays open.
    head.content_length(range ? range->length() : 0);

    // Only the header goes through Beast; the body follows by hand in pieces, and its byte count
    // must match the length just set.
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    stream.expires_after(kIoTimeout);
    auto [write_error, written] = co_await bhttp::async_write_header(stream, serializer, kAwait);
    if (write_error) break;
    if (range && !head_only) {
      // Pieces are read on this thread: the files are local, and a page
      // asks for a handful at a time.
      std::uint64_t offset = range->start;
      std::uint64_t left = range->length();
      bool failed = false;
      while (left > 0) {
        // A range of 150000 bytes goes out as 65536, 65536 and 18928.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece->size()));
        const ssize_t got = ::pread(file->fd.get(), piece->data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // A file that shrank or cannot be read ends the connection, so the
        // client sees a cut transfer, never a complete one.
        if (got <= 0) {
          failed = true;
          break;
        }
        // The timeout starts anew for each piece, so a long transfer may take any time as long as
        // every piece gets through.
        stream.expires_after(kIoTimeout);
        auto [piece_error, sent] =
            co_await asio::async_write(stream, asio::buffer(piece->data(), static_cast<std::size_t>(got)), kAwait);
        if (piece_error) {
          failed = true;
          break;
        }
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
      }
      if (failed) break;
    }
    if (!keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}
QUILLET_FRAME_DELETE_WARNING_ON

asio::awaitable<void> FileServer::Impl::accept_loop() {
  for (;;) {
    auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    // A close during the wait aborts it; one that runs after the wait completed but before this
    // resumes shows only in is_open.
    if (wait_error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // accept4 gives the connection close-on-exec from its first moment, so
    // no program started meanwhile (a browser, a web process) inherits it.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // A strand per connection keeps its timer and its reads and writes from running at once on the
    // two threads.
    tcp::socket socket(asio::make_strand(runtime.executor()));
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

FileServer::FileServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The close runs on the acceptor's strand, and the wait keeps `closed` alive until it has.
// Destroying the server from that strand would block forever.
FileServer::~FileServer() {
  std::promise<void> closed;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get(), &closed] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

// The root is resolved and test-opened here, so a bad folder fails at the start rather than as a
// 404 on each request.
std::expected<std::unique_ptr<FileServer>, std::string> FileServer::start(const fs::path& root) {
  const auto real = real_path(root);
  if (!real) return std::unexpected("cannot resolve " + root.string() + ": " + std::strerror(errno));
  if (!FileDescriptor(::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))) {
    return std::unexpected("cannot open " + *real + ": " + std::strerror(errno));
  }
  return start([root = fs::path(*real)] { return std::vector<fs::path>{root}; });
}

std::expected<std::unique_ptr<FileServer>, std::string> FileServer::start(Roots roots) {
  auto impl = std::make_unique<Impl>();
  impl->roots = std::move(roots);

  std::array<std::byte, kSecretBytes> secret{};
  core::random_bytes(secret);
  impl->secret = core::hex_encode(std::span<const std::byte>(secret));

  // The listening socket is close-on-exec from its creation on.
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(std::string("cannot create socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left 0, so bind takes a free one; getsockname then writes the real port into
  // `address`, from which the host and the prefix are built.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  boost::system::error_code ec;
  impl->acceptor.assign(tcp::v4(), listener.get(), ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1: " + ec.message());
  // The acceptor owns the socket from here on; before this, each error return leaves it to
  // `listener`.
  listener.release();
  impl->host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  impl->prefix = "http://" + impl->host + "/" + impl->secret + "/";
  // Spawned last, as requests are checked against the host and secret set above. The coroutine
  // keeps a plain pointer to the Impl, which stays put when the unique_ptr moves.
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  core::log::debug(kLogTarget, "file server listening", {{"port", std::to_string(ntohs(address.sin_port))}});
  return std::unique_ptr<FileServer>(new FileServer(std::move(impl)));
}

const std::string& FileServer::url_prefix() const { return impl_->prefix; }

// "/home/u/a b.png" becomes the prefix followed by "home/u/a%20b.png". The prefix already ends in
// "/", so none is added before the first segment.
std::string FileServer::url_for(const fs::path& path) const {
  std::string url = impl_->prefix;
  bool first = true;
  for (const auto& part : path.relative_path()) {
    if (!first) url += '/';
    url += percent_encode_segment(part.native());
    first = false;
  }
  return url;
}

}  // namespace quillet::desktop
