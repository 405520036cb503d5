#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"

// The plain records that the server state keeps in its maps and activity
// log, and the listing records built from them for the owner and the
// desktop. The JSON forms write the members in their declared order.
namespace quillet::server {

// One entry of the activity log. `at` is RFC 3339 UTC text (empty when the
// time had no such form); `share` is the share's name at recording time.
struct ActivityEvent {
  std::string at;
  std::string kind;
  std::string device;
  std::string share;
  std::string detail;

  friend bool operator==(const ActivityEvent&, const ActivityEvent&) = default;
};

enum class PendingStatus : std::uint8_t { Pending = 0, Approved = 1, Denied = 2 };

// "pending", "approved", "denied".
std::string_view pending_status_text(PendingStatus status);

// A pairing request waiting for, or past, the owner's decision. In memory
// only; it has no JSON form.
struct PendingRequest {
  std::string request_id;
  std::string code;  // five digits
  std::string share_id;
  std::string client_name;
  std::optional<std::string> token;  // set once approved
  PendingStatus status = PendingStatus::Pending;
  std::string peer;  // who asked, as the per-peer cap counts it
  // Forgotten from then on (steady clock of the server state).
  std::chrono::steady_clock::time_point expires{};
  // Its place in the order in which requests were made: lower is older.
  std::uint64_t asked = 0;

  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

// An open PIN pairing (keyed by its pairing id). In memory only. It counts
// the wrong PINs it has seen so that guessing on one session is cut short.
struct PairingSession {
  std::string share_id;
  unsigned wrong_attempts = 0;
  std::string peer;  // who opened it, as the per-peer cap counts it
  // Closed from then on (steady clock of the server state).
  std::chrono::steady_clock::time_point expires{};

  friend bool operator==(const PairingSession&, const PairingSession&) = default;
};

enum class Permission : std::uint8_t { ReadOnly = 0, UploadOnly = 1, Full = 2 };

// The stored text: "read_only", "upload_only", "full".
std::string_view permission_text(Permission permission);
// "full" and "upload_only" give their values; any other text is ReadOnly.
Permission permission_from_text(std::string_view text);

struct Client {
  std::string client_id;
  std::string client_name;
  std::string paired_at;
  Permission permission = Permission::ReadOnly;

  friend bool operator==(const Client&, const Client&) = default;
};

// A row of the desktop's list of paired clients.
struct PairedDevice {
  std::string name;
  std::string share;  // the share's name, empty when unknown
  std::string paired_at;
  bool read_only = true;

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// A row of the owner's device list.
struct Device {
  std::string name;
  std::string share;
  std::string last_seen;
  bool online = false;
  bool read_only = true;

  friend bool operator==(const Device&, const Device&) = default;
};

// A row of the owner's list of waiting pairing requests.
struct PendingRequestInfo {
  std::string code;
  std::string client_name;
  std::string share_id;
  std::string share_name;
  bool read_only = true;

  friend bool operator==(const PendingRequestInfo&, const PendingRequestInfo&) = default;
};

// A row of the owner's transfer list; `direction` is "up" or "down".
struct Transfer {
  std::string name;
  std::string device;
  std::string share;
  std::string direction;
  std::string at;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Compact JSON with the members in declared order (empty text should the
// writer ever fail, which string-only records never make it do).
std::string to_json(const ActivityEvent& event);
std::string to_json(const Device& device);
std::string to_json(const PendingRequestInfo& info);
std::string to_json(const Transfer& transfer);

}  // namespace quillet::server

template <>
struct quillet::core::JsonRecord<quillet::server::ActivityEvent> {
  using T = quillet::server::ActivityEvent;
  static constexpr std::string_view name = "ActivityEvent";
  static constexpr auto members =
      std::tuple{member("at", &T::at), member("kind", &T::kind), member("device", &T::device),
                 member("share", &T::share), member("detail", &T::detail)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::Device> {
  using T = quillet::server::Device;
  static constexpr std::string_view name = "Device";
  static constexpr auto members =
      std::tuple{member("name", &T::name), member("share", &T::share), member("lastSeen", &T::last_seen),
                 member("online", &T::online), member("readOnly", &T::read_only)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::PendingRequestInfo> {
  using T = quillet::server::PendingRequestInfo;
  static constexpr std::string_view name = "PendingRequestInfo";
  static constexpr auto members = std::tuple{
      member("code", &T::code), member("clientName", &T::client_name), member("shareId", &T::share_id),
      member("shareName", &T::share_name), member("readOnly", &T::read_only)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::Transfer> {
  using T = quillet::server::Transfer;
  static constexpr std::string_view name = "Transfer";
  static constexpr auto members =
      std::tuple{member("name", &T::name), member("device", &T::device), member("share", &T::share),
                 member("direction", &T::direction), member("at", &T::at)};
};
