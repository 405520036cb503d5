#include "server/http/lan_listener.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "server/http/one_shot.hpp"

namespace quillet::server::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kBindRetries = 30;
constexpr auto kBindRetryPause = 100ms;
constexpr auto kAcceptErrorPause = 1s;
// Request heads may be far larger than Beast's 8 KiB default.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// After a body that was not read to its end, the rest is read and dropped
// for this long before the socket closes, so the client sees the answer
// instead of a reset.
constexpr auto kLingerTime = 2s;

class Connection;

// The open connections of one listener, so that a shutdown can reach them
// and wait for them.
class ConnectionSet {
 public:
  void add(const std::shared_ptr<Connection>& connection);
  void remove(const Connection* connection);
  // Tells every connection, present and future, to close once idle.
  void drain();
  asio::awaitable<bool> wait_drained() { return drained_.wait(); }

 private:
  std::mutex mutex_;
  // Keyed by address so that a close among many thousands is cheap.
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> open_;
  bool draining_ = false;
  OneShot drained_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Router router, std::shared_ptr<ConnectionSet> set)
      : socket_(std::move(socket)),
        stop_waiting_(socket_.get_executor(), std::chrono::steady_clock::time_point::max()),
        router_(std::move(router)),
        set_(std::move(set)) {}

  asio::awaitable<void> run();
  // Thread-safe. Every answer from now on says "close"; an idle connection
  // is closed now, on its strand.
  void close_when_idle();

 private:
  struct Received {
    Request request;
    bool keep_alive = false;
    bool body_left = false;  // bytes of the body remain unread
  };

  // Why serving a connection stops after a request.
  enum class Next { Serve, Stop, StopAndLinger };

  asio::awaitable<bool> wait_for_request();
  asio::awaitable<Next> serve_one();
  asio::awaitable<std::optional<Received>> receive();
  asio::awaitable<void> read_body(bhttp::request_parser<bhttp::buffer_body>& parser, Received& received);
  asio::awaitable<bool> send(Response& response, bool head_request, unsigned version, bool keep_alive);
  asio::awaitable<bool> send_stream(bhttp::response<bhttp::empty_body>& head, BodyStream& stream);
  enum class WaitEnd { Stopping, PeerGone };
  asio::awaitable<std::variant<Pull, WaitEnd>> next_open_ended(BodyStream& stream, bool& watch_peer);
  bool peer_gone();
  template <class Buffers>
  asio::awaitable<bool> write_now(const Buffers& buffers, int flags);
  asio::awaitable<void> send_plain_error(std::string_view status_line);
  asio::awaitable<void> linger();
  void close();

  tcp::socket socket_;  // its executor is the connection's strand
  // Expires (at the start of time) when the shutdown reaches the connection:
  // that ends an open-ended body's wait for its next piece.
  asio::steady_timer stop_waiting_;
  beast::flat_buffer buffer_;
  Router router_;
  std::shared_ptr<ConnectionSet> set_;
  std::optional<tcp::endpoint> peer_;
  bool idle_ = false;  // only touched on the strand
  // Set by the shutdown's thread itself, so that an answer written after the
  // shutdown began never offers keep-alive, whatever the strand is running.
  std::atomic<bool> closing_{false};
};

void ConnectionSet::add(const std::shared_ptr<Connection>& connection) {
  bool draining = false;
  {
    std::lock_guard lock(mutex_);
    open_.insert_or_assign(connection.get(), connection);
    draining = draining_;
  }
  if (draining) connection->close_when_idle();
}

void ConnectionSet::remove(const Connection* connection) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    open_.erase(connection);
    drained = draining_ && open_.empty();
  }
  if (drained) drained_.fire();
}

void ConnectionSet::drain() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (const auto& [address, weak] : open_) {
      if (auto strong = weak.lock()) open.push_back(std::move(strong));
    }
    if (open.empty()) open_.clear();
  }
  if (open.empty()) drained_.fire();
  for (const auto& connection : open) connection->close_when_idle();
}

void Connection::close_when_idle() {
  closing_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) {
      error_code ignored;
      self->socket_.cancel(ignored);
    }
    self->stop_waiting_.expires_at(std::chrono::steady_clock::time_point::min());
  });
}

void Connection::close() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<void> Connection::run() {
  struct Unregister {
    ConnectionSet& set;
    const Connection* connection;
    ~Unregister() { set.remove(connection); }
  } unregister{*set_, this};

  error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) peer_ = peer;
  // Reads and writes are tried at once and only awaited when the socket is
  // not ready.
  socket_.non_blocking(true, ec);
  Next next = Next::Serve;
  try {
    // The work of a request lives in serve_one's frame, so that a connection
    // waiting for its next request keeps only this small one.
    while (next == Next::Serve && !closing_) {
      if (buffer_.size() == 0 && !co_await wait_for_request()) break;
      next = co_await serve_one();
    }
  } catch (const std::exception& error) {
    core::log::error(kServeLogTarget, "connection failed", {{"error", error.what()}});
  }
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
  for (;;) {
    error_code read_error;
    const std::size_t n =
        socket_.read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)), read_error);
    if (!read_error) {
      buffer_.commit(n);
      co_return true;
    }
    if (read_error != asio::error::would_block && read_error != asio::error::try_again) co_return false;
    buffer_.shrink_to_fit();
    idle_ = true;
    auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
    idle_ = false;
    if (wait_error || closing_) co_return false;
  }
}

asio::awaitable<Connection::Next> Connection::serve_one() {
  std::optional<Received> received = co_await receive();
  if (!received) co_return Next::Stop;
  const Next after = received->body_left ? Next::StopAndLinger : Next::Stop;
  const bool head_request = received->request.method == "HEAD";
  const unsigned version = received->request.version;
  Response response = co_await router_.handle(std::move(received->request));
  const bool keep_alive = received->keep_alive && !closing_;
  if (!co_await send(response, head_request, version, keep_alive) || !keep_alive) co_return after;
  co_return Next::Serve;
}

asio::awaitable<std::optional<Connection::Received>> Connection::receive() {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the cap is applied while reading, below
  auto [ec, ignored] = co_await bhttp::async_read_header(socket_, buffer_, parser, kAwait);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await send_plain_error("431 Request Header Fields Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await send_plain_error("400 Bad Request");
    }
    co_return std::nullopt;
  }
  auto& head = parser.get();
  Received received;
  Request& request = received.request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version();
  request.peer = peer_;
  for (const auto& field : head)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));

  if (!parser.is_done()) {
    const auto expect = head[bhttp::field::expect];
    if (head.version() >= 11 && beast::iequals(expect, "100-continue")) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [write_error, written] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
      if (write_error) co_return std::nullopt;
    }
    co_await read_body(parser, received);
  }
  received.keep_alive = head.keep_alive() && !received.body_left && request.body_state == BodyState::Complete;
  co_return received;
}

asio::awaitable<void> Connection::read_body(bhttp::request_parser<bhttp::buffer_body>& parser,
                                            Received& received) {
  Request& request = received.request;
  std::vector<char> chunk(kReadChunk);
  while (!parser.is_done()) {
    // Never more than one byte past the cap: enough to know it was passed.
    const std::size_t room = kBodyLimit + 1 - request.body.size();
    const std::size_t want = std::min(chunk.size(), room);
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    auto [ec, ignored] = co_await bhttp::async_read(socket_, buffer_, parser, kAwait);
    const std::size_t got = want - parser.get().body().size;
    request.body.append(chunk.data(), got);
    if (request.body.size() > kBodyLimit) {
      request.body.resize(kBodyLimit);
      request.body_state = BodyState::OverLimit;
      received.body_left = true;
      co_return;
    }
    if (ec && ec != bhttp::error::need_buffer) {
      request.body_state = BodyState::ReadError;
      request.body_error = ec.message();
      received.body_left = true;
      co_return;
    }
  }
}

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::optional<std::uint64_t> parse_length(std::string_view value) {
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

asio::awaitable<bool> Connection::send(Response& response, bool head_request, unsigned version,
                                       bool keep_alive) {
  bhttp::response<bhttp::empty_body> head;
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

  const bool body_allowed = status_has_body(response.status) && !head_request;
  if (!body_allowed) {
    // What a GET would have sent is announced, nothing is sent.
    if (!head_request) head.erase(bhttp::field::content_length);
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    auto [ec, ignored] = co_await bhttp::async_write_header(socket_, serializer, kAwait);
    co_return !ec;
  }
  if (auto* stream = std::get_if<StreamBody>(&response.body); stream != nullptr && *stream != nullptr) {
    co_return co_await send_stream(head, **stream);
  }
  bhttp::response<bhttp::string_body> whole(std::move(head));
  if (auto* text = std::get_if<std::string>(&response.body)) whole.body() = std::move(*text);
  whole.content_length(whole.body().size());
  auto [ec, ignored] = co_await bhttp::async_write(socket_, whole, kAwait);
  co_return !ec;
}

// Writes all of `buffers`, at once as far as the socket takes them, waiting
// for room only when it is full. `flags` go to every send.
template <class Buffers>
asio::awaitable<bool> Connection::write_now(const Buffers& buffers, int flags) {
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

// Pulls a piece only once the previous one is written. A failure midway
// closes the connection short of the announced length or without the last
// chunk, so the client sees a broken transfer, never a complete one.
asio::awaitable<bool> Connection::send_stream(bhttp::response<bhttp::empty_body>& head, BodyStream& stream) {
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
  if (!co_await write_now(asio::buffer(head_bytes), more)) co_return false;

  std::uint64_t remaining = length.value_or(0);
  const bool open_ended = stream.open_ended();
  bool watch_peer = true;
  // Pieces that are ready at once are written without leaving this loop.
  // Now and then it lets the strand's other work run; not often, since
  // leaving a strand hands it to another thread.
  constexpr unsigned kPiecesPerTurn = 256;
  for (unsigned pieces = 1;; ++pieces) {
    if (pieces % kPiecesPerTurn == 0) co_await asio::defer(socket_.get_executor(), asio::use_awaitable);
    Pull pull;
    if (open_ended) {
      auto waited = co_await next_open_ended(stream, watch_peer);
      if (const auto* end = std::get_if<WaitEnd>(&waited)) {
        if (*end == WaitEnd::PeerGone || length) co_return false;
        // The server stops: the body ends where it is, as a whole one.
        co_await write_now(bhttp::make_chunk_last(), 0);
        co_return false;
      }
      pull = std::move(std::get<Pull>(waited));
    } else {
      pull = co_await stream.next();
    }
    if (!pull) co_return false;
    if (!*pull) break;
    const std::string& piece = **pull;
    if (piece.empty()) continue;
    if (length) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining));
      if (!co_await write_now(asio::buffer(piece.data(), n), n < remaining ? more : 0)) co_return false;
      remaining -= n;
      if (n < piece.size()) co_return false;  // more than announced
    } else {
      const auto chunk = bhttp::make_chunk(asio::buffer(piece));
      if (!co_await write_now(chunk, 0)) co_return false;
    }
  }
  if (length) co_return remaining == 0;
  co_return co_await write_now(bhttp::make_chunk_last(), 0);
}

// The next piece of an open-ended body, or what came first: the shutdown
// reaching the connection, or the peer closing it. Bytes the peer sends
// meanwhile (a request pipelined behind the stream) wait for the stream's
// end, and the socket is not watched again for this body.
asio::awaitable<std::variant<Pull, Connection::WaitEnd>> Connection::next_open_ended(BodyStream& stream,
                                                                                     bool& watch_peer) {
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
bool Connection::peer_gone() {
  char byte = 0;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

asio::awaitable<void> Connection::send_plain_error(std::string_view status_line) {
  const std::string text =
      "HTTP/1.1 " + std::string(status_line) + "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  co_await asio::async_write(socket_, asio::buffer(text), kAwait);
}

asio::awaitable<void> Connection::linger() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer deadline(socket_.get_executor(), kLingerTime);
  deadline.async_wait([self = shared_from_this()](error_code timer_error) {
    if (!timer_error) {
      error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
  std::vector<char> scratch(kReadChunk);
  for (;;) {
    auto [read_error, n] = co_await socket_.async_read_some(asio::buffer(scratch), kAwait);
    if (read_error) break;
  }
  deadline.cancel();
}

// A new strand on the io_context behind `executor` when there is one: such a
// strand is small enough for any_io_executor to hold inline, so copies of it
// share no reference count of their own across threads.
asio::any_io_executor make_strand_for(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

// Failures that concern only the connection being accepted.
bool is_connection_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Router& router,
                                  const std::shared_ptr<ConnectionSet>& set) {
  for (;;) {
    const asio::any_io_executor strand = make_strand_for(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kAwait);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (is_connection_error(ec)) continue;
      core::log::error(kAcceptLogTarget, "accept error: " + ec.message());
      asio::steady_timer pause(acceptor.get_executor(), kAcceptErrorPause);
      if (auto [pause_error] = co_await pause.async_wait(kAwait); pause_error) co_return;
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), router, set);
    set->add(connection);
    asio::co_spawn(
        strand, [connection]() { return connection->run(); }, asio::detached);
  }
}

error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& address) {
  error_code ec;
  error_code ignored;
  acceptor.close(ignored);
  if (acceptor.open(address.protocol(), ec); ec) return ec;
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return ec;
  if (acceptor.bind(address, ec); ec) return ec;
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  return ec;
}

asio::awaitable<std::expected<void, std::error_code>> serve_on_strand(Router router, tcp::endpoint address,
                                                                      ShutdownSignal shutdown,
                                                                      std::string exposure) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  const std::string addr = endpoint_text(address);

  tcp::acceptor acceptor(executor);
  std::uint32_t retries = 0;
  for (;;) {
    const error_code ec = bind_listener(acceptor, address);
    if (!ec) break;
    if (ec == asio::error::address_in_use && retries < kBindRetries) {
      if (retries == 0) {
        core::log::warn(kServeLogTarget, "port in use, retrying bind (another instance?)", {{"addr", addr}});
      }
      ++retries;
      asio::steady_timer pause(executor, kBindRetryPause);
      if (auto [pause_error] = co_await pause.async_wait(kAwait); pause_error) {
        co_return std::unexpected(std::error_code(error_code(asio::error::operation_aborted)));
      }
      continue;
    }
    core::log::error(kServeLogTarget, "failed to bind listener: " + ec.message(), {{"addr", addr}});
    co_return std::unexpected(std::error_code(ec));
  }
  core::log::info(kServeLogTarget, "Quillet listener up", {{"addr", addr}, {"exposure", exposure}});

  auto connections = std::make_shared<ConnectionSet>();
  co_await (accept_loop(acceptor, router, connections) || shutdown.wait());
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  error_code ignored;
  acceptor.close(ignored);
  connections->drain();
  // A cancellation while draining stops the wait at once, as one before it.
  if (cancelled != asio::cancellation_type::none || !co_await connections->wait_drained()) {
    co_return std::unexpected(std::error_code(error_code(asio::error::operation_aborted)));
  }
  co_return std::expected<void, std::error_code>();
}

}  // namespace

asio::awaitable<std::expected<void, std::error_code>> serve_lan(Router router, tcp::endpoint address,
                                                                ShutdownSignal shutdown,
                                                                std::string exposure) {
  // The listener's own work runs on a strand, whatever executor calls it.
  const asio::any_io_executor strand = make_strand_for(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, serve_on_strand(std::move(router), address, std::move(shutdown), std::move(exposure)),
      asio::use_awaitable);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

bool is_loopback(const std::optional<tcp::endpoint>& peer) { return peer && is_loopback(peer->address()); }

}  // namespace quillet::server::http
