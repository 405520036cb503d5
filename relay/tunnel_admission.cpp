#include "relay/tunnel_admission.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "relay/limits.hpp"
#include "relay/registration.hpp"
#include "relay/slug_leases.hpp"
#include "relay/texts.hpp"
#include "relay/tunnel.hpp"
#include "relay/tunnel_registry.hpp"
#include "server/relay/frame.hpp"

namespace quillet::relay {

namespace {

// A REGISTER is a few hundred bytes; nothing larger is read before it.
constexpr std::size_t kRegisterMessageLimit = 16 * 1024;

// Gives the place of a tunnel that did not register back. Every refusal
// does so before the host can see its connection end, so that a host that
// retries at once finds the place free.
void release(TunnelRegistry::Reservation /*reservation*/) {}

asio::awaitable<void> refuse(TunnelSocket& socket, TunnelRegistry::Reservation reservation, std::string_view reason,
                             const std::string& peer) {
  release(std::move(reservation));
  core::log::info(texts::kLogTunnel, texts::kTunnelRefused, {{"peer", peer}, {"reason", std::string(reason)}});
  co_await socket.close(beast::websocket::close_code::policy_error, kTunnelCloseWait);
  socket.shut();
}

// Who the host proved to be: the hash of its signing key, with the bare
// key it also sent as the former one, or the hash of its bare key alone.
// The signing key's hash is taken over a text with a space in it, which no
// bare key has, so that nobody can pass the (public) signing key off as a
// bare one.
std::optional<TunnelRegistry::Identity> identity_of(const RegisterMsg& message) {
  std::optional<std::string> bare;
  if (message.host_key) bare = key_hash(*message.host_key);
  if (message.signing_key) return TunnelRegistry::Identity{key_hash("ed25519 " + *message.signing_key), bare};
  if (bare) return TunnelRegistry::Identity{*bare, std::nullopt};
  return std::nullopt;
}

std::string_view key_kind(const RegisterMsg& message) {
  if (message.signing_key) return "proven";
  return message.host_key ? "bare" : "none";
}

struct Refused {
  std::string_view log_reason;
  std::string_view told;  // the close frame's reason, for the host's user
};

Refused refused_lease(TunnelRegistry::LeaseRefusal refusal) {
  switch (refusal) {
    case TunnelRegistry::LeaseRefusal::PartyFull:
      return {texts::kReasonLeasesFromParty, texts::kToldLeasesFromParty};
    case TunnelRegistry::LeaseRefusal::Unsaved:
      return {texts::kReasonLeasesUnsaved, texts::kToldLeasesUnsaved};
    case TunnelRegistry::LeaseRefusal::Full:
      break;
  }
  return {texts::kReasonLeasesFull, texts::kToldLeasesFull};
}

// The upgrade and the registration: the registered tunnel, or nothing when
// the host was refused (and told so). What it read and parsed is let go
// when it ends, so that none of it stays with the tunnel for its life.
asio::awaitable<std::shared_ptr<Tunnel>> admit(std::unique_ptr<TunnelSocket> socket,
                                               beast::http::request<beast::http::empty_body> request,
                                               std::string already_read, TunnelRegistry::Reservation reservation,
                                               const std::shared_ptr<ServiceContext>& context, const std::string& peer) {
  const Limits& limits = context->limits;
  const std::string challenge = draw_challenge();
  const error_code accepted = co_await socket->accept(
      request, limits.register_timeout, {kRegisterMessageLimit, kRegisterMessageLimit}, already_read, challenge);
  if (accepted) {
    core::log::info(texts::kLogTunnel, texts::kTunnelRefused,
                    {{"peer", peer}, {"reason", std::string(texts::kReasonUpgradeFailed)}});
    release(std::move(reservation));
    socket->shut();
    co_return nullptr;
  }

  socket->tcp().expires_after(limits.register_timeout);
  server::relay::WireMessage message;
  const error_code read_error = co_await socket->read(message);
  socket->tcp().expires_never();
  if (read_error) {
    const bool late = read_error == beast::error::timeout;
    core::log::info(texts::kLogTunnel, texts::kTunnelRefused,
                    {{"peer", peer},
                     {"reason", std::string(late ? texts::kReasonRegisterTimeout : texts::kReasonNoRegister)}});
    release(std::move(reservation));
    socket->shut();
    co_return nullptr;
  }
  const bool binary = message.opcode == server::relay::framing::Opcode::Binary;
  const auto frame = server::relay::decode_frame(message.payload);
  if (!binary || !frame || frame->kind != server::relay::FrameKind::Register) {
    co_await refuse(*socket, std::move(reservation), texts::kReasonNoRegister, peer);
    co_return nullptr;
  }
  const auto registering = parse_register(frame->payload, challenge);
  if (!registering) {
    co_await refuse(*socket, std::move(reservation), texts::kReasonBadRegister, peer);
    co_return nullptr;
  }

  const auto identity = identity_of(*registering);
  auto admitted = context->tunnels.add(std::move(reservation), registering->desired_slug, identity, [&] {
    return std::make_shared<Tunnel>(std::move(socket), limits, context->tunnels, context->public_base);
  });
  if (!admitted) {
    // The host is told why in the close frame, which its user sees; its
    // place among the tunnels went back with the refusal.
    const Refused refused = refused_lease(admitted.error());
    core::log::info(texts::kLogTunnel, texts::kTunnelRefused,
                    {{"peer", peer}, {"reason", std::string(refused.log_reason)}});
    co_await socket->close(beast::websocket::close_code::try_again_later, kTunnelCloseWait, refused.told);
    socket->shut();
    co_return nullptr;
  }
  std::shared_ptr<Tunnel> tunnel = std::move(*admitted);
  core::log::info(texts::kLogTunnel, texts::kTunnelRegistered,
                  {{"slug", tunnel->slug()},
                   {"host_name", registering->host_name},
                   {"key", std::string(key_kind(*registering))},
                   {"peer", peer}});
  co_return tunnel;
}

}  // namespace

asio::awaitable<void> serve_tunnel(std::unique_ptr<TunnelSocket> socket,
                                   beast::http::request<beast::http::empty_body> request, std::string already_read,
                                   TunnelRegistry::Reservation reservation, std::shared_ptr<ServiceContext> context,
                                   std::string peer) {
  const std::shared_ptr<Tunnel> tunnel = co_await admit(std::move(socket), std::move(request), std::move(already_read),
                                                        std::move(reservation), context, peer);
  if (!tunnel) co_return;
  if (context->closing_tunnels) tunnel->close(true);
  co_await tunnel->run();
}

}  // namespace quillet::relay
