#include "relay/tunnel_admission.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "relay/limits.hpp"
#include "relay/registration.hpp"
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
  // A proof that does not hold is refused (1008) rather than served as
  // keyless: a host that signs wrongly is told so instead of losing its
  // public URL unseen, and a REGISTER replayed from another connection gets
  // no tunnel at all.
  const auto registering = parse_register(frame->payload, challenge);
  if (!registering) {
    co_await refuse(*socket, std::move(reservation), texts::kReasonBadRegister, peer);
    co_return nullptr;
  }

  std::shared_ptr<Tunnel> tunnel =
      context->tunnels.add(std::move(reservation), registering->message.desired_slug, registering->fingerprint, [&] {
        return std::make_shared<Tunnel>(std::move(socket), limits, context->tunnels, context->public_base);
      });
  core::log::info(texts::kLogTunnel, texts::kTunnelRegistered,
                  {{"slug", tunnel->slug()},
                   {"host_name", registering->message.host_name},
                   {"key", registering->fingerprint ? "proven" : "none"},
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
