/*
 * Runs the relay from the bound socket to the last closed tunnel. create() does the steps that can
 * fail at startup, run() starts the accept loop on control_ and lends the calling thread to io_,
 * and accepted sockets go in turn to the loops, where each session runs as a coroutine of its own.
 * A stop, from a signal or another thread, is posted to control_, so next_loop_ and stopping_ need
 * no lock. shut_down() then ends accepting, connections and tunnels in that order, and run()
 * returns once the loops have run out of work.
 */
#include "relay/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "relay/endpoint_text.hpp"
#include "relay/public_session.hpp"
#include "relay/texts.hpp"
#include "relay/tunnel.hpp"
#include "server/runtime/asio.hpp"

namespace quillet::relay {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using server::kAwait;
// The shutdown polls the set sizes at this interval, so it notices the last connection or tunnel
// ending up to this much late.
constexpr std::chrono::milliseconds kDrainCheck{50};
// A shutdown waits this long for the tunnels' closing handshakes, each of
// which may take kTunnelCloseWait.
constexpr std::chrono::seconds kShutdownCloseWait{3};
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
constexpr int kBacklog = 4096;

// A literal address is taken as it is, without a lookup. A name is resolved synchronously, which
// is harmless before the loops run, and only the first result is used.
std::expected<tcp::endpoint, std::string> resolve(asio::io_context& io, const Options& options) {
  error_code error;
  const auto address = asio::ip::make_address(options.listen_host, error);
  if (!error) return tcp::endpoint(address, options.listen_port);
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(options.listen_host, std::to_string(options.listen_port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error || results.empty()) {
    return std::unexpected(fmt::format(texts::kResolveFailed, options.listen_host,
                                       error ? error.message() : "no address"));
  }
  return results.begin()->endpoint();
}

// Each step runs only if the one before succeeded, so `error` keeps the first failure. The options
// leave TLS 1.2 and later. Both paths are dereferenced and create() asks only for tls_cert, so
// options with a certificate must carry a key too.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context(const Options& options) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code error;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       error);
  if (!error) context->use_certificate_chain_file(options.tls_cert->string(), error);
  if (!error) context->use_private_key_file(options.tls_key->string(), asio::ssl::context::pem, error);
  if (error) return std::unexpected(fmt::format(texts::kTlsFailed, error.message()));
  return context;
}

}  // namespace

RelayService::RelayService(Options options)
    : io_(1),
      control_(asio::make_strand(io_)),
      context_(std::make_shared<ServiceContext>(std::move(options))),
      acceptor_(io_) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  threads_ = context_->options.threads == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                            : context_->options.threads;
  // The calling thread runs the listener's loop, which serves
  // connections too; each further thread a loop of its own.
  for (unsigned i = 1; i < threads_; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard a loop's run() would return at once, as it has no work before its first
    // connection. With four threads there are three such loops beside io_.
    loops_kept_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

RelayService::~RelayService() = default;

std::expected<std::unique_ptr<RelayService>, std::string> RelayService::create(Options options) {
  // The listener's own address would be "0.0.0.0" or "::", which no device
  // can reach, and hosts put their public URL into QR codes.
  error_code not_an_address;
  const auto listen_address = asio::ip::make_address(options.listen_host, not_an_address);
  if (!not_an_address && listen_address.is_unspecified() && options.public_base.empty()) {
    return std::unexpected(fmt::format(texts::kWildcardNeedsPublicBase,
                                       endpoint_text(tcp::endpoint(listen_address, options.listen_port))));
  }
  std::unique_ptr<RelayService> service(new RelayService(std::move(options)));
  // `options` has been moved from by now, so the rest reads the copy the context owns.
  const Options& opts = service->context_->options;
  if (opts.tls_cert) {
    auto context = tls_context(opts);
    if (!context) return std::unexpected(context.error());
    service->context_->tls = std::move(*context);
  }
  auto endpoint = resolve(service->io_, opts);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto& acceptor = service->acceptor_;
  error_code error;
  acceptor.open(endpoint->protocol(), error);
  // Lets a restarted relay bind its port while connections of the previous process linger in
  // TIME_WAIT.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(kBacklog, error);
  if (error) return std::unexpected(fmt::format(texts::kBindFailed, endpoint_text(*endpoint), error.message()));
  // Read back from the socket, because with port 0 the system picks the port, and both the ready
  // line and the default public base must show the real one.
  service->endpoint_ = acceptor.local_endpoint(error);
  service->context_->public_base =
      opts.public_base.empty()
          ? fmt::format("{}://{}", opts.tls_cert ? "https" : "http", endpoint_text(service->endpoint_))
          : opts.public_base;
  return service;
}

std::string RelayService::ready_line() const {
  return nlohmann::json{{"listen", endpoint_text(endpoint_)}, {"publicBase", context_->public_base}}.dump();
}

void RelayService::stop_on_signals() {
  signals_.emplace(control_, SIGINT, SIGTERM);
  // The handler runs on control_ and holds a bare `this`, so the service must outlive its loops.
  // The wait is started once, and it ends with an error when shut_down() cancels it.
  signals_->async_wait([this](error_code error, int) {
    if (!error) stop();
  });
}

void RelayService::run() {
  core::log::info(texts::kLogService, texts::kListening,
                  {{"listen", endpoint_text(endpoint_)}, {"public_base", context_->public_base}});
  asio::co_spawn(control_, accept_loop(), asio::detached);
  std::vector<std::jthread> workers;
  for (auto& loop : loops_) workers.emplace_back([loop = loop.get()] { loop->run(); });
  // io_ has no work guard: it returns when the accept loop, the shutdown, the signal wait and its
  // own connections have all ended.
  io_.run();
  // The stop has let the loops go: each ends once its connections have.
  loops_kept_.clear();
  // Destroying the jthreads joins them, so no loop is still running when the stop is logged.
  workers.clear();
  core::log::info(texts::kLogService, texts::kStopped);
}

void RelayService::stop() {
  // Posting makes this callable from any thread and makes repeated calls harmless. A stop
  // requested before run() stays queued until io_ runs.
  asio::post(control_, [this] {
    if (stopping_) return;
    stopping_ = true;
    asio::co_spawn(control_, shut_down(), asio::detached);
  });
}

template <class Session>
void RelayService::start_session(std::shared_ptr<Session> session, const std::string& address) {
  if (!context_->connections.add(session, address)) {
    core::log::debug(texts::kLogService, texts::kTooManyConnections);
    return;  // dropping the session closes its connection
  }
  const auto executor = session->executor();
  // The function object holds the session until its coroutine ends.
  asio::co_spawn(executor, [session]() { return session->run(); }, asio::detached);
}

asio::awaitable<void> RelayService::accept_loop() {
  for (;;) {
    // In turn over every thread's loop, the listener's own included.
    const std::size_t turn = next_loop_++ % (loops_.size() + 1);
    // With three further loops the turn goes 0, 1, 2, 3: 0 is io_ and 1 is loops_[0]. The socket
    // is created on a strand of the chosen loop, so its session runs there although the accept
    // completes on control_.
    asio::io_context& loop = turn == 0 ? io_ : *loops_[turn - 1];
    auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(loop), kAwait);
    if (error) {
      // Closing the acceptor in shut_down() fails the pending accept, and this is where the loop
      // then ends.
      if (!acceptor_.is_open() || stopping_) co_return;
      core::log::warn(texts::kLogService, texts::kAcceptFailed, {{"error", error.message()}});
      // Out of descriptors, most likely: give connections time to end.
      asio::steady_timer pause(control_, kAcceptErrorPause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    // The client may be gone already; an error from these two calls is dropped, and the session is
    // started all the same.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    // Connections count by the party behind their peer, except those of a
    // reverse proxy the operator named: every client behind it comes
    // through it, and the proxy bounds them.
    const Options& options = context_->options;
    const bool from_proxy = !options.client_ip_header.empty() && options.client_ip_proxies.contains(peer.address());
    const std::string address = from_proxy ? std::string() : party_text(peer.address());
    if (context_->tls) {
      start_session(std::make_shared<PublicSession<TlsStream>>(TlsStream(std::move(socket), *context_->tls),
                                                                context_, peer),
                    address);
    } else {
      start_session(std::make_shared<PublicSession<PlainStream>>(PlainStream(std::move(socket)), context_, peer),
                    address);
    }
  }
}

asio::awaitable<void> RelayService::shut_down() {
  core::log::info(texts::kLogService, texts::kShuttingDown);
  error_code ignored;
  // Closed first, so that the number of connections can only fall while the loops below wait for
  // it.
  acceptor_.close(ignored);
  // A signal wait left pending would count as work and keep io_.run() from returning.
  if (signals_) signals_->cancel(ignored);
  // Set before the set is walked, so that a connection the walk does not reach can still see the
  // flag.
  context_->draining = true;
  context_->connections.drain();

  asio::steady_timer pause(control_);
  const auto grace_end = std::chrono::steady_clock::now() + context_->limits.shutdown_grace;
  while (context_->connections.size() > 0 && std::chrono::steady_clock::now() < grace_end) {
    pause.expires_after(kDrainCheck);
    co_await pause.async_wait(kAwait);
  }
  // Whatever outlived the grace is cut off. Tunnels are closed only after this, since the requests
  // under way are answered through them.
  context_->connections.close_all();

  // Set before the tunnels are listed, so one that registers after the listing is covered by the
  // flag.
  context_->closing_tunnels = true;
  for (const auto& tunnel : context_->tunnels.all()) tunnel->close(true);
  const auto close_end = std::chrono::steady_clock::now() + kShutdownCloseWait;
  while (context_->tunnels.size() > 0 && std::chrono::steady_clock::now() < close_end) {
    pause.expires_after(kDrainCheck);
    co_await pause.async_wait(kAwait);
  }
  // Tunnels that did not finish their handshake in time are closed without one.
  for (const auto& tunnel : context_->tunnels.all()) tunnel->close(false);
  loops_kept_.clear();
}

}  // namespace quillet::relay
