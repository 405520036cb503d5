#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/relay/host_key.hpp"
#include "server/relay/messages.hpp"
#include "server/relay/relay_socket.hpp"

// Opening the tunnel and registering the host on it: the WebSocket upgrade
// of "<relay address>/__tunnel", then REGISTER, then the wait for REGISTERED.
namespace quillet::server::relay {

// A registered tunnel: the connection (on its strand) and the public URL the
// relay granted.
struct RegisteredTunnel {
  std::unique_ptr<RelaySocket> socket;
  std::string public_url;
  bool sets_client_address = false;  // the relay's word in REGISTERED
};

struct ConnectFailure {
  std::string text;         // the error text the user sees
  bool timed_out = false;   // the deadline passed first
};

// One attempt: resolve, connect, TLS for "wss", upgrade, REGISTER, wait
// for REGISTERED. With `host_secret` REGISTER carries, when the 101 carried
// a challenge, the host's signing key and signature over it, and else its
// bare key for this relay, never both (host_key.hpp). Every network step ends at `deadline`
// (the attempt then fails with `timed_out`); a connection opened by a
// failed attempt is dropped without a closing handshake. A relay that
// closes before REGISTERED with a reason in its close frame has that
// reason in the error text. Run it on a strand: the connection lives on
// the executor of the calling coroutine.
asio::awaitable<std::expected<RegisteredTunnel, ConnectFailure>> relay_connect(
    std::string relay_address, std::string host_name, std::string slug,
    std::chrono::steady_clock::time_point deadline, std::optional<HostSecret> host_secret = std::nullopt);

// The WebSocket client's text for an error of the connection ("IO error: …",
// "TLS error: …", "WebSocket protocol error: …").
std::string client_error_text(const error_code& error, RelaySocket* socket = nullptr);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_with_reason(unsigned status);

}  // namespace quillet::server::relay
