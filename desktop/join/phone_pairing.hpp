#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/join/records.hpp"

// Pairing with a phone through the pairing service: the desktop opens a
// session, shows its code and the QR code of a pairing link, and polls until
// the phone has published its host record (or the session expired).
namespace quillet::desktop::join {

// QUILLET_PAIRING_URL (every trailing "/" removed) when set, else "https://"
// and the host of the default relay endpoint. QUILLET_RELAY_URL does not move
// it.
std::string pairing_service_base();

// "quillet://tvpair?session=…&code=…&api=…" and "&name=…" when the device
// name is not blank; every value percent-encoded, the name trimmed.
std::string pairing_link(std::string_view session_id, std::string_view code, std::string_view service_base,
                         const std::optional<std::string>& device_name);

// The link's QR code as an SVG document, or the encoder's error text.
using QrRenderer = std::function<std::expected<std::string, std::string>(std::string_view link)>;

// POST "{service}/api/tv/pair", then the link and its QR code.
std::expected<TvPairStart, std::string> start_phone_pairing(const std::optional<std::string>& device_name,
                                                            const QrRenderer& render_qr);

// GET "{service}/api/tv/pair?sessionId=…&code=…"; 410 is {"expired", none}.
std::expected<PairPollResp, std::string> poll_phone_pairing(const std::string& session_id, const std::string& code);

}  // namespace quillet::desktop::join
