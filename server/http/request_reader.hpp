#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <functional>
#include <optional>

#include "server/http/limits.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/socket_deadline.hpp"
#include "server/runtime/asio.hpp"

// Reading one request off a connection: the head, the answer to
// "Expect: 100-continue", and the body: up to kBodyLimit, or as a stream
// that the handler reads as the body arrives.
namespace quillet::server::http {

// A body the handler reads off the socket as it arrives. Each read is due
// within ListenerLimits::body_rate_grace plus the time body_min_rate gives
// its bytes, so a stalled sender is cut off; the time the handler takes
// between reads is its own. Once `stopping` is set the body has
// ListenerLimits::stop_body_grace left. Used on the connection's strand
// only.
class SocketBody final : public RequestBody {
 public:
  struct Parts;  // the socket, its buffer and deadline, the HTTP parser
  SocketBody(std::unique_ptr<Parts> parts);
  ~SocketBody() override;

  asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<char> into) override;

  // Read to its end, without a fault.
  bool complete() const { return complete_; }
  // The request is answered: later reads fail, and the connection's parts
  // are not touched again.
  void detach() { detached_ = true; }

 private:
  std::unique_ptr<Parts> parts_;
  // Once the shutdown has begun: when the body's time is up.
  std::optional<SocketDeadline::Clock::time_point> stop_due_;
  bool complete_ = false;
  bool detached_ = false;
  std::optional<std::string> fault_;
};

struct ReceivedRequest {
  Request request;
  // The client may send another request on this connection afterwards
  // (for a streamed body: once it has been read to its end).
  bool keep_alive = false;
  // Bytes of the body remain unread (it was over the limit, broke off, or
  // was never read): the connection must linger before it closes.
  bool body_left = false;
  // The answer given from the head alone; the body was not read.
  std::optional<Response> answer;
  // The body the handler reads itself; request.streamed_body is the same.
  std::shared_ptr<SocketBody> streamed;
};

// Why no request could be read.
enum class ReadFailure {
  Closed,     // the peer left, or sent part of a head and then nothing
  TooLarge,   // the head is over ListenerLimits::header_limit: answer 431
  Malformed,  // not a sound HTTP/1.x request head: answer 400
  TimedOut,   // the head did not arrive in time: close, no answer
};

// Called once a head is in and a body follows, before "100 Continue" is
// sent or any of the body is read: an answer it gives is the request's,
// and the body is left unread; otherwise it says whether the handler reads
// the body as it arrives.
struct HeadDecision {
  std::optional<Response> answer;
  bool stream_body = false;
};
using DecideFromHead = std::function<HeadDecision(const Request&)>;

// Reads the next request from `socket`, starting with the bytes already in
// `buffer`. The request carries `peer`. A head that frames its body
// ambiguously (a final transfer coding other than chunked) or that has no
// Host, or two, in HTTP/1.1 is Malformed. `deadline` must already bound the
// head; a body read whole must be whole within
// ListenerLimits::whole_body_timeout, and the deadline is cleared when the
// request is in. A body over kBodyLimit keeps its first kBodyLimit bytes
// and is flagged OverLimit, and one whose Content-Length says it is over is
// not read at all; one that breaks off is flagged ReadError, and one that
// is not whole in time TimedOut (its bytes dropped). None ends the
// reading: the request is still answered. A body to stream is left on the
// socket for the handler, behind a SocketBody (bounded by
// ListenerLimits::body_min_rate) that fails once `stopping` is set.
asio::awaitable<std::expected<ReceivedRequest, ReadFailure>> read_request(
    asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
    std::optional<asio::ip::tcp::endpoint> peer, const ListenerLimits& limits, SocketDeadline& deadline,
    const DecideFromHead& decide_from_head, const std::atomic<bool>& stopping);

}  // namespace quillet::server::http
