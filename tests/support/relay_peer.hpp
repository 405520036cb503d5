#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_descriptor.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/subprocess.hpp"

// The independent relay of the tunnel tests (tests/peers/relay-peer, Node and
// npm's ws) as a subprocess, driven over its control connection.
namespace quillet::test_support {

// A test CA and a server certificate it signed for "localhost" and
// 127.0.0.1, made with the openssl command.
struct TestCertificates {
  std::filesystem::path ca_cert;      // give it to the host as SSL_CERT_FILE
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir);

class RelayPeer {
 public:
  using Event = nlohmann::json;
  static constexpr std::chrono::milliseconds kWait = kWaitLimit;

  // Plain WebSocket, or TLS with the given certificate. The peer's stderr
  // goes to `log_file` when given.
  static std::expected<RelayPeer, std::string> start(const std::optional<TestCertificates>& tls = std::nullopt,
                                                     const std::optional<std::filesystem::path>& log_file = {});

  std::uint16_t ws_port() const { return ws_port_; }
  std::uint16_t http_port() const { return http_port_; }
  // "ws://127.0.0.1:<port>" (or wss), then `path`.
  std::string ws_url(std::string_view path = "") const;
  // "http://127.0.0.1:<http port>", then `path`: the public front.
  std::string http_url(std::string_view path = "") const;

  // Sends a command and waits for its "ok"; an error when none comes.
  std::expected<void, std::string> command(const nlohmann::json& command);
  // A frame from the peer to the host.
  std::expected<void, std::string> send_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload = {});

  // The first event (oldest first, received or still to come) that
  // `matches`, taken out of the record; nothing after `timeout`.
  std::optional<Event> wait_for(const std::function<bool(const Event&)>& matches,
                                std::chrono::milliseconds timeout = kWait);
  // The first event called `name`.
  std::optional<Event> wait_for(std::string_view name, std::chrono::milliseconds timeout = kWait);
  // Every event recorded so far that is not taken yet, after reading what
  // the peer has sent within `settle`.
  std::deque<Event> drain(std::chrono::milliseconds settle = std::chrono::milliseconds(0));

  // Payload of a "frame" event, decoded.
  static std::string payload(const Event& frame);
  static std::string base64(std::string_view bytes);
  static std::string unbase64(std::string_view text);

 private:
  RelayPeer(ChildProcess child) : child_(std::move(child)) {}
  // Reads one line from the control connection into `events_`; false on
  // timeout or end.
  bool read_event(std::chrono::milliseconds timeout);

  ChildProcess child_;
  core::FileDescriptor control_;
  std::string pending_;
  std::deque<Event> events_;
  std::uint16_t ws_port_ = 0;
  std::uint16_t http_port_ = 0;
  bool tls_ = false;
};

// One connection of the independent host of the tunnel tests
// (tests/peers/relay-peer/host-peer.mjs, Node and npm's ws): it registers at
// `tunnel_url` (trusting `ca_file` for wss), sends `send` once REGISTERED
// has come ("frame:BYTES", a binary message of BYTES bytes; "text", a text
// message), and reports how the relay closed the connection.
struct HostPeerRun {
  bool registered = false;
  int close_code = 0;  // as ws reports it: 1006 when the closing handshake did not reach it
};
std::expected<HostPeerRun, std::string> run_host_peer(const std::string& tunnel_url, const std::string& send,
                                                      const std::optional<std::filesystem::path>& ca_file = {});

// A "frame" event of `kind` and `id` (any id when nullopt).
std::optional<RelayPeer::Event> wait_frame(RelayPeer& peer, std::uint8_t kind,
                                           std::optional<std::uint32_t> id = std::nullopt,
                                           std::chrono::milliseconds timeout = RelayPeer::kWait);

// A frame the peer received: kind, id, payload.
struct SeenFrame {
  std::uint8_t kind;
  std::uint32_t id;
  std::string payload;
  friend bool operator==(const SeenFrame&, const SeenFrame&) = default;
};
// The frames the peer has received so far, after waiting `settle` for more.
std::vector<SeenFrame> frames_seen(RelayPeer& peer, std::chrono::milliseconds settle);

}  // namespace quillet::test_support
