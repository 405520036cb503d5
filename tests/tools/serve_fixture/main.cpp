// serve_fixture --config FILE
//
// A test host: builds a server state from FILE (shares, pairing setting,
// optional state database), serves it on a LAN listener, prints one JSON
// line once it listens — {"port":N,"pin":"…","deviceId":"…","shares":[…]}
// — and runs until SIGTERM or SIGINT, then shuts down gracefully and exits 0.
// Logs go to stderr.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codes.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "core/version.hpp"
#include "server/handlers/router.hpp"
#include "server/http/lan_listener.hpp"
#include "server/runtime/shutdown_signal.hpp"
#include "server/server_state.hpp"
#include "tests/tools/serve_fixture/fixture_config.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace quillet;
using namespace std::chrono_literals;

// Counts the calling thread too: run() starts three workers and then runs the io_context itself as
// the fourth.
constexpr unsigned kThreads = 4;

// Hands back the exit code, so a caller can report and leave in one `return fail(...)`. The
// explicit precision is needed because a string_view need not end in a null byte.
int fail(std::string_view message) {
  std::fprintf(stderr, "serve_fixture: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// A port of `address` that is free now: the kernel's pick for port 0.
std::expected<std::uint16_t, std::string> free_port(const asio::ip::address& address) {
  // Never run: open and bind are synchronous, and the acceptor only needs a context to belong to.
  asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code error;
  // Bind is tried only after a successful open, and both report into the same error, so one check
  // covers either step.
  if (probe.open(tcp::endpoint(address, 0).protocol(), error); !error)
    probe.bind(tcp::endpoint(address, 0), error);
  if (error) return std::unexpected("cannot bind " + address.to_string() + ": " + error.message());
  // The probe closes on return, which releases the port for the real listener to bind.
  return probe.local_endpoint().port();
}

// Where this process can reach the listener: its own address, or loopback
// for an unspecified one.
tcp::endpoint reachable(const tcp::endpoint& listen) {
  if (!listen.address().is_unspecified()) return listen;
  if (listen.address().is_v6()) return {asio::ip::address_v6::loopback(), listen.port()};
  return {asio::ip::address_v4::loopback(), listen.port()};
}

// Connects until the listener answers, then prints the ready line; gives up
// once serving has ended (a bind that failed).
asio::awaitable<void> announce_when_listening(tcp::endpoint target, std::string line,
                                              std::shared_ptr<std::atomic<bool>> ended) {
  const auto executor = co_await asio::this_coro::executor;
  // Errors come back as values instead of exceptions, since a refused connection is an expected
  // outcome while the listener is still starting.
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  while (!ended->load()) {
    // Each attempt gets a fresh socket, so nothing carries over from a failed connect.
    tcp::socket socket(executor);
    if (auto [error] = co_await socket.async_connect(target, kAwait); !error) {
      boost::system::error_code ignored;
      socket.close(ignored);
      std::fputs(line.c_str(), stdout);
      std::fputc('\n', stdout);
      // Stdout is usually fully buffered when it is a pipe, so without the flush a waiting reader
      // might not see the line while the host runs.
      std::fflush(stdout);
      co_return;
    }
    asio::steady_timer pause(executor, 10ms);
    co_await pause.async_wait(kAwait);
  }
}

int run(const std::string& config_file) {
  auto config = tools::read_fixture_config(config_file);
  if (!config) return fail(config.error());
  auto shares = tools::served_shares(*config);
  if (!shares) return fail(shares.error());
  boost::system::error_code address_error;
  const auto address = asio::ip::make_address(config->bind, address_error);
  if (address_error) return fail("bind address " + config->bind + ": " + address_error.message());
  std::uint16_t port = config->port;
  // The port is settled before serving starts because the ready line and the probe connection both
  // need the actual number.
  if (port == 0) {
    auto picked = free_port(address);
    if (!picked) return fail(picked.error());
    port = *picked;
  }
  const tcp::endpoint endpoint(address, port);

  tools::ReadyLine ready{port, core::six_digit_code(), core::new_uuid_v4(), {}};
  // Must come before the shares are moved into the server state below.
  for (const server::Share& share : *shares) ready.shares.push_back({share.id, share.name, share.slug});
  auto line = core::write_json_record(ready);
  if (!line) return fail(line.error().message);

  // Takes the same device id and pin that went into the ready line, so what the test reads matches
  // what the host serves.
  auto state = server::ServerState::create(
      server::ServerInfo{tools::fixture_host_name(), ready.device_id, std::string(core::kVersion), ready.pin,
                         config->pairing_required},
      std::move(*shares));
  if (config->state_db) state->attach_store(*config->state_db);

  asio::io_context io;
  auto [sender, signal] = server::runtime::make_shutdown_channel();
  // The signal set is touched from several threads; its wait handler and its cancel both go
  // through this strand, so they never overlap.
  const auto control = asio::make_strand(io);
  asio::signal_set signals(control, SIGINT, SIGTERM);
  // A cancelled wait arrives here with an error and sends nothing; only a real signal starts the
  // shutdown.
  signals.async_wait([&sender](boost::system::error_code error, int) {
    if (!error) sender.send();
  });

  // Shared between the listener's completion handler and the announcing coroutine, which may be on
  // different threads.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> failure;
  asio::co_spawn(io,
                 server::http::serve_lan(server::handlers::build_router(state, server::Exposure::Lan),
                                         endpoint, std::move(signal), "Lan",
                                         tools::listener_limits(config->listener)),
                 [&](std::exception_ptr exception, std::expected<void, std::error_code> result) {
                   if (exception) {
                     failure = "listener failed";
                   } else if (!result) {
                     failure = "listener stopped: " + result.error().message();
                   }
                   // Ends the announcing loop if it has not connected yet; otherwise its retries
                   // would keep the io_context busy forever.
                   ended->store(true);
                   // The pending signal wait also counts as work, so it is cancelled to let
                   // io.run() return when serving ends without a signal.
                   asio::post(control, [&signals] { signals.cancel(); });
                 });
  asio::co_spawn(io, announce_when_listening(reachable(endpoint), std::move(*line), ended), asio::detached);

  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < kThreads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  // Destroying the jthreads joins them, so no handler can still be writing `failure` when it is
  // read below, or using the locals captured by reference.
  workers.clear();
  return failure ? fail(*failure) : 0;
}

}  // namespace

int main(int argc, char** argv) { return tools::fixture_main(argc, argv, "serve_fixture", run); }
