#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <atomic>
#include <string_view>
#include <utility>
#include <variant>

#include "server/http/limits.hpp"
#include "server/http/response.hpp"
#include "server/runtime/asio.hpp"

// Writing responses onto a connection: the head, then the body whole, in
// pieces of announced length or chunked, each piece sent at once as far as
// the socket takes it; a body that is a stretch of a file is copied from the
// file by the kernel (sendfile). The one write path of the LAN listener.
namespace quillet::server::http {

// How a response went out.
enum class Sent {
  // All of it: the connection may go on to the next request.
  Whole,
  // Complete on the wire, but ended early on purpose (the shutdown reached
  // an event stream): the connection closes.
  EndedEarly,
  // Cut short (a write failed, the body failed or overran its length, the
  // peer left): the connection closes, and the client sees a broken
  // transfer, never a complete one.
  Broken,
};

class ResponseWriter {
 public:
  // `stop_waiting` expires and `closing` turns true when the shutdown
  // reaches the connection; both end the wait of an open-ended body.
  ResponseWriter(asio::ip::tcp::socket& socket, asio::steady_timer& stop_waiting,
                 const std::atomic<bool>& closing, const ListenerLimits& limits)
      : socket_(socket), stop_waiting_(stop_waiting), closing_(closing), limits_(limits) {}

  // Writes `response` as the answer to a request of HTTP/1.`version`
  // (HEAD: the head alone), offering keep-alive or saying "close".
  asio::awaitable<Sent> send(Response& response, bool head_request, unsigned version, bool keep_alive);
  // A bare answer with no body that closes the connection, for a request
  // that could not be read ("431 Request Header Fields Too Large").
  asio::awaitable<void> send_plain_error(std::string_view status_line);

 private:
  using Head = boost::beast::http::response<boost::beast::http::empty_body>;
  enum class WaitEnd { Stopping, PeerGone };

  // How a body's file span went out: all of it, or up to where the file
  // ended or sendfile refused the file (the rest is then pulled), or broken.
  enum class SpanEnd { Copied, Stopped, Broken };

  asio::awaitable<Sent> send_stream(Head& head, BodyStream& stream);
  asio::awaitable<SpanEnd> send_span(const FileSpan& span, std::uint64_t& copied);
  asio::awaitable<std::pair<ssize_t, int>> send_file_piece(const FileSpan& span, off_t& offset, std::size_t count);
  asio::awaitable<std::variant<Pull, WaitEnd>> next_open_ended(BodyStream& stream, bool& watch_peer);
  bool peer_gone();
  template <class Buffers>
  asio::awaitable<bool> write_now(const Buffers& buffers, int flags);

  asio::ip::tcp::socket& socket_;
  asio::steady_timer& stop_waiting_;
  const std::atomic<bool>& closing_;
  const ListenerLimits& limits_;
};

}  // namespace quillet::server::http
