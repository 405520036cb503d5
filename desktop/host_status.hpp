#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/config.hpp"
#include "core/json_record.hpp"

// The two records the page reads about hosting: the host's status and the
// description of one configured share.
namespace quillet::desktop {

struct ShareView {
  std::string id;
  std::string name;
  std::string path;   // display text: invalid UTF-8 became U+FFFD
  std::string scope;  // "local" or "remote"
  bool read_only = false;
  bool has_password = false;  // a password value is set, even an empty one
  std::string slug;
  std::vector<std::string> devices;  // filled only for a running host's status

  friend bool operator==(const ShareView&, const ShareView&) = default;
};

struct HostStatus {
  bool running = false;
  std::string host_name;
  std::string pin;
  bool require_pairing = true;
  std::string lan_url;
  std::string public_url;
  std::string remote_note;
  std::uint64_t connected_devices = 0;
  std::vector<ShareView> shares;

  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

// The view of one configured share, without devices.
ShareView share_view(const core::ShareConfig& share);
// True when the share's folder cannot be reached (gone, or its drive
// removed; links followed). A path that names a file is not missing.
bool share_folder_missing(const core::ShareConfig& share);
// One share_view per entry, in order.
std::vector<ShareView> share_views(const std::vector<core::ShareConfig>& shares);

}  // namespace quillet::desktop

template <>
struct quillet::core::JsonRecord<quillet::desktop::ShareView> {
  using ShareView = quillet::desktop::ShareView;
  static constexpr std::string_view name = "ShareView";
  static constexpr auto members = std::tuple{
      member("id", &ShareView::id),
      member("name", &ShareView::name),
      member("path", &ShareView::path),
      member("scope", &ShareView::scope),
      member("readOnly", &ShareView::read_only),
      member("hasPassword", &ShareView::has_password),
      member("slug", &ShareView::slug),
      member("devices", &ShareView::devices),
  };
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::HostStatus> {
  using HostStatus = quillet::desktop::HostStatus;
  static constexpr std::string_view name = "HostStatus";
  static constexpr auto members = std::tuple{
      member("running", &HostStatus::running),
      member("hostName", &HostStatus::host_name),
      member("pin", &HostStatus::pin),
      member("requirePairing", &HostStatus::require_pairing),
      member("lanUrl", &HostStatus::lan_url),
      member("publicUrl", &HostStatus::public_url),
      member("remoteNote", &HostStatus::remote_note),
      member("connectedDevices", &HostStatus::connected_devices),
      member("shares", &HostStatus::shares),
  };
};
