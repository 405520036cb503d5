#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/handlers/texts.hpp"
#include "server/http/response.hpp"

namespace quillet::server::handlers {

// The error answer of a handler: `status` with {"error": message}.
struct ApiError {
  std::string message;
  std::uint16_t status = 500;
  // Sent as Retry-After, in whole seconds, when present.
  std::optional<std::chrono::seconds> retry_after;

  ApiError(std::uint16_t status, std::string_view message) : message(message), status(status) {}
  static ApiError bad_request(std::string_view message) { return {400, message}; }
  static ApiError forbidden(std::string_view message) { return {403, message}; }
  // A spent budget: 429, and when a try counts again.
  static ApiError too_many(std::string_view message, std::chrono::seconds retry_after) {
    ApiError error(429, message);
    error.retry_after = retry_after;
    return error;
  }
  // The fixed answer of each kind; the kinds that mean an internal failure
  // are logged here (once) and answer 500 "internal error".
  static ApiError from_core(core::CoreError error);
  // A share's root that could not be opened: one that is gone (the folder
  // removed while shared) is 404 with the core's own text, "path not found
  // inside shared folder"; anything else as from_core.
  static ApiError from_share_root(core::CoreError error);
  // A task of the blocking pool that did not run to its end: an internal
  // failure like any other.
  static ApiError task_failed();

  // Content type "application/json", and Retry-After when set.
  http::Response response() const;


  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// A success body: `value` written compactly, object keys in ascending byte
// order, text that is not UTF-8 replaced; content type "application/json".
http::Response json_response(const nlohmann::json& value, std::uint16_t status = 200);
// The same for JSON text that is already written (records in declared order).
http::Response json_text_response(std::string json, std::uint16_t status = 200);

}  // namespace quillet::server::handlers
