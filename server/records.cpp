/*
 * Turns the records' enums into their stored text and the listing records into JSON. The to_json
 * overloads share one template, which takes member names and order from the JsonRecord
 * specializations in the header.
 */
#include "server/records.hpp"

namespace quillet::server {

std::string_view pending_status_text(PendingStatus status) {
  switch (status) {
    case PendingStatus::Pending:
      return "pending";
    case PendingStatus::Approved:
      return "approved";
    case PendingStatus::Denied:
      return "denied";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "pending";
}

std::string_view permission_text(Permission permission) {
  switch (permission) {
    case Permission::ReadOnly:
      return "read_only";
    case Permission::UploadOnly:
      return "upload_only";
    case Permission::Full:
      return "full";
  }
  // A value outside the enumerators reads as the narrowest permission, matching the fallback of
  // permission_from_text.
  return "read_only";
}

Permission permission_from_text(std::string_view text) {
  // The match is exact and case-sensitive, so "Full" yields ReadOnly.
  if (text == "full") return Permission::Full;
  if (text == "upload_only") return Permission::UploadOnly;
  return Permission::ReadOnly;
}

namespace {
template <class T>
std::string compact(const T& record) {
  return core::write_json_record(record).value_or(std::string{});
}
}  // namespace

std::string to_json(const ActivityEvent& event) { return compact(event); }
std::string to_json(const Device& device) { return compact(device); }
std::string to_json(const PendingRequestInfo& info) { return compact(info); }
std::string to_json(const Transfer& transfer) { return compact(transfer); }

}  // namespace quillet::server
