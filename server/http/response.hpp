#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "server/http/headers.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {

// One pull from a streamed body: a piece of data, the end (nullopt), or an
// error that ends the body as a failed transfer.
using Pull = std::expected<std::optional<std::string>, std::string>;

// The bytes a body still has to send, when they are a stretch of an open
// file: `length` bytes of `fd` from `offset` on.
struct FileSpan {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body produced piece by piece. The consumer awaits each piece and only
// pulls the next once the previous one is on its way (back-pressure).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual asio::awaitable<Pull> next() = 0;
  // True for a body that may wait a long time between pieces for something
  // to happen (live events): its transport then ends it when the peer
  // leaves or the server stops, rather than waiting for the next piece.
  virtual bool open_ended() const { return false; }
  // Set for a body that is a stretch of a file: a transport that can have
  // the kernel copy file to socket may send it so, telling the stream how
  // far it got with skip(); every other transport pulls the pieces.
  virtual std::optional<FileSpan> file_span() const { return std::nullopt; }
  // The first `n` bytes still to send went out by other means: next() goes
  // on after them. Only called within a file_span().
  virtual void skip(std::uint64_t /*n*/) {}
};

using StreamBody = std::unique_ptr<BodyStream>;

namespace detail {
template <class F>
class FunctionStream final : public BodyStream {
 public:
  explicit FunctionStream(F f) : f_(std::move(f)) {}
  asio::awaitable<Pull> next() override { return f_(); }

 private:
  F f_;
};
}  // namespace detail

// A stream whose next() calls `f`, a callable returning asio::awaitable<Pull>.
// The callable lives inside the stream, so a coroutine lambda may keep the
// stream's state in its captures: they live as long as the stream.
template <class F>
StreamBody make_stream(F f) {
  return std::make_unique<detail::FunctionStream<std::decay_t<F>>>(std::move(f));
}

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  // No body, a whole body, or a streamed one. A streamed body goes out with
  // the "content-length" the handler set, else chunked.
  std::variant<std::monostate, std::string, StreamBody> body;

  bool has_stream() const { return std::holds_alternative<StreamBody>(body); }

  static Response empty(std::uint16_t status);
  static Response with_body(std::uint16_t status, std::string content_type, std::string body);
  static Response stream(std::uint16_t status, Headers headers, StreamBody body);
};

// Reads a whole response body: the string, every piece of a stream, or the
// stream's error. For tests and in-process callers.
asio::awaitable<std::expected<std::string, std::string>> collect_body(Response& response);

}  // namespace quillet::server::http
