#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/headers.hpp"
#include "server/http/limits.hpp"
#include "server/http/request_body.hpp"

namespace quillet::server::http {

enum class BodyState {
  Complete,   // `body` holds the whole body
  OverLimit,  // the body was longer than kBodyLimit; `body` holds its first kBodyLimit bytes
  ReadError,  // the body could not be read to its end; `body_error` says why
  TimedOut,   // the body did not arrive whole within kWholeBodyTimeout; `body` is dropped
};

// Why a TimedOut body failed.
inline constexpr std::string_view kBodyTimedOut = "the body did not arrive whole in time";

struct Request {
  std::string method;  // as sent: "get" is not "GET"
  std::string target;  // path and query, as sent
  Headers headers;
  // The body as the transport buffered it, for a route that reads it whole.
  std::string body;
  BodyState body_state = BodyState::Complete;
  std::string body_error;
  // The body still arriving, for a route that streams it (see
  // Router::streams_body); `body` is then empty. Read it with take_body().
  std::shared_ptr<RequestBody> streamed_body;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The TCP peer of the connection; requests that arrive through the relay carry none.
  std::optional<boost::asio::ip::tcp::endpoint> peer;

  // The path of the target, still percent-encoded. An absolute-form target
  // ("http://host/a?b") gives its path ("/a").
  std::string_view path() const;
  // The text after the first "?", or nullopt when there is none.
  std::optional<std::string_view> query() const;
};

}  // namespace quillet::server::http
