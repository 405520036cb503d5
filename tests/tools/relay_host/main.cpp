// relay_host --config FILE
//
// A test host reached through the relay at QUILLET_RELAY_URL only: builds a
// server state from FILE (serve_fixture's configuration), registers with the
// relay, prints one JSON line — {"port":N,"pin":"…","deviceId":"…",
// "shares":[…],"publicUrl":"…"}, where port is the public URL's, so that
// tools made for serve_fixture's line reach the host through the relay — and
// serves the tunnel until SIGTERM or SIGINT, or until the relay closes it.
// Exits 1 when registration fails (the note goes to stderr). Logs go to stderr.

#include <pthread.h>
#include <signal.h>

#include <boost/url/parse.hpp>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "core/codes.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "core/version.hpp"
#include "server/relay/remote_connection.hpp"
#include "tests/tools/serve_fixture/fixture_config.hpp"

namespace {

using namespace quillet;

int fail(std::string_view message) {
  std::fprintf(stderr, "relay_host: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int run(const std::string& config_file) {
  // SIGTERM and SIGINT are taken by sigtimedwait below, in this thread; the
  // runtime's threads, started after this, inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto config = tools::read_fixture_config(config_file);
  if (!config) return fail(config.error());
  auto shares = tools::served_shares(*config);
  if (!shares) return fail(shares.error());
  tools::ReadyLine ready{0, core::six_digit_code(), core::new_uuid_v4(), {}};
  for (const server::Share& share : *shares) ready.shares.push_back({share.id, share.name, share.slug});
  auto state = server::ServerState::create(
      server::ServerInfo{tools::fixture_host_name(), ready.device_id, std::string(core::kVersion), ready.pin,
                         config->pairing_required},
      std::move(*shares));
  if (config->state_db) state->attach_store(*config->state_db);

  server::relay::SessionOptions options;
  options.tunnel.whole_body_timeout = tools::listener_limits(config->listener).whole_body_timeout;
  auto connection = server::relay::RemoteConnection::open(state, tools::fixture_host_name(), std::move(options));
  if (!connection) return fail("remote runtime: " + connection.error());
  if (!connection->tunnel_live()) return fail(connection->note());
  if (auto url = boost::urls::parse_uri(connection->public_url()); url && url->has_port()) {
    ready.port = url->port_number();
  }
  auto line = core::write_json_record(ready);
  if (!line) return fail(line.error().message);
  line->pop_back();  // the closing brace: the public URL joins the object
  *line += ",\"publicUrl\":" + core::write_json(connection->public_url()) + "}\n";
  std::fputs(line->c_str(), stdout);
  std::fflush(stdout);

  const timespec tick{0, 200'000'000};
  while (connection->tunnel_live()) {
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) return 0;
  }
  return fail("the relay closed the tunnel");
}

}  // namespace

int main(int argc, char** argv) { return tools::fixture_main(argc, argv, "relay_host", run); }
