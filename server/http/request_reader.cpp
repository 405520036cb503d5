#include "server/http/request_reader.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/syntax.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::server::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;


using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The transfer codings of every Transfer-Encoding field, in order, must end
// in exactly one "chunked", and no Content-Length may stand beside them.
// Anything else leaves where the body ends to a guess: read as no body, the
// bytes after such a head would run as a request of their own.
bool sound_transfer_codings(const Headers& headers) {
  bool any = false;
  bool chunked_last = false;
  if (headers.contains("transfer-encoding") && headers.contains("content-length")) return false;
  for (const Header& field : headers) {
    if (!iequals_ascii(field.name, "transfer-encoding")) continue;
    any = true;
    std::string_view rest = field.value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view coding = trim_ows(rest.substr(0, comma));
      if (!coding.empty()) {
        if (chunked_last) return false;  // chunked applied before another coding, or twice
        chunked_last = iequals_ascii(coding, "chunked");
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return !any || chunked_last;
}

// HTTP/1.1 asks for exactly one Host field.
bool sound_host(const Headers& headers, unsigned version) {
  if (version < 11) return true;
  std::size_t hosts = 0;
  for (const Header& field : headers) hosts += iequals_ascii(field.name, "host") ? 1 : 0;
  return hosts == 1;
}

// How long a piece of a body of `bytes` may take to arrive: the grace
// period plus the time body_min_rate gives its bytes.
SocketDeadline::Clock::duration time_for(const ListenerLimits& limits, std::size_t bytes) {
  using namespace std::chrono;
  const double seconds = static_cast<double>(bytes) / std::max<std::uint32_t>(limits.body_min_rate, 1);
  return limits.body_rate_grace + duration_cast<SocketDeadline::Clock::duration>(duration<double>(seconds));
}

// Reads a body that the route takes whole, which must be whole within
// ListenerLimits::whole_body_timeout of its start: past it the request is
// flagged TimedOut (the router answers 408) and what came is dropped.
asio::awaitable<void> read_body(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                ReceivedRequest& received, const ListenerLimits& limits,
                                SocketDeadline& deadline) {
  Request& request = received.request;
  std::vector<char> chunk(limits.read_chunk);
  deadline.expire_after(limits.whole_body_timeout);
  while (!parser.is_done()) {
    // Never more than one byte past the cap: enough to know it was passed.
    const std::size_t room = kBodyLimit + 1 - request.body.size();
    const std::size_t want = std::min(chunk.size(), room);
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    auto [ec, ignored] = co_await bhttp::async_read(socket, buffer, parser, kAwait);
    if (deadline.passed()) {
      request.body.clear();
      request.body_state = BodyState::TimedOut;
      received.body_left = true;
      co_return;
    }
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

// A Content-Length over the cap: the body is refused without reading it.
bool announced_over_limit(const Parser& parser) {
  const auto length = parser.content_length();
  return length && *length > kBodyLimit;
}

}  // namespace

struct SocketBody::Parts {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  SocketDeadline& deadline;
  const ListenerLimits& limits;
  const std::atomic<bool>& stopping;
  std::unique_ptr<Parser> parser;
  // A body of announced length: how much of it is still to come. It is
  // read past the parser, straight into the handler's buffer. A chunked
  // body (none) goes through the parser, which takes its framing apart.
  std::optional<std::uint64_t> left;
};

namespace {

// Fills `into` with the next bytes of a body of announced length: those
// that came in behind the head first, then straight from the socket into
// `into`, one read per call however large `into` is (Beast's parser would
// read through the connection's buffer, in pieces of what that buffer
// holds, and copy each piece once more). A read is tried at once and waits
// for the socket only when there is nothing to read. Sets `got`; the error
// is why it stopped short.
asio::awaitable<error_code> fill_from_socket(SocketBody::Parts& parts, std::span<char> into, std::size_t& got) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *parts.left));
  got = asio::buffer_copy(asio::buffer(into.data(), want), parts.buffer.data());
  parts.buffer.consume(got);
  error_code ec;
  while (got < want) {
    got += parts.socket.read_some(asio::buffer(into.data() + got, want - got), ec);
    if (!ec) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) break;
    auto [wait_error] = co_await parts.socket.async_wait(tcp::socket::wait_read, kAwait);
    ec = wait_error;
    if (ec) break;
  }
  *parts.left -= got;
  // Beast's word for a body that ends before its announced length.
  if (ec == asio::error::eof) ec = bhttp::error::partial_message;
  co_return got == want ? error_code() : ec;
}

// Fills `into` with the next bytes of a chunked body, through the parser.
asio::awaitable<error_code> fill_through_parser(SocketBody::Parts& parts, std::span<char> into,
                                                std::size_t& got) {
  Parser& parser = *parts.parser;
  parser.get().body().data = into.data();
  parser.get().body().size = into.size();
  auto [ec, ignored] = co_await bhttp::async_read(parts.socket, parts.buffer, parser, kAwait);
  got = into.size() - parser.get().body().size;
  co_return ec == bhttp::error::need_buffer ? error_code() : ec;
}

}  // namespace

SocketBody::SocketBody(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SocketBody::~SocketBody() = default;

asio::awaitable<std::expected<std::size_t, std::string>> SocketBody::read(std::span<char> into) {
  if (detached_) co_return std::unexpected(std::string("the request is over"));
  if (fault_) co_return std::unexpected(*fault_);
  if (complete_ || into.empty()) co_return 0;
  const auto now = SocketDeadline::Clock::now();
  if (parts_->stopping && !stop_due_) stop_due_ = now + parts_->limits.stop_body_grace;
  if (stop_due_ && now >= *stop_due_) {
    fault_ = "the host is stopping";
    co_return std::unexpected(*fault_);
  }
  SocketDeadline& deadline = parts_->deadline;
  deadline.expire_after(time_for(parts_->limits, into.size()));
  if (stop_due_) deadline.expire_no_later_than(*stop_due_);
  std::size_t got = 0;
  error_code ec;
  if (parts_->left) {
    ec = co_await fill_from_socket(*parts_, into, got);
  } else {
    ec = co_await fill_through_parser(*parts_, into, got);
  }
  const bool late = deadline.passed();
  // The time until the next read is the handler's, not the client's.
  deadline.clear();
  if (late && parts_->stopping) {
    fault_ = "the host is stopping";
  } else if (late) {
    fault_ = "the client stopped sending";
  } else if (ec) {
    fault_ = ec.message();
  } else if (parts_->left ? *parts_->left == 0 : parts_->parser->is_done()) {
    complete_ = true;
  }
  // Bytes that came before a fault are delivered; the fault comes next.
  if (got == 0 && fault_) co_return std::unexpected(*fault_);
  co_return got;
}

asio::awaitable<std::expected<ReceivedRequest, ReadFailure>> read_request(
    tcp::socket& socket, beast::flat_buffer& buffer, std::optional<tcp::endpoint> peer,
    const ListenerLimits& limits, SocketDeadline& deadline, const DecideFromHead& decide_from_head,
    const std::atomic<bool>& stopping) {
  struct ClearAtEnd {
    SocketDeadline& deadline;
    ~ClearAtEnd() { deadline.clear(); }
  } clear_at_end{deadline};

  auto parser_owner = std::make_unique<Parser>();
  Parser& parser = *parser_owner;
  parser.header_limit(limits.header_limit);
  parser.body_limit(boost::none);  // the cap is applied while reading, below
  auto [ec, ignored] = co_await bhttp::async_read_header(socket, buffer, parser, kAwait);
  if (deadline.passed()) co_return std::unexpected(ReadFailure::TimedOut);
  if (ec) {
    if (ec == bhttp::error::header_limit) co_return std::unexpected(ReadFailure::TooLarge);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_return std::unexpected(ReadFailure::Malformed);
    }
    co_return std::unexpected(ReadFailure::Closed);
  }
  auto& head = parser.get();
  ReceivedRequest received;
  Request& request = received.request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version();
  request.peer = std::move(peer);
  for (const auto& field : head)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (!sound_transfer_codings(request.headers) || !sound_host(request.headers, request.version)) {
    co_return std::unexpected(ReadFailure::Malformed);
  }

  if (!parser.is_done()) {
    HeadDecision decision;
    if (decide_from_head) decision = decide_from_head(request);
    if (decision.answer) {
      received.answer = std::move(decision.answer);
      received.body_left = true;
      co_return received;
    }
    if (!decision.stream_body && announced_over_limit(parser)) {
      request.body_state = BodyState::OverLimit;
      received.body_left = true;
      co_return received;
    }
    const auto expect = head[bhttp::field::expect];
    if (head.version() >= 11 && beast::iequals(expect, "100-continue")) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(kContinue), kAwait);
      if (deadline.passed()) co_return std::unexpected(ReadFailure::TimedOut);
      if (write_error) co_return std::unexpected(ReadFailure::Closed);
    }
    if (decision.stream_body) {
      std::optional<std::uint64_t> left;
      if (const auto length = parser.content_length(); length && !parser.chunked()) left = *length;
      // A chunked body is read by the parser through this buffer: in pieces
      // as large as the buffer's room, not the few hundred bytes a head
      // left it.
      if (!left) buffer.reserve(limits.read_chunk);
      // The body's reads try the socket at once; they must not block.
      error_code blocking_error;
      socket.non_blocking(true, blocking_error);
      received.streamed = std::make_shared<SocketBody>(std::unique_ptr<SocketBody::Parts>(new SocketBody::Parts{
          socket, buffer, deadline, limits, stopping, std::move(parser_owner), left}));
      request.streamed_body = received.streamed;
      received.keep_alive = head.keep_alive();
      co_return received;
    }
    co_await read_body(socket, buffer, parser, received, limits, deadline);
  }
  received.keep_alive = head.keep_alive() && !received.body_left && request.body_state == BodyState::Complete;
  co_return received;
}

}  // namespace quillet::server::http
