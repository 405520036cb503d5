#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <expected>
#include <functional>
#include <optional>

#include "server/http/limits.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/socket_deadline.hpp"
#include "server/runtime/asio.hpp"

// Reading one request off a connection: the head, the answer to
// "Expect: 100-continue", and the body up to kBodyLimit.
namespace quillet::server::http {

struct ReceivedRequest {
  Request request;
  // The client may send another request on this connection afterwards.
  bool keep_alive = false;
  // Bytes of the body remain unread (it was over the limit, broke off, or
  // was never read): the connection must linger before it closes.
  bool body_left = false;
  // The answer given from the head alone; the body was not read.
  std::optional<Response> answer;
};

// Why no request could be read.
enum class ReadFailure {
  Closed,     // the peer left, or sent part of a head and then nothing
  TooLarge,   // the head is over ListenerLimits::header_limit: answer 431
  Malformed,  // not a sound HTTP/1.x request head: answer 400
  TimedOut,   // the head or the body did not arrive in time: close, no answer
};

// Called once a head is in and a body follows, before "100 Continue" is
// sent or any of the body is read: an answer it gives is the request's,
// and the body is left unread.
using AnswerFromHead = std::function<std::optional<Response>(const Request&)>;

// Reads the next request from `socket`, starting with the bytes already in
// `buffer`. The request carries `peer`. A head that frames its body
// ambiguously (a final transfer coding other than chunked) or that has no
// Host, or two, in HTTP/1.1 is Malformed. `deadline` must already bound the
// head; the body is bounded by ListenerLimits::body_min_rate, and the
// deadline is cleared when the request is in. A body over kBodyLimit keeps
// its first kBodyLimit bytes and is flagged OverLimit; one that breaks off
// is flagged ReadError. Neither ends the reading: the handler still answers.
asio::awaitable<std::expected<ReceivedRequest, ReadFailure>> read_request(
    asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
    std::optional<asio::ip::tcp::endpoint> peer, const ListenerLimits& limits, SocketDeadline& deadline,
    const AnswerFromHead& answer_from_head);

}  // namespace quillet::server::http
