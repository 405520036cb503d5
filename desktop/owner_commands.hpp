#pragma once

#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"
#include "desktop/command_table.hpp"
#include "server/records.hpp"

// The owner's commands on the running host's server state, in process:
// the pairing requests waiting for approval, the paired devices and the
// activity log. The three lists are empty while the host is stopped; the
// decisions answer "host is not running".
namespace quillet::desktop {

// A pairing request waiting for the owner.
struct PendingPair {
  std::string code;  // five digits
  std::string name;  // the client's name

  friend bool operator==(const PendingPair&, const PendingPair&) = default;
};

// A client paired with the host.
struct PairedDevice {
  std::string name;
  std::string share;      // the share's name; empty when unknown
  std::string paired_at;  // RFC 3339 UTC, or empty
  bool read_only = true;

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

std::expected<std::vector<PendingPair>, std::string> list_pending_pairs(CommandContext& context);
// True when a waiting request with the code became a paired client, false
// when none waits with it.
std::expected<bool, std::string> approve_pair(CommandContext& context, std::string code);
// True when a waiting request with the code was denied, false when none waits with it.
std::expected<bool, std::string> deny_pair(CommandContext& context, std::string code);
std::expected<std::vector<PairedDevice>, std::string> list_devices(CommandContext& context);
// Newest first.
std::expected<std::vector<server::ActivityEvent>, std::string> list_activity(CommandContext& context);

}  // namespace quillet::desktop

template <>
struct quillet::core::JsonRecord<quillet::desktop::PendingPair> {
  using T = quillet::desktop::PendingPair;
  static constexpr std::string_view name = "PendingPair";
  static constexpr auto members = std::tuple{member("code", &T::code), member("name", &T::name)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::PairedDevice> {
  using T = quillet::desktop::PairedDevice;
  static constexpr std::string_view name = "PairedDevice";
  static constexpr auto members =
      std::tuple{member("name", &T::name), member("share", &T::share), member("pairedAt", &T::paired_at),
                 member("readOnly", &T::read_only)};
};
