/*
 * Turns a share of the running host, or values the page passes, into a pairing link drawn as a QR
 * code. For a share, the link's values are first collected under the host manager's lock and the
 * drawing follows from those copies; both ways end in pairing_link and qr_svg_of with the same
 * smallest side.
 */
#include "desktop/qr_commands.hpp"

#include "desktop/host_manager.hpp"
#include "desktop/pairing_link.hpp"
#include "desktop/qr_svg.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

std::expected<SharePairing, std::string> share_pairing(HostManager& manager, std::string_view share_id) {
  // Comes before the host is read, so that the lan_url picked below is the refreshed one.
  manager.refresh_lan_url();
  return manager.with_running([&](const RunningHost* host) -> std::expected<SharePairing, std::string> {
    if (!host) return std::unexpected(std::string(kHostNotRunning));
    const server::Share* share = host->server->share(share_id);
    if (!share) return std::unexpected(std::string(kUnknownShare));
    // A share password counts when it is set and not empty, as pairing
    // checks it; an empty one means the host PIN.
    const bool has_password = share->password && !share->password->empty();
    // A remote share whose public URL is still empty falls back to the LAN URL and reports remote
    // as false.
    const bool remote = share->scope == core::ShareMode::Remote && !host->public_url.empty();
    // The strings are copied out here, since the host and share pointers are used only inside this
    // callback.
    return SharePairing{remote ? host->public_url : host->lan_url,
                        has_password ? *share->password : host->pin, share->name,
                        host->server->info().host_name, remote};
  });
}

std::expected<ShareQr, std::string> share_qr(CommandContext& context, std::string share_id) {
  auto pairing = share_pairing(context.manager, share_id);
  if (!pairing) return std::unexpected(std::move(pairing.error()));
  // Drawn after the lock is released.
  auto svg =
      qr_svg_of(pairing_link(pairing->url, pairing->code, share_id, pairing->share_name, pairing->host_name),
                kPairingQrMinSide);
  if (!svg) return std::unexpected(std::move(svg.error()));
  return ShareQr{std::move(*svg), std::move(pairing->code), std::move(pairing->url), pairing->remote};
}

std::expected<std::string, std::string> pairing_qr(CommandContext& /*context*/, std::string url,
                                                   std::string pin, std::optional<std::string> share_id,
                                                   std::optional<std::string> share_name,
                                                   std::optional<std::string> host_name) {
  return qr_svg_of(pairing_link(url, pin, share_id, share_name, host_name), kPairingQrMinSide);
}

}  // namespace quillet::desktop
