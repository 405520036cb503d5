#include "relay/public_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "relay/endpoint_text.hpp"
#include "relay/exchange.hpp"
#include "relay/log_redaction.hpp"
#include "relay/pairing_routes.hpp"
#include "relay/request_framing.hpp"
#include "relay/response_writing.hpp"
#include "relay/socket_progress.hpp"
#include "relay/texts.hpp"
#include "relay/trusted_proxies.hpp"
#include "relay/tunnel.hpp"
#include "relay/tunnel_admission.hpp"
#include "relay/tunnel_heads.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::relay {

namespace {

namespace bhttp = beast::http;
using server::relay::FrameKind;
using server::kAwait;
constexpr std::size_t kReadChunk = 16 * 1024;
// A read buffer that a large head grew is given back when idle past this.
constexpr std::size_t kKeptBuffer = 16 * 1024;
// What a closing connection still waits for: the client's end of a TLS
// session, and the rest of a request body the relay did not read.
constexpr std::chrono::milliseconds kClientCloseWait{500};
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::string_view kPublicPrefix = "/h/";

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
}

// "/h/{slug}{rest}": the slug, and the path the host sees ("/" when the
// rest is empty or only a query).
struct PublicTarget {
  std::string_view slug;
  std::string path;
};

PublicTarget split_public_target(std::string_view target) {
  std::string_view rest = target.substr(kPublicPrefix.size());
  const auto end = rest.find_first_of("/?");
  const std::string_view slug = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const bool root = rest.empty() || rest.front() == '?';
  return PublicTarget{slug, fmt::format("{}{}", root ? "/" : "", rest)};
}

bool expects_continue(const bhttp::fields& fields) {
  const std::string_view expect = fields[bhttp::field::expect];
  return expect.size() == 12 && std::equal(expect.begin(), expect.end(), "100-continue", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

}  // namespace

// One request on its way through a tunnel. Whatever way the request ends,
// the tunnel forgets its id and the exchange is let go, so a reader that
// waited for this client goes on.
template <class Stream>
struct PublicSession<Stream>::Relayed {
  Relayed(std::shared_ptr<Tunnel> tunnel_in, Tunnel::Opened opened)
      : tunnel(std::move(tunnel_in)), id(opened.id), exchange(std::move(opened.exchange)) {}
  Relayed(const Relayed&) = delete;
  Relayed& operator=(const Relayed&) = delete;
  ~Relayed() {
    exchange->abandon();
    tunnel->forget(id);
  }

  std::shared_ptr<Tunnel> tunnel;
  std::uint32_t id;
  std::shared_ptr<Exchange> exchange;
  std::string method;
  std::string target;  // as the client sent it; logged through loggable_target
  bool head_request = false;
  unsigned version = 11;
  bool keep_alive = false;
  // The host answered (or the tunnel ended) before the body did: the rest
  // of the body is not relayed, no REQUEST_END is sent, and the connection
  // closes after the answer.
  bool body_cut = false;
};

template <class Stream>
PublicSession<Stream>::PublicSession(Stream stream, std::shared_ptr<ServiceContext> context,
                                     asio::ip::tcp::endpoint peer)
    : stream_(std::move(stream)),
      executor_(stream_.get_executor()),
      context_(std::move(context)),
      peer_(peer),
      peer_text_(endpoint_text(peer)) {}

template <class Stream>
void PublicSession<Stream>::close_when_idle() {
  closing_ = true;
  asio::post(executor_, [self = this->shared_from_this()] {
    if (self->idle_ && !self->handed_off_) self->tcp().cancel();
  });
}

template <class Stream>
void PublicSession<Stream>::close_now() {
  closing_ = true;
  asio::post(executor_, [self = this->shared_from_this()] {
    if (!self->handed_off_) self->tcp().close();
  });
}

template <class Stream>
asio::awaitable<void> PublicSession<Stream>::run() {
  Next next = Next::Close;
  try {
    bool ready = true;
    if constexpr (kIsTls<Stream>) {
      tcp().expires_after(context_->limits.head_timeout);
      auto [error] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kAwait);
      ready = !error;
    }
    next = ready ? Next::Serve : Next::Close;
    for (bool first = true; next == Next::Serve; first = false) next = co_await serve_one(first);
  } catch (const std::exception& error) {
    core::log::error(texts::kLogPublic, error.what(), {{"peer", peer_text_}});
    next = Next::Reset;
  }
  if (next != Next::HandedOff) {
    co_await finish(next);
    context_->connections.remove(this);
  }
}

template <class Stream>
asio::awaitable<typename PublicSession<Stream>::Next> PublicSession<Stream>::serve_one(bool first) {
  const Limits& limits = context_->limits;
  if (!first && buffer_.size() == 0) {
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    idle_ = true;
    if (closing_) co_return Next::Close;
    tcp().expires_after(limits.idle_timeout);
    auto [error, bytes] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kAwait);
    idle_ = false;
    if (error) co_return Next::Close;
    buffer_.commit(bytes);
  }

  tcp().expires_after(limits.head_timeout);
  HeadParser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes, UINT32_MAX)));
  parser.body_limit(limits.max_body_bytes);
  auto [error, bytes] = co_await bhttp::async_read_header(stream_, buffer_, parser, kAwait);
  if (error) {
    if (error == bhttp::error::header_limit) co_return co_await answer(error_answer(431, texts::kHeadTooLarge, false), false, true);
    if (error == bhttp::error::body_limit) co_return co_await answer(error_answer(413, texts::kBodyTooLarge, false), false, true);
    // A client that went away, or one too slow to send its head (the
    // time-out has closed the connection): nothing to answer.
    if (error == beast::error::timeout || error == bhttp::error::end_of_stream || error == asio::error::eof ||
        error == asio::error::connection_reset || error == asio::error::operation_aborted) {
      co_return Next::Close;
    }
    co_return co_await answer(error_answer(400, texts::kBadRequest, false), false, true);
  }
  tcp().expires_never();

  const auto& request = parser.get();
  if (!sound_framing(request.base(), request.version())) {
    // Where the body ends is unknown: nothing more is read as a request.
    co_return co_await answer(error_answer(400, texts::kBadRequest, false), false, true);
  }
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool keep_alive = request.keep_alive() && request.version() >= 11 && !closing_ && !context_->draining;

  if (path == context_->tunnel_path) co_return co_await serve_tunnel_upgrade(parser, keep_alive);
  if (path.starts_with(kPublicPrefix)) co_return co_await relay(parser, keep_alive);
  if (is_pairing_path(path)) co_return co_await serve_pairing(parser, keep_alive);
  core::log::debug(texts::kLogPublic, texts::kRequest,
                   {{"method", std::string(request.method_string())},
                    {"target", loggable_target(target)},
                    {"status", "404"},
                    {"peer", peer_text_}});
  co_return co_await answer(error_answer(404, texts::kNotFound, keep_alive && parser.is_done()), keep_alive,
                            !parser.is_done());
}

template <class Stream>
asio::awaitable<typename PublicSession<Stream>::Next> PublicSession<Stream>::serve_tunnel_upgrade(
    HeadParser& parser, bool keep_alive) {
  if (!beast::websocket::is_upgrade(parser.get())) {
    const std::vector<std::pair<std::string, std::string>> upgrade{{"upgrade", "websocket"}};
    std::string refusal = error_answer(426, texts::kUpgradeRequired, keep_alive && parser.is_done(), upgrade);
    co_return co_await answer(std::move(refusal), keep_alive, !parser.is_done());
  }
  TunnelRegistry::Refusal refusal = TunnelRegistry::Refusal::Full;
  const std::string party = party_text(client_ip(parser));
  auto reservation = context_->tunnels.reserve(party, &refusal);
  if (!reservation || context_->closing_tunnels) {
    const bool address_full = reservation == std::nullopt && refusal == TunnelRegistry::Refusal::AddressFull;
    core::log::warn(texts::kLogTunnel, texts::kTunnelRefused,
                    {{"peer", peer_text_},
                     {"reason", std::string(address_full ? texts::kReasonAddressFull : texts::kReasonFull)}});
    co_return co_await answer(
        error_answer(address_full ? 429 : 503, address_full ? texts::kTooManyTunnelsFromAddress : texts::kTooManyTunnels,
                     false),
        false);
  }
  // The tunnel runs on in a coroutine of its own, on this strand, so that
  // nothing of this session stays in memory for the tunnel's life.
  context_->connections.remove(this);
  handed_off_ = true;
  // Whatever the host sent behind its request and came in the same reads
  // (its REGISTER, when it did not wait for the 101) is the tunnel's.
  const auto behind = buffer_.cdata();
  std::string already_read(static_cast<const char*>(behind.data()), behind.size());
  auto socket = std::make_unique<TunnelSocket>(std::move(stream_));
  asio::co_spawn(executor_,
                 serve_tunnel(std::move(socket), parser.release(), std::move(already_read), std::move(*reservation),
                              context_, peer_text_),
                 asio::detached);
  co_return Next::HandedOff;
}

template <class Stream>
asio::ip::address PublicSession<Stream>::client_ip(const HeadParser& parser) const {
  const std::string& header = context_->options.client_ip_header;
  // Only a proxy the operator named is believed: from anyone else the
  // header is the client's own say-so.
  const TrustedProxies& proxies = context_->options.client_ip_proxies;
  if (header.empty() || !proxies.contains(peer_.address())) return peer_.address();
  // Every field of the header, in order: a proxy may add one of its own
  // rather than append to the client's.
  std::vector<std::string_view> fields;
  const auto [first, last] = parser.get().equal_range(header);
  for (auto field = first; field != last; ++field) fields.push_back(field->value());
  // Hosts and the relay's shares count by it: an address, or the peer's.
  return proxies.client_in(fields).value_or(peer_.address());
}

template <class Stream>
asio::awaitable<typename PublicSession<Stream>::Next> PublicSession<Stream>::serve_pairing(HeadParser& parser,
                                                                                          bool keep_alive) {
  const std::string method(parser.get().method_string());
  const std::string target(parser.get().target());
  const std::string client = party_text(client_ip(parser));
  std::string body;
  bool body_left = !parser.is_done();
  if (pairing_reads_body(method, target.substr(0, target.find('?'))) && body_left) {
    if (expects_continue(parser.get())) {
      const bool continued = co_await write_text(kContinue);
      if (!continued) co_return Next::Close;
    }
    // A length past the bound is refused before anything is read; a
    // chunked body is held to the bound as it arrives.
    if (parser.content_length().value_or(0) > context_->limits.max_claim_bytes) {
      co_return co_await answer(error_answer(413, texts::kClaimTooLarge, false), false, true);
    }
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser));
    body_parser.body_limit(context_->limits.max_claim_bytes);
    tcp().expires_after(context_->limits.no_progress_timeout);
    auto [error, bytes] = co_await bhttp::async_read(stream_, buffer_, body_parser, kAwait);
    tcp().expires_never();
    if (error == bhttp::error::body_limit) {
      co_return co_await answer(error_answer(413, texts::kClaimTooLarge, false), false, true);
    }
    if (error) co_return Next::Close;
    body = std::move(body_parser.get().body());
    body_left = false;
  }
  auto answered = answer_pairing(context_->pairing, method, target, body, client);
  core::log::debug(texts::kLogPublic, texts::kRequest,
                   {{"method", method},
                    {"target", loggable_target(target)},
                    {"status", std::to_string(answered.status)},
                    {"peer", peer_text_}});
  const bool keep = keep_alive && !body_left;
  co_return co_await answer(json_answer(answered.status, answered.json, keep, answered.headers), keep, body_left);
}

template <class Stream>
asio::awaitable<typename PublicSession<Stream>::Next> PublicSession<Stream>::relay(HeadParser& parser,
                                                                                  bool keep_alive) {
  const auto& request = parser.get();
  const std::string_view target = request.target();
  const bool body_left = !parser.is_done();
  const bool keep = keep_alive && !body_left;
  const PublicTarget split = split_public_target(target);
  if (!is_visible_ascii(target)) {
    co_return co_await answer(error_answer(400, texts::kBadTarget, keep), keep, body_left);
  }
  auto tunnel = context_->tunnels.find(split.slug);
  if (!tunnel) {
    core::log::debug(texts::kLogPublic, texts::kRequest,
                     {{"method", std::string(request.method_string())},
                      {"target", loggable_target(target)},
                      {"status", "404"},
                      {"peer", peer_text_}});
    co_return co_await answer(error_answer(404, texts::kNoSuchHost, keep), keep, body_left);
  }
  const asio::ip::address client = client_ip(parser);
  auto opened = tunnel->open(executor_, party_text(client));
  if (!opened) {
    switch (opened.error()) {
      case Tunnel::OpenError::Busy:
        co_return co_await answer(error_answer(503, texts::kHostBusy, keep), keep, body_left);
      case Tunnel::OpenError::AddressBusy:
        co_return co_await answer(error_answer(429, texts::kAddressBusy, keep), keep, body_left);
      case Tunnel::OpenError::Closed:
        break;
    }
    co_return co_await answer(error_answer(502, texts::kHostGone, keep), keep, body_left);
  }

  // The place this request took: the host forgets the request that held it
  // before it hears of this one.
  if (opened->displaced && !co_await tunnel->send(FrameKind::Abort, *opened->displaced)) {
    co_return co_await answer(error_answer(502, texts::kHostGone, keep), keep, body_left);
  }
  Relayed relayed(tunnel, std::move(*opened));
  relayed.method = std::string(request.method_string());
  relayed.target = target;
  relayed.head_request = request.method() == bhttp::verb::head;
  relayed.version = request.version();
  relayed.keep_alive = keep_alive;
  const std::uint32_t id = relayed.id;

  std::string head = request_head_payload(relayed.method, split.path, request.base(), address_text(client));
  if (head.size() + server::relay::kFrameHeaderSize > server::relay::kWireFrameLimit) {
    // Only with --max-head-bytes near the frame bound: no host would take it.
    co_return co_await answer(error_answer(431, texts::kHeadTooLarge, false), false, body_left);
  }
  const bool head_sent = co_await tunnel->send(FrameKind::RequestHead, id, std::move(head));
  if (!head_sent) co_return co_await answer(error_answer(502, texts::kHostGone, keep), keep, body_left);
  if (body_left) {
    if (const auto after_body = co_await relay_body(parser, relayed)) co_return *after_body;
  }
  if (!relayed.body_cut) {
    const bool ended = co_await tunnel->send(FrameKind::RequestEnd, id);
    if (!ended) co_return co_await answer(error_answer(502, texts::kHostGone, keep_alive), keep_alive);
  }
  co_return co_await deliver(relayed);
}

// The request body, in REQUEST_BODY frames as it arrives. Nothing when the
// answer is to be delivered next: the body went whole, or the host answered
// first (relayed.body_cut); anything else is how the connection ends.
template <class Stream>
asio::awaitable<std::optional<typename PublicSession<Stream>::Next>> PublicSession<Stream>::relay_body(
    HeadParser& parser, Relayed& relayed) {
  const Limits& limits = context_->limits;
  if (expects_continue(parser.get())) {
    const bool continued = co_await write_text(kContinue);
    if (!continued) co_return Next::Close;
  }
  // From here the host's answer (a refusal from the head alone, say), an
  // ABORT, the tunnel's end or a newcomer's need for the place stop the
  // body at once: the read under way is cancelled, on this strand.
  relayed.exchange->body_begins([weak = this->weak_from_this(), executor = executor_] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock(); self && self->reading_body_) {
        error_code ignored;
        self->tcp().socket().cancel(ignored);
      }
    });
  });
  reading_body_ = true;
  bhttp::request_parser<bhttp::buffer_body> body_parser(std::move(parser));
  std::string piece(limits.body_frame_bytes, '\0');
  error_code error;
  while (!body_parser.is_done() && !relayed.exchange->body_interrupted()) {
    auto& body = body_parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    tcp().expires_after(limits.no_progress_timeout);
    auto [read_error, bytes] = co_await bhttp::async_read_some(stream_, buffer_, body_parser, kAwait);
    error = read_error == bhttp::error::need_buffer ? error_code() : read_error;
    if (relayed.exchange->body_interrupted()) break;  // what came with it is not relayed
    const std::size_t got = piece.size() - body.size;
    if (got > 0) {
      relayed.exchange->body_moved(got);
      const bool sent = co_await relayed.tunnel->send(FrameKind::RequestBody, relayed.id, piece.substr(0, got));
      if (!sent) error = asio::error::broken_pipe;
    }
    if (error) break;
  }
  reading_body_ = false;
  tcp().expires_never();
  const auto log_abort = [&](std::string_view reason) {
    core::log::info(texts::kLogPublic, texts::kRequestAborted,
                    {{"target", loggable_target(relayed.target)}, {"reason", std::string(reason)}, {"peer", peer_text_}});
  };
  switch (relayed.exchange->body_ends()) {
    case Exchange::BodyStop::GaveWay:
      // Its place went to a newcomer, which tells the host; the client is
      // told to come back.
      log_abort(texts::kReasonGaveWay);
      co_return co_await answer(error_answer(503, texts::kHostBusy, false), false, true);
    case Exchange::BodyStop::Answered:
      if (body_parser.is_done() && !error) break;  // it went whole all the same
      // The host needs no more of it; the client gets the answer, then the
      // connection closes, since the rest of the body is not read.
      relayed.body_cut = true;
      relayed.keep_alive = false;
      co_return std::nullopt;
    case Exchange::BodyStop::None:
      break;
  }
  if (!error) co_return std::nullopt;
  if (error == asio::error::broken_pipe) co_return co_await answer(error_answer(502, texts::kHostGone, false), false, true);
  co_await relayed.tunnel->send(FrameKind::Abort, relayed.id);
  const bool too_large = error == bhttp::error::body_limit;
  log_abort(too_large                          ? texts::kReasonBodyLimit
            : error == beast::error::timeout ? texts::kReasonNoProgress
                                              : texts::kReasonClientGone);
  if (too_large) co_return co_await answer(error_answer(413, texts::kBodyTooLarge, false), false, true);
  co_return Next::Close;
}

// The host's answer, as it arrives, to the client.
template <class Stream>
asio::awaitable<typename PublicSession<Stream>::Next> PublicSession<Stream>::deliver(Relayed& relayed) {
  std::optional<ResponsePlan> plan;
  std::uint64_t sent = 0;
  const auto aborted = [&](std::string_view reason) {
    core::log::info(texts::kLogPublic, texts::kRequestAborted,
                    {{"target", loggable_target(relayed.target)}, {"reason", std::string(reason)}, {"peer", peer_text_}});
  };
  for (;;) {
    ResponseBatch batch = co_await relayed.exchange->take();
    using End = ResponseBatch::End;
    std::vector<asio::const_buffer> out;
    if (!plan) {
      if (!batch.head) {
        // Ended before any answer: nothing reached the client yet.
        const bool host_aborted = batch.end == End::HostAborted;
        aborted(host_aborted ? texts::kReasonHostAborted : texts::kReasonHostGone);
        co_return co_await answer(
            error_answer(502, host_aborted ? texts::kHostRefused : texts::kHostGone, relayed.keep_alive),
            relayed.keep_alive, relayed.body_cut);
      }
      plan = plan_response(*batch.head, relayed.head_request, relayed.version, relayed.keep_alive);
      out.push_back(asio::buffer(plan->head));
      // Every relayed answer is traced at debug level: its fields are only
      // made when that level is on.
      if (core::log::enabled(core::log::Level::Debug, texts::kLogPublic)) {
        core::log::debug(texts::kLogPublic, texts::kRequest,
                         {{"method", relayed.method},
                          {"target", loggable_target(relayed.target)},
                          {"status", std::to_string(batch.head->status)},
                          {"slug", relayed.tunnel->slug()},
                          {"peer", peer_text_}});
      }
    }
    if (batch.end == End::HostAborted || batch.end == End::TunnelClosed) {
      aborted(batch.end == End::HostAborted ? texts::kReasonHostAborted : texts::kReasonHostGone);
      co_return Next::Reset;
    }
    std::string chunk_line;
    if (plan->framing != Framing::None && batch.bytes > 0) {
      if (plan->framing == Framing::Length && sent + batch.bytes > plan->length) {
        aborted(texts::kReasonBadLength);
        co_return Next::Reset;
      }
      if (plan->framing == Framing::Chunked) {
        chunk_line = chunk_size_line(batch.bytes);
        out.push_back(asio::buffer(chunk_line));
      }
      for (const std::string& piece : batch.pieces) out.push_back(asio::buffer(piece));
      if (plan->framing == Framing::Chunked) out.push_back(asio::buffer(kChunkEnd));
      sent += batch.bytes;
    }
    const bool complete = batch.end == End::Complete;
    if (complete) {
      if (plan->framing == Framing::Length && sent != plan->length) {
        aborted(texts::kReasonBadLength);
        co_return Next::Reset;
      }
      if (plan->framing == Framing::Chunked) out.push_back(asio::buffer(kLastChunk));
    }
    bool written = true;
    if (!out.empty()) written = co_await write(out);
    if (!written) {
      aborted(write_error_ == beast::error::timeout ? texts::kReasonNoProgress : texts::kReasonClientGone);
      // Let a reader that waits for this client go on before queueing.
      relayed.exchange->abandon();
      if (!complete || relayed.body_cut) co_await relayed.tunnel->send(FrameKind::Abort, relayed.id);
      co_return Next::Reset;
    }
    if (complete && relayed.body_cut) {
      // The request never ended: the host drops what it still holds of it
      // (after its whole answer, which an earlier ABORT would have cut).
      co_await relayed.tunnel->send(FrameKind::Abort, relayed.id);
      co_return Next::Linger;
    }
    if (complete) co_return plan->keep_alive ? Next::Serve : Next::Close;
  }
}

template <class Stream>
asio::awaitable<typename PublicSession<Stream>::Next> PublicSession<Stream>::answer(std::string text,
                                                                                   bool keep_alive,
                                                                                   bool body_left) {
  const bool written = co_await write_text(text);
  if (!written) co_return Next::Close;
  if (body_left) co_return Next::Linger;
  co_return keep_alive ? Next::Serve : Next::Close;
}

template <class Stream>
asio::awaitable<bool> PublicSession<Stream>::write(const std::vector<asio::const_buffer>& buffers) {
  using namespace asio::experimental::awaitable_operators;
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
  tcp().expires_never();
  if constexpr (!kIsTls<Stream>) {
    // What the socket takes at once needs no watch: most answers fit in its
    // buffer, and a timer per write costs more than the write.
    error_code error;
    auto& socket = tcp().socket();
    if (!socket.non_blocking()) socket.non_blocking(true, error);  // once per connection
    const std::size_t written = error ? 0 : socket.write_some(rest, error);
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
      write_error_ = error;
      co_return false;
    }
    rest.consume(written);
  }
  progress_at_ = std::chrono::steady_clock::now();
  while (beast::buffer_bytes(rest) > 0) {
    auto done = co_await (stream_.async_write_some(rest, kAwait) || watch_progress());
    if (done.index() == 1) {
      write_error_ = beast::error::timeout;
      co_return false;
    }
    auto [error, bytes] = std::get<0>(done);
    if (error) {
      write_error_ = error;
      co_return false;
    }
    rest.consume(bytes);
    progress_at_ = std::chrono::steady_clock::now();
  }
  co_return true;
}

// Ends (and cancels the write under way) once the client has taken nothing
// for the no-progress time: progress is what its TCP peer acknowledged,
// looked at several times per window, so that a client that reads slowly
// but steadily is never cut however long one write waits.
template <class Stream>
asio::awaitable<void> PublicSession<Stream>::watch_progress() {
  const auto window = context_->limits.no_progress_timeout;
  const auto look = std::max<std::chrono::steady_clock::duration>(window / 8, std::chrono::milliseconds(10));
  const int fd = tcp().socket().native_handle();
  std::optional<std::uint64_t> taken = bytes_acknowledged(fd);
  asio::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(look);
    auto [error] = co_await timer.async_wait(kAwait);
    if (error) co_return;  // the write ended first
    const auto now = std::chrono::steady_clock::now();
    if (const auto acknowledged = bytes_acknowledged(fd); acknowledged && acknowledged != taken) {
      taken = acknowledged;
      progress_at_ = now;
    }
    if (now - progress_at_ >= window) {
      error_code ignored;
      tcp().socket().cancel(ignored);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<bool> PublicSession<Stream>::write_text(std::string_view text) {
  const std::vector<asio::const_buffer> buffers(1, asio::buffer(text));
  co_return co_await write(buffers);
}

template <class Stream>
asio::awaitable<void> PublicSession<Stream>::finish(Next next) {
  error_code ignored;
  auto& socket = tcp().socket();
  if (!socket.is_open()) co_return;
  if (next == Next::Reset) {
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    tcp().close();
    co_return;
  }
  if constexpr (kIsTls<Stream>) {
    tcp().expires_after(kClientCloseWait);
    co_await stream_.async_shutdown(kAwait);
  } else {
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    if (next == Next::Linger) {
      // Reads what the client still sends until it closes, so that it
      // reads the answer before the connection goes.
      tcp().expires_after(kLingerTime);
      for (;;) {
        auto [error, bytes] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kAwait);
        if (error) break;
      }
    }
  }
  tcp().close();
}

template class PublicSession<PlainStream>;
template class PublicSession<TlsStream>;

}  // namespace quillet::relay
