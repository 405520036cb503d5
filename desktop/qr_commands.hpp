#pragma once

#include <expected>
#include <optional>
#include <string>
#include <tuple>

#include "core/json_record.hpp"
#include "desktop/command_table.hpp"

// The QR codes of pairing links: one for values the page passes (the
// Dashboard's host code) and one for a share of the running host (the
// folder QR window).
namespace quillet::desktop {

class HostManager;

// What a share's pairing link carries.
struct SharePairing {
  std::string url;         // the public URL for a remote share once known, else the LAN URL
  std::string code;        // the share's password when it has one, else the host PIN
  std::string share_name;  // as the running server holds it
  std::string host_name;   // the running server's
  bool remote = false;     // url is the public URL
};

struct ShareQr {
  std::string svg;
  std::string code;
  std::string url;
  bool remote = false;

  friend bool operator==(const ShareQr&, const ShareQr&) = default;
};

// Under the host manager lock. Errors: "host is not running", "unknown share".
std::expected<SharePairing, std::string> share_pairing(HostManager& manager, std::string_view share_id);

std::expected<ShareQr, std::string> share_qr(CommandContext& context, std::string share_id);
// The SVG document of the link for the values as given.
std::expected<std::string, std::string> pairing_qr(CommandContext& context, std::string url, std::string pin,
                                                   std::optional<std::string> share_id,
                                                   std::optional<std::string> share_name,
                                                   std::optional<std::string> host_name);

}  // namespace quillet::desktop

template <>
struct quillet::core::JsonRecord<quillet::desktop::ShareQr> {
  using T = quillet::desktop::ShareQr;
  static constexpr std::string_view name = "ShareQr";
  static constexpr auto members = std::tuple{member("svg", &T::svg), member("code", &T::code),
                                             member("url", &T::url), member("remote", &T::remote)};
};
