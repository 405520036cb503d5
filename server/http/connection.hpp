#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/http/router.hpp"
#include "server/http/socket_deadline.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {

class ConnectionSet;

// One accepted connection of the LAN listener: reads a request, hands it to
// the router, writes the answer, and again, until the peer leaves, an answer
// says "close", or the shutdown reaches it. Everything it does runs on its
// socket's executor, a strand of its own.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `peer` is the socket's remote end, when it could be found.
  Connection(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> peer, Router router,
             std::shared_ptr<ConnectionSet> set);

  // How far the connection's current request has come, as the connection
  // cap sees it: waiting for a head or reading one is no work yet, so it
  // may give its place up; a request whose head is in is work.
  enum class Standing : std::uint8_t { WaitingForHead, ReadingHead, Working };

  const std::optional<asio::ip::tcp::endpoint>& peer() const { return peer_; }
  // Any thread; what it was a moment ago.
  Standing standing() const { return standing_.load(std::memory_order_relaxed); }

  // Serves the connection to its end, then leaves the set.
  asio::awaitable<void> run();
  // Thread-safe. Every answer from now on says "close"; an idle connection
  // is closed now, one whose head is still arriving once
  // ListenerLimits::stop_head_grace has passed, and a body that a handler
  // reads as it arrives (an upload of any length) once stop_body_grace has,
  // on its strand.
  void close_when_idle();
  // Thread-safe. Closes the connection on its strand to make room for
  // another peer's: at once while it waits for or reads a head; a request
  // whose head came in meanwhile is answered, and the connection closes
  // after it.
  void give_way();
  // Thread-safe. Closes the socket on its strand at once, whatever the
  // connection is doing: a request being read or an answer being written
  // ends at its next step.
  void close_now();

 private:
  // What comes after a request.
  enum class Next { Serve, Stop, StopAndLinger };
  // What the connection waits for.
  // (Streaming: the handler reads the body as it arrives.)
  enum class Phase { Idle, Head, Body, Streaming, Answer };

  // Moves to `phase`, and the standing the cap reads with it.
  void enter(Phase phase);
  asio::awaitable<bool> wait_for_request();
  asio::awaitable<Next> serve_one();
  asio::awaitable<void> linger();
  void close();

  asio::ip::tcp::socket socket_;
  // Bounds every wait for what the client sends: the head, the body, the
  // next request.
  SocketDeadline deadline_;
  // Expires (at the start of time) when the shutdown reaches the connection:
  // that ends an open-ended body's wait for its next piece.
  asio::steady_timer stop_waiting_;
  boost::beast::flat_buffer buffer_;
  Router router_;
  std::shared_ptr<ConnectionSet> set_;
  std::optional<asio::ip::tcp::endpoint> peer_;
  Phase phase_ = Phase::Idle;  // only touched on the strand
  // Set by the shutdown's thread itself, so that an answer written after the
  // shutdown began never offers keep-alive, whatever the strand is running.
  std::atomic<bool> closing_{false};
  std::atomic<Standing> standing_{Standing::WaitingForHead};
};

}  // namespace quillet::server::http
