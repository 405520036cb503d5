#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/relay/frame.hpp"
#include "tests/support/tunnel_client.hpp"

// A host's side of the tunnel, spelled out frame by frame for tests that
// play the host against a relay (the binary links quillet_relay_frame).
namespace quillet::test_support {

using server::relay::FrameKind;
using server::relay::RelayFrame;

inline std::string frame_bytes(FrameKind kind, std::uint32_t id, std::string payload = {}) {
  return server::relay::encode_frame(RelayFrame{kind, id, std::move(payload)});
}

// REGISTER's payload; `host_key` is added when given.
inline std::string register_payload(std::string_view host_name, const std::optional<std::string>& slug,
                                    const std::optional<std::string>& host_key = std::nullopt) {
  nlohmann::ordered_json message{{"host_name", host_name},
                                 {"desired_slug", slug ? nlohmann::json(*slug) : nlohmann::json()},
                                 {"version", 1}};
  if (host_key) message["host_key"] = *host_key;
  return message.dump();
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline std::string response_head_payload(unsigned status, const HeaderList& headers = {}) {
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [name, value] : headers) pairs.push_back(nlohmann::json::array({name, value}));
  return nlohmann::json{{"status", status}, {"headers", std::move(pairs)}}.dump();
}

// The next binary message as a frame; nothing at the time limit, at the end,
// or for a message that is no frame.
inline std::optional<RelayFrame> next_frame(TunnelClient& client,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto message = client.receive(timeout);
  if (!message || !message->binary) return std::nullopt;
  return server::relay::decode_frame(message->bytes);
}

struct Registration {
  std::string slug;
  std::string public_url;
  nlohmann::json payload;  // REGISTERED's whole payload
};

// The relay's answer to REGISTER: nothing when it is not REGISTERED.
inline std::optional<Registration> read_registered(TunnelClient& client) {
  auto registered = next_frame(client);
  if (!registered || registered->kind != FrameKind::Registered) return std::nullopt;
  auto payload = nlohmann::json::parse(registered->payload, nullptr, false);
  if (!payload.is_object() || !payload.contains("slug")) return std::nullopt;
  return Registration{payload.at("slug").get<std::string>(), payload.at("public_url").get<std::string>(),
                      std::move(payload)};
}

// Sends REGISTER (with `host_key` when given) and reads REGISTERED; nothing
// when the relay answers anything else.
inline std::optional<Registration> register_host(TunnelClient& client, const std::optional<std::string>& slug,
                                                 std::string_view host_name = "Test Host",
                                                 const std::optional<std::string>& host_key = std::nullopt) {
  if (!client.send(frame_bytes(FrameKind::Register, 0, register_payload(host_name, slug, host_key)))) {
    return std::nullopt;
  }
  return read_registered(client);
}

}  // namespace quillet::test_support
