#include "server/relay/registration.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <tuple>

#include "server/relay/key_proof.hpp"
#include "server/relay/relay_address.hpp"
#include "server/relay/texts.hpp"
#include "server/runtime/asio.hpp"
#include "server/runtime/one_shot.hpp"

namespace quillet::server::relay {

namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {


using Failure = std::unexpected<ConnectFailure>;

Failure failed(std::string_view prefix, std::string detail) {
  return Failure(ConnectFailure{std::string(prefix) + detail, false});
}

Failure timed_out() { return Failure(ConnectFailure{std::string(texts::kTimedOut), true}); }

// The relay's reason for closing, when it gave one, follows the text: it
// is what tells the user what to do (a relay with no room says to try
// again later). Control characters become spaces.
std::string closed_before_registering(std::string_view reason) {
  std::string text(texts::kClosedBeforeRegistering);
  if (reason.empty()) return text;
  text += ": ";
  for (const char c : reason) text += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  return text;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Where the tunnel URL points.
struct Endpoint {
  bool tls = false;
  bool scheme_supported = true;
  std::string host;       // without brackets
  std::string authority;  // host and port as written, for the Host header
  std::uint16_t port = 0;
  bool port_given = false;
  std::string target;  // path and query
};

std::expected<Endpoint, std::string> parse_endpoint(const std::string& url_text) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return std::unexpected(std::string(texts::kUrlUnparsable));
  const boost::urls::url_view url = *parsed;
  Endpoint endpoint;
  const std::string scheme = url.scheme();
  endpoint.tls = scheme == "wss";
  endpoint.scheme_supported = scheme == "ws" || scheme == "wss";
  if (!url.has_authority()) return std::unexpected(std::string(texts::kUrlNoHost));
  if (url.encoded_host().empty()) return std::unexpected(std::string(texts::kUrlEmptyHost));
  switch (url.host_type()) {
    case boost::urls::host_type::ipv6:
      endpoint.host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::none:
      return std::unexpected(std::string(texts::kUrlNoHost));
    default:
      endpoint.host = url.host();
  }
  if (endpoint.host.empty()) return std::unexpected(std::string(texts::kUrlEmptyHost));
  endpoint.authority = url.encoded_host_and_port();
  endpoint.port_given = url.has_port();
  endpoint.port = endpoint.port_given ? url.port_number() : (endpoint.tls ? 443 : 80);
  if (endpoint.port_given && url.port_number() == 0 && url.port() != "0") {
    return std::unexpected(std::string(texts::kUrlUnparsable));  // a port beyond 65535
  }
  endpoint.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) {
    endpoint.target += '?';
    endpoint.target += url.encoded_query();
  }
  if (!endpoint.scheme_supported && !endpoint.port_given) return std::unexpected(std::string(texts::kUrlScheme));
  return endpoint;
}

// The host's addresses in the resolver's order, or nothing when the deadline
// passes first. The lookup itself cannot be interrupted; it finishes on its
// own and its answer is dropped.
asio::awaitable<std::optional<std::pair<error_code, tcp::resolver::results_type>>> resolve(
    const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  struct Lookup {
    runtime::OneShot done;
    error_code error;
    tcp::resolver::results_type results;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>();
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto run = [](std::shared_ptr<tcp::resolver> resolver, std::shared_ptr<Lookup> lookup, std::string host,
                std::string port) -> asio::awaitable<void> {
    auto [ec, results] = co_await resolver->async_resolve(host, port, tcp::resolver::numeric_service, kAwait);
    lookup->error = ec;
    lookup->results = std::move(results);
    lookup->done.fire();
  };
  asio::co_spawn(executor, run(resolver, lookup, endpoint.host, std::to_string(endpoint.port)), asio::detached);
  asio::steady_timer timer(executor, deadline);
  auto first = co_await (lookup->done.wait() || timer.async_wait(kAwait));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::pair{lookup->error, lookup->results};
}

// Certificates are checked against the system's store (which SSL_CERT_FILE
// and SSL_CERT_DIR replace) and against the host name or IP address of the
// URL; the name goes out as SNI, an address does not.
std::expected<std::unique_ptr<RelaySocket>, std::string> tls_socket(const asio::any_io_executor& executor,
                                                                     const std::string& host) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(client_error_text(ec));
  context->set_verify_mode(asio::ssl::verify_peer);
  auto socket = RelaySocket::tls(executor, std::move(context));
  SSL* ssl = socket->tls_stream()->native_handle();
  bool ok = true;
  if (is_ip_literal(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return std::unexpected(std::string(texts::kTlsError) + "cannot check the certificate of " + host);
  return socket;
}

}  // namespace

std::string status_with_reason(unsigned status) {
  const auto known = bhttp::int_to_status(status);
  const std::string code = std::to_string(status);
  if (known == bhttp::status::unknown) return code + " " + std::string(texts::kUnknownStatusReason);
  return code + " " + std::string(bhttp::obsolete_reason(known));
}

std::string client_error_text(const error_code& error, RelaySocket* socket) {
  if (error == websocket::error::closed) return std::string(texts::kClosedNormally);
  const auto& category = error.category();
  if (category == websocket::make_error_code(websocket::error::closed).category()) {
    if (error == websocket::error::message_too_big || error == websocket::error::buffer_overflow) {
      return std::string(texts::kSpaceLimit) + error.message();
    }
    return std::string(texts::kProtocolError) + error.message();
  }
  if (category == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return std::string(texts::kHttpFormatError) + error.message();
  }
  if (category == asio::error::get_ssl_category() || category == asio::ssl::error::get_stream_category()) {
    std::string detail = error.message();
    if (socket != nullptr && socket->tls_stream() != nullptr) {
      const long verified = SSL_get_verify_result(socket->tls_stream()->native_handle());
      if (verified != X509_V_OK) detail += std::string(": ") + X509_verify_cert_error_string(verified);
    }
    return std::string(texts::kTlsError) + detail;
  }
  return std::string(texts::kIoError) + error.message();
}

asio::awaitable<std::expected<RegisteredTunnel, ConnectFailure>> relay_connect(
    std::string relay_address, std::string host_name, std::string slug,
    std::chrono::steady_clock::time_point deadline, std::optional<HostSecret> host_secret) {
  const std::string url = tunnel_url(relay_address);
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return failed(texts::kConnectFailed, std::string(texts::kUrlError) + endpoint.error());

  auto resolved = co_await resolve(*endpoint, deadline);
  if (!resolved) co_return timed_out();
  auto [resolve_error, addresses] = std::move(*resolved);
  if (resolve_error) co_return failed(texts::kConnectFailed, client_error_text(resolve_error));
  if (addresses.empty()) co_return failed(texts::kConnectFailed, std::string(texts::kIoError) + std::string(texts::kNoAddress));

  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<RelaySocket> socket;
  if (endpoint->tls && endpoint->scheme_supported) {
    auto made = tls_socket(executor, endpoint->host);
    if (!made) co_return failed(texts::kConnectFailed, made.error());
    socket = std::move(*made);
  } else {
    socket = RelaySocket::plain(executor);
  }
  socket->configure();
  // Every read and write of the tunnel's TCP connection fails with a
  // time-out once the deadline has passed.
  socket->tcp().expires_at(deadline);

  auto [connect_error, connected] = co_await socket->tcp().async_connect(addresses, kAwait);
  (void)connected;
  if (connect_error == beast::error::timeout) co_return timed_out();
  if (connect_error) co_return failed(texts::kConnectFailed, client_error_text(connect_error));
  // The writer gathers whatever is queued into one write and flushes when
  // the queue is empty, so the kernel must not hold a small write back
  // until the relay acknowledges the one before (Nagle's algorithm).
  error_code no_delay_error;
  socket->tcp().socket().set_option(tcp::no_delay(true), no_delay_error);
  // A scheme other than ws and wss is refused at parsing, unless the URL
  // names a port: then only here, once the port has answered.
  if (!endpoint->scheme_supported) {
    co_return failed(texts::kConnectFailed, std::string(texts::kUrlError) + std::string(texts::kUrlScheme));
  }

  if (auto* tls = socket->tls_stream()) {
    auto [tls_error] = co_await tls->async_handshake(asio::ssl::stream_base::client, kAwait);
    if (tls_error == beast::error::timeout) co_return timed_out();
    if (tls_error) co_return failed(texts::kConnectFailed, client_error_text(tls_error, socket.get()));
  }

  websocket::response_type answer;
  if (auto upgrade_error = co_await socket->handshake(answer, endpoint->authority, endpoint->target)) {
    if (upgrade_error == beast::error::timeout) co_return timed_out();
    if (upgrade_error == websocket::error::upgrade_declined) {
      co_return Failure(ConnectFailure{
          fmt::format(fmt::runtime(texts::kNotUpgraded), status_with_reason(answer.result_int())), false});
    }
    co_return failed(texts::kConnectFailed, client_error_text(upgrade_error, socket.get()));
  }

  // A relay that challenges gets the proof alone: the bare key beside it
  // would hand whoever is on the path a key that proves nothing but that
  // they saw it. A relay that sends no challenge (one that binds slugs by
  // the bare key, or none at all) gets what it has always got.
  std::optional<std::string> host_key;
  std::optional<ChallengeProof> proof;
  if (host_secret) {
    const auto challenge = answer.find(kChallengeHeader);
    if (challenge != answer.end() && is_challenge(challenge->value())) {
      proof = prove_challenge(*host_secret, relay_address, challenge->value());
    } else {
      host_key = relay_host_key(*host_secret, relay_address);
    }
    if (!proof && !host_key) co_return failed(texts::kRegisterFailed, std::string(texts::kNoHostKey));
  }
  const std::string payload = register_payload(host_name, slug, host_key, proof);
  if (auto send_error = co_await socket->write_frame(FrameKind::Register, 0, payload)) {
    if (send_error == beast::error::timeout) co_return timed_out();
    co_return failed(texts::kRegisterFailed, client_error_text(send_error, socket.get()));
  }

  for (;;) {
    WireMessage message;
    if (auto read_error = co_await socket->read(message)) {
      if (read_error == beast::error::timeout) co_return timed_out();
      // A relay that sent its close frame and dropped the connection before
      // the handshake ended closed it all the same.
      if (read_error == websocket::error::closed || read_error == asio::error::eof || socket->close_received()) {
        co_return Failure(ConnectFailure{closed_before_registering(socket->close_reason()), false});
      }
      co_return failed(texts::kRelayError, client_error_text(read_error, socket.get()));
    }
    if (message.opcode != framing::Opcode::Binary) continue;
    const auto frame = view_frame(message.payload);
    // Too short to be a frame, or of another kind (a request that arrives
    // this early is lost).
    if (!frame || frame->kind != FrameKind::Registered) continue;
    auto registered = parse_registered(frame->payload);
    if (!registered) co_return Failure(ConnectFailure{std::string(texts::kBadRegistration), false});
    socket->tcp().expires_never();
    co_return RegisteredTunnel{std::move(socket), std::move(registered->public_url),
                               registered->sets_client_address};
  }
}

}  // namespace quillet::server::relay
