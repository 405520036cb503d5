/*
 * Forwards the page's join commands to the functions in desktop/join and returns their results as
 * they come, errors included. No command here uses its context or keeps anything between calls, so
 * each poll has to bring its identifiers again. Discovery, download and phone pairing are also
 * handed a function to work with: the mDNS browser, the file manager opener and the QR drawing.
 * The two token commands build their key places for the one call.
 */
#include "desktop/join_commands.hpp"

#include "core/mdns.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/join/download.hpp"
#include "desktop/join/host_access.hpp"
#include "desktop/join/media.hpp"
#include "desktop/join/phone_pairing.hpp"
#include "desktop/join/reveal.hpp"
#include "desktop/join/texts.hpp"
#include "desktop/join/token_protection.hpp"
#include "desktop/qr_svg.hpp"

namespace quillet::desktop {

std::expected<std::vector<join::DiscoveredHost>, std::string> connect_discover_local(CommandContext& /*context*/) {
  // This computer's own host is no other device to connect to.
  const auto settings = HostManager::load_settings();
  // A failed settings load does not fail the command: discovery still runs, with an empty string
  // in place of the device id.
  return join::discover_local(core::mdns_browse, settings ? settings->config.device_id : std::string());
}

std::expected<std::vector<join::JoinShare>, std::string> connect_list_shares(CommandContext& /*context*/,
                                                                            std::string base) {
  return join::list_shares(base);
}

std::expected<join::PairRequest, std::string> connect_pair_request(CommandContext& /*context*/, std::string base,
                                                                   std::string share, std::string client_name) {
  return join::request_access(base, share, client_name);
}

std::expected<join::PairPollResp2, std::string> connect_pair_poll(CommandContext& /*context*/, std::string base,
                                                                  std::string share, std::string request_id) {
  return join::poll_access(base, share, request_id);
}

std::expected<std::optional<std::string>, std::string> join_pick_base(CommandContext& /*context*/,
                                                                      std::optional<std::string> local_base,
                                                                      std::optional<std::string> relay_base) {
  return join::pick_base(local_base, relay_base);
}

std::expected<std::vector<join::JoinMedia>, std::string> join_media(CommandContext& /*context*/, std::string base,
                                                                    std::string share,
                                                                    std::optional<std::string> token) {
  return join::list_media(base, share, token);
}

std::expected<std::string, std::string> connect_download(CommandContext& /*context*/, std::string base,
                                                        std::string share, std::string token, std::string path,
                                                        std::string filename) {
  // The opener goes in as a function, so download_file does not choose how a file is shown. The
  // token is a plain string here, not optional as in join_media.
  return join::download_file(base, share, token, path, filename, join::reveal_in_file_manager);
}

std::expected<join::TvPairStart, std::string> tv_pair_start(CommandContext& /*context*/,
                                                            std::optional<std::string> device_name) {
  // The link is not known at this point, so the drawing is passed as a function that takes the
  // link and returns its QR code as SVG.
  return join::start_phone_pairing(
      device_name, [](std::string_view link) { return qr_svg_of(link, join::kPhoneQrMinimumPixels); });
}

std::expected<join::PairPollResp, std::string> tv_pair_poll(CommandContext& /*context*/, std::string session_id,
                                                            std::string code) {
  return join::poll_phone_pairing(session_id, code);
}

std::expected<std::string, std::string> protect_token(CommandContext& /*context*/, std::string token) {
  // A named local is needed because join::protect_token takes a non-const reference, which a
  // temporary cannot bind to. The places are destroyed when the command returns, so no place
  // object is shared between two commands.
  auto places = join::default_key_places();
  return join::protect_token(token, places);
}

std::expected<std::string, std::string> unprotect_token(CommandContext& /*context*/, std::string token) {
  auto places = join::default_key_places();
  return join::unprotect_token(token, places);
}

}  // namespace quillet::desktop
