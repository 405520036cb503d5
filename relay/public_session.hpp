#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connection_set.hpp"
#include "relay/service_context.hpp"
#include "relay/tunnel_socket.hpp"

// One public HTTP/1.1 connection, over plain TCP (PlainStream) or TLS
// (TlsStream): requests under /h/{slug} are relayed to that host's tunnel,
// the pairing service answers its own paths, and an upgrade on the tunnel
// path becomes a host's tunnel. Keep-alive; every wait is bounded.
namespace quillet::relay {

class Tunnel;
class Exchange;

template <class Stream>
class PublicSession final : public Connection, public std::enable_shared_from_this<PublicSession<Stream>> {
 public:
  // `stream`'s executor is the connection's strand; `peer` is the client's
  // address as the connection sees it.
  PublicSession(Stream stream, std::shared_ptr<ServiceContext> context, asio::ip::tcp::endpoint peer);

  // Serves the connection to its end. Run it on executor(), the
  // connection's strand.
  asio::awaitable<void> run();
  const asio::any_io_executor& executor() const { return executor_; }

  void close_when_idle() override;
  void close_now() override;

 private:
  using HeadParser = beast::http::request_parser<beast::http::empty_body>;
  // What becomes of the connection after a request.
  enum class Next {
    Serve,      // keep-alive: the next request
    Close,      // close (after the answer, if any)
    Linger,     // close, reading what the client still sends for a moment, so it sees the answer
    Reset,      // reset: the client sees a transfer cut short
    HandedOff,  // it became a tunnel
  };
  struct Relayed;

  asio::awaitable<Next> serve_one(bool first);
  asio::awaitable<Next> serve_tunnel_upgrade(HeadParser& parser, bool keep_alive);
  asio::awaitable<Next> serve_pairing(HeadParser& parser, bool keep_alive);
  asio::awaitable<Next> relay(HeadParser& parser, bool keep_alive);
  asio::awaitable<std::optional<Next>> relay_body(HeadParser& parser, Relayed& relayed);
  asio::awaitable<Next> deliver(Relayed& relayed);
  // The relay's own answer; the connection stays open only when asked and
  // no body of the request is left unread.
  asio::awaitable<Next> answer(std::string text, bool keep_alive, bool body_left = false);
  // Writes everything; fails once the client has taken nothing for the
  // no-progress time (watch_progress).
  asio::awaitable<bool> write(const std::vector<asio::const_buffer>& buffers);
  asio::awaitable<void> watch_progress();
  asio::awaitable<bool> write_text(std::string_view text);
  asio::awaitable<void> finish(Next next);
  // The client's address: the connection's peer, or what a proxy in front
  // passed (--client-ip-header, from --client-ip-proxies only: the
  // rightmost address of its chain that is none of them). Hosts are told it
  // whole; the shares count its party (party_text).
  asio::ip::address client_ip(const HeadParser& parser) const;
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  Stream stream_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<ServiceContext> context_;
  const asio::ip::tcp::endpoint peer_;
  const std::string peer_text_;
  beast::flat_buffer buffer_;
  error_code write_error_;
  std::chrono::steady_clock::time_point progress_at_;  // when the client last took bytes
  bool idle_ = false;        // waiting for the next request (on the strand)
  bool reading_body_ = false;  // relaying a request body (on the strand)
  bool handed_off_ = false;  // the stream now belongs to a tunnel (on the strand)
  std::atomic<bool> closing_{false};
};

extern template class PublicSession<PlainStream>;
extern template class PublicSession<TlsStream>;

}  // namespace quillet::relay
