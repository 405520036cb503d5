#include "server/http/response_writer.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "core/file_descriptor.hpp"
#include "server/runtime/blocking.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;


bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::optional<std::uint64_t> parse_length(std::string_view value) {
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

// The head of a response as it goes on the wire.
std::string head_text(bhttp::response<bhttp::empty_body>& head) {
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  serializer.split(true);
  std::string text;
  error_code ec;
  while (!ec && !serializer.is_header_done()) {
    std::size_t size = 0;
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      size = beast::buffer_bytes(buffers);
    });
    serializer.consume(size);
  }
  return text;
}

Sent sent(bool written) { return written ? Sent::Whole : Sent::Broken; }

// True when the first and the last byte of `count` bytes of `fd` from
// `offset` are in the page cache, so that copying them will not wait for a
// disk. (The probe also starts the kernel's read-ahead of what is missing.)
bool in_memory(int fd, off_t offset, std::size_t count) {
  char byte = 0;
  iovec one{&byte, 1};
  for (const off_t at : {offset, offset + static_cast<off_t>(count) - 1}) {
    const ssize_t n = ::preadv2(fd, &one, 1, at, RWF_NOWAIT);
    if (n < 0) return false;
    if (n == 0) return true;  // past the end: sendfile answers at once
    if (count == 1) break;
  }
  return true;
}

// sendfile has no MSG_NOSIGNAL: sending to a peer that went away raises
// SIGPIPE, which ends the process unless the process ignores it. The signal
// is blocked instead in each thread that calls sendfile, so that the call
// fails with EPIPE (the signal stays pending on the thread, unseen) and the
// process's own disposition is left as it is. (Children are started with a
// mask of their own.)
void block_sigpipe_in_this_thread() {
  thread_local const bool blocked = [] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
  }();
  static_cast<void>(blocked);
}

// sendfile's answers for a file it cannot copy from: the rest of the body is
// then pulled piece by piece.
bool refused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

asio::awaitable<Sent> ResponseWriter::send(Response& response, bool head_request, unsigned version,
                                           bool keep_alive) {
  Head head;
  head.version(11);
  head.result(response.status);
  for (const Header& header : response.headers) {
    if (beast::iequals(header.name, "connection") || beast::iequals(header.name, "transfer-encoding"))
      continue;
    head.insert(header.name, header.value);
  }
  if (!keep_alive) {
    head.set(bhttp::field::connection, "close");
  } else if (version == 10) {
    head.set(bhttp::field::connection, "keep-alive");
  }

  // Heads and whole bodies are written with write_now, like streamed
  // pieces: an answer that fits the socket leaves in the same turn, without
  // the trip through the scheduler that an async write's completion takes.
  const bool body_allowed = status_has_body(response.status) && !head_request;
  if (!body_allowed) {
    // What a GET would have sent is announced, nothing is sent.
    if (!head_request) head.erase(bhttp::field::content_length);
    const std::string head_bytes = head_text(head);
    co_return sent(co_await write_now(asio::buffer(head_bytes), 0));
  }
  if (auto* stream = std::get_if<StreamBody>(&response.body); stream != nullptr && *stream != nullptr) {
    co_return co_await send_stream(head, **stream);
  }
  const std::string empty;
  const auto* text = std::get_if<std::string>(&response.body);
  const std::string& body = text != nullptr ? *text : empty;
  head.content_length(body.size());
  const std::string head_bytes = head_text(head);
  const std::array<asio::const_buffer, 2> whole{asio::buffer(head_bytes), asio::buffer(body)};
  co_return sent(co_await write_now(whole, 0));
}

asio::awaitable<void> ResponseWriter::send_plain_error(std::string_view status_line) {
  const std::string text =
      "HTTP/1.1 " + std::string(status_line) + "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  co_await asio::async_write(socket_, asio::buffer(text), kAwait);
}

// Writes all of `buffers`, at once as far as the socket takes them, waiting
// for room only when it is full. `flags` go to every send.
template <class Buffers>
asio::awaitable<bool> ResponseWriter::write_now(const Buffers& buffers, int flags) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) != 0) {
    error_code ec;
    const std::size_t n = socket_.send(rest, flags, ec);
    if (!ec) {
      rest.consume(n);
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_write, kAwait); wait_error) {
      co_return false;
    }
  }
  co_return true;
}

// Pulls a piece only once the previous one is written. A failure midway
// closes the connection short of the announced length or without the last
// chunk, so the client sees a broken transfer, never a complete one.
asio::awaitable<Sent> ResponseWriter::send_stream(Head& head, BodyStream& stream) {
  std::optional<std::uint64_t> length;
  if (const auto field = head.find(bhttp::field::content_length); field != head.end()) {
    length = parse_length(field->value());
  }
  if (!length) {
    head.erase(bhttp::field::content_length);
    head.chunked(true);
  }
  // A body of announced length is a file's, whose pieces follow one another
  // without waiting on anything but the disk: the kernel may then hold each
  // piece back (MSG_MORE) and send it together with the next ones, until the
  // last. A body without a length, an event stream for one, goes out piece by
  // piece as it comes.
  const int more = length && *length != 0 ? MSG_MORE : 0;
  const std::string head_bytes = head_text(head);
  if (!co_await write_now(asio::buffer(head_bytes), more)) co_return Sent::Broken;

  std::uint64_t remaining = length.value_or(0);
  const bool open_ended = stream.open_ended();
  // A file's bytes go from the page cache to the socket without passing
  // through this process; the head, held back above, leaves with the first
  // of them. Whatever the span did not send (the file ended early, or the
  // file system has no sendfile) is pulled below as for any other body, and
  // the pull tells the stream's own end or failure.
  if (const auto span = stream.file_span(); span && length && span->length == *length && *length != 0) {
    std::uint64_t copied = 0;
    if (co_await send_span(*span, copied) == SpanEnd::Broken) co_return Sent::Broken;
    stream.skip(copied);
    remaining -= copied;
  }
  bool watch_peer = true;
  // Pieces that are ready at once are written without leaving this loop;
  // now and then the strand's other work gets a turn.
  for (unsigned since_turn = 1;; ++since_turn) {
    if (since_turn == limits_.pieces_per_turn) {
      since_turn = 0;
      co_await asio::defer(socket_.get_executor(), asio::use_awaitable);
    }
    Pull pull;
    if (open_ended) {
      auto waited = co_await next_open_ended(stream, watch_peer);
      if (const auto* end = std::get_if<WaitEnd>(&waited)) {
        if (*end == WaitEnd::PeerGone || length) co_return Sent::Broken;
        // The server stops: the body ends where it is, as a whole one.
        if (!co_await write_now(bhttp::make_chunk_last(), 0)) co_return Sent::Broken;
        co_return Sent::EndedEarly;
      }
      pull = std::move(std::get<Pull>(waited));
    } else {
      pull = co_await stream.next();
    }
    if (!pull) co_return Sent::Broken;
    if (!*pull) break;
    const std::string& piece = **pull;
    if (piece.empty()) continue;
    if (length) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining));
      if (!co_await write_now(asio::buffer(piece.data(), n), n < remaining ? more : 0))
        co_return Sent::Broken;
      remaining -= n;
      if (n < piece.size()) co_return Sent::Broken;  // more than announced
    } else {
      const auto chunk = bhttp::make_chunk(asio::buffer(piece));
      if (!co_await write_now(chunk, 0)) co_return Sent::Broken;
    }
  }
  if (length) co_return sent(remaining == 0);
  co_return sent(co_await write_now(bhttp::make_chunk_last(), 0));
}

// Copies `span` to the socket, `copied` telling how far it got. Stops at
// the file's end or at sendfile's refusal; waits for room in the socket as
// write_now does.
asio::awaitable<ResponseWriter::SpanEnd> ResponseWriter::send_span(const FileSpan& span, std::uint64_t& copied) {
  off_t offset = static_cast<off_t>(span.offset);
  for (unsigned since_turn = 1; copied < span.length; ++since_turn) {
    if (since_turn == limits_.sendfile_calls_per_turn) {
      since_turn = 0;
      co_await asio::defer(socket_.get_executor(), asio::use_awaitable);
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(span.length - copied, limits_.sendfile_chunk));
    const auto [n, error] = co_await send_file_piece(span, offset, count);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return SpanEnd::Stopped;  // the file is shorter than it was
    if (error == EINTR) continue;
    if (refused(error)) co_return SpanEnd::Stopped;
    if (error != EAGAIN && error != EWOULDBLOCK) co_return SpanEnd::Broken;
    if (auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_write, kAwait); wait_error) {
      co_return SpanEnd::Broken;
    }
  }
  co_return SpanEnd::Copied;
}

// One sendfile call: the bytes it sent (moving `offset` on) and errno. A
// call that may wait for the disk runs on the blocking pool, with
// descriptors of its own, like every other read of a file.
asio::awaitable<std::pair<ssize_t, int>> ResponseWriter::send_file_piece(const FileSpan& span, off_t& offset,
                                                                         std::size_t count) {
  const ListenerLimits::SendFile send_file = limits_.send_file;
  if (in_memory(span.fd, offset, count)) {
    block_sigpipe_in_this_thread();
    const ssize_t n = send_file(socket_.native_handle(), span.fd, &offset, count);
    co_return std::pair{n, n < 0 ? errno : 0};
  }
  core::FileDescriptor out(::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0));
  core::FileDescriptor in(::fcntl(span.fd, F_DUPFD_CLOEXEC, 0));
  if (!out || !in) co_return std::pair{ssize_t{-1}, errno};
  auto task = [send_file, out = std::move(out), in = std::move(in), at = offset, count]() mutable {
    block_sigpipe_in_this_thread();
    const ssize_t n = send_file(out.get(), in.get(), &at, count);
    return std::pair{std::pair{n, n < 0 ? errno : 0}, at};
  };
  auto done = co_await runtime::run_blocking(std::move(task));
  if (!done) co_return std::pair{ssize_t{-1}, EIO};
  offset = done->second;
  co_return done->first;
}

// The next piece of an open-ended body, or what came first: the shutdown
// reaching the connection, or the peer closing it. Bytes the peer sends
// meanwhile (a request pipelined behind the stream) wait for the stream's
// end, and the socket is not watched again for this body.
asio::awaitable<std::variant<Pull, ResponseWriter::WaitEnd>> ResponseWriter::next_open_ended(
    BodyStream& stream, bool& watch_peer) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (closing_) co_return WaitEnd::Stopping;
    if (!watch_peer) {
      auto outcome = co_await (stream.next() || stop_waiting_.async_wait(kAwait));
      if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
      co_return WaitEnd::Stopping;
    }
    auto outcome = co_await (stream.next() || stop_waiting_.async_wait(kAwait) ||
                             socket_.async_wait(tcp::socket::wait_read, kAwait));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (outcome.index() == 1) co_return WaitEnd::Stopping;
    if (peer_gone()) co_return WaitEnd::PeerGone;
    watch_peer = false;
  }
}

// True when the socket reads as closed or broken; bytes waiting stay unread.
bool ResponseWriter::peer_gone() {
  char byte = 0;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace quillet::server::http
