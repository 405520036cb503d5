#include "server/http/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

#include <chrono>
#include <exception>
#include <vector>

#include "core/log.hpp"
#include "server/http/connection_set.hpp"
#include "server/http/lan_listener.hpp"
#include "server/http/request_reader.hpp"
#include "server/http/response_writer.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;


std::string_view status_line(ReadFailure failure) {
  return failure == ReadFailure::TooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
}

}  // namespace

Connection::Connection(tcp::socket socket, std::optional<tcp::endpoint> peer, Router router,
                       std::shared_ptr<ConnectionSet> set)
    : socket_(std::move(socket)),
      deadline_(socket_),
      stop_waiting_(socket_.get_executor(), std::chrono::steady_clock::time_point::max()),
      router_(std::move(router)),
      set_(std::move(set)),
      peer_(std::move(peer)) {}

void Connection::close_when_idle() {
  closing_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::Idle) {
      error_code ignored;
      self->socket_.cancel(ignored);
    } else if (self->phase_ == Phase::Head) {
      // A head that has begun may still become a request, but one held
      // back would keep the shutdown waiting for good.
      self->deadline_.expire_no_later_than(SocketDeadline::Clock::now() + self->set_->limits().stop_head_grace);
    } else if (self->phase_ == Phase::Streaming) {
      // The body's reads end once the grace has passed (see SocketBody).
      self->deadline_.expire_no_later_than(SocketDeadline::Clock::now() + self->set_->limits().stop_body_grace);
    }
    self->stop_waiting_.expires_at(std::chrono::steady_clock::time_point::min());
  });
}

void Connection::give_way() {
  closing_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::Idle || self->phase_ == Phase::Head) self->close();
  });
}

void Connection::close_now() {
  closing_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stop_waiting_.expires_at(std::chrono::steady_clock::time_point::min());
    self->close();
  });
}

void Connection::close() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Connection::enter(Phase phase) {
  phase_ = phase;
  Standing standing = Standing::Working;
  if (phase == Phase::Idle) standing = Standing::WaitingForHead;
  if (phase == Phase::Head) standing = Standing::ReadingHead;
  standing_.store(standing, std::memory_order_relaxed);
}

asio::awaitable<void> Connection::run() {
  struct Unregister {
    ConnectionSet& set;
    const Connection* connection;
    ~Unregister() { set.remove(connection); }
  } unregister{*set_, this};

  const ListenerLimits& limits = set_->limits();
  deadline_.tie_to(weak_from_this());
  error_code ec;
  // Reads and writes are tried at once and only awaited when the socket is
  // not ready.
  socket_.non_blocking(true, ec);
  // The first head is due from the connection's start.
  deadline_.expire_after(limits.head_timeout);
  Next next = Next::Serve;
  try {
    // The work of a request lives in serve_one's frame, so that a connection
    // waiting for its next request keeps only this small one.
    for (bool first = true; next == Next::Serve && !closing_; first = false) {
      if (buffer_.size() == 0) {
        if (!first) deadline_.expire_after(set_->keep_alive_wait());
        if (!co_await wait_for_request()) break;
      }
      // A later head is due from its first byte.
      if (!first) deadline_.expire_after(limits.head_timeout);
      next = co_await serve_one();
    }
  } catch (const std::exception& error) {
    core::log::error(kServeLogTarget, "connection failed", {{"error", error.what()}});
  }
  deadline_.clear();
  if (next == Next::StopAndLinger) co_await linger();
  close();
}

// Idle between requests: no read buffer is held, and a shutdown cancels the
// wait so that the connection closes. Idle ends with the next request's first
// bytes, not with readiness: epoll may call the socket readable with nothing
// to read, and a connection gone back to waiting for a head would then be
// busy in the shutdown's eyes for as long as the client keeps it. False when
// the connection is to close.
asio::awaitable<bool> Connection::wait_for_request() {
  const std::size_t read_chunk = set_->limits().read_chunk;
  for (;;) {
    error_code read_error;
    const std::size_t n =
        socket_.read_some(buffer_.prepare(boost::beast::read_size(buffer_, read_chunk)), read_error);
    if (!read_error) {
      buffer_.commit(n);
      enter(Phase::Head);
      co_return true;
    }
    if (read_error != asio::error::would_block && read_error != asio::error::try_again) co_return false;
    buffer_.shrink_to_fit();
    enter(Phase::Idle);
    auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
    if (wait_error || closing_) co_return false;
  }
}

asio::awaitable<Connection::Next> Connection::serve_one() {
  const ListenerLimits& limits = set_->limits();
  ResponseWriter writer(socket_, stop_waiting_, closing_, limits);
  enter(Phase::Head);
  const DecideFromHead decide_from_head = [this](const Request& head) {
    enter(Phase::Body);
    HeadDecision decision{router_.answer_from_head(head)};
    if (!decision.answer && router_.streams_body(head)) {
      decision.stream_body = true;
      enter(Phase::Streaming);
    }
    return decision;
  };
  auto received =
      co_await read_request(socket_, buffer_, peer_, limits, deadline_, decide_from_head, closing_);
  if (phase_ != Phase::Streaming) enter(Phase::Answer);
  if (!received) {
    if (received.error() != ReadFailure::TooLarge && received.error() != ReadFailure::Malformed)
      co_return Next::Stop;
    // What follows such a head cannot be told apart from a request: it is
    // read and dropped, so that the client sees the answer, not a reset.
    co_await writer.send_plain_error(status_line(received.error()));
    co_return Next::StopAndLinger;
  }
  const bool head_request = received->request.method == "HEAD";
  const unsigned version = received->request.version;
  // Not a conditional expression: g++ 12 miscompiles a co_await inside one.
  Response response;
  if (received->answer) {
    response = std::move(*received->answer);
  } else {
    response = co_await router_.handle(std::move(received->request));
  }
  enter(Phase::Answer);
  if (received->streamed) {
    // What the handler left of its body is not read now; the connection
    // lingers for it and closes.
    received->streamed->detach();
    if (!received->streamed->complete()) {
      received->body_left = true;
      received->keep_alive = false;
    }
  }
  const Next after = received->body_left ? Next::StopAndLinger : Next::Stop;
  const bool keep_alive = received->keep_alive && !closing_;
  const Sent sent = co_await writer.send(response, head_request, version, keep_alive);
  if (sent != Sent::Whole || !keep_alive) co_return after;
  co_return Next::Serve;
}

asio::awaitable<void> Connection::linger() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer deadline(socket_.get_executor(), set_->limits().linger);
  deadline.async_wait([self = shared_from_this()](error_code timer_error) {
    if (!timer_error) {
      error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
  std::vector<char> scratch(set_->limits().read_chunk);
  for (;;) {
    auto [read_error, n] = co_await socket_.async_read_some(asio::buffer(scratch), kAwait);
    if (read_error) break;
  }
  deadline.cancel();
}

}  // namespace quillet::server::http
