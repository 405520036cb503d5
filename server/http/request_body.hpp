#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "server/runtime/asio.hpp"

namespace quillet::server::http {

struct Request;

// A request body read as it arrives, for the routes that stream theirs
// (uploads): the transport hands the router the request as soon as its head
// is in, and the handler pulls the body piece by piece, at its own pace, so
// that a body of any size passes through a few buffers of fixed size.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Up to `into.size()` bytes of the body, copied into `into`: how many, 0
  // at the end of the body, or why the body stopped short of its end (the
  // client left, broke off or stalled, the host is stopping).
  virtual asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<char> into) = 0;
};

// The body of `request` to read as it arrives: the transport's stream when
// it streams the body, else the body it buffered (which ends with an error
// when it was cut or could not be read to its end). Takes the body out of
// the request.
std::shared_ptr<RequestBody> take_body(Request& request);

}  // namespace quillet::server::http
