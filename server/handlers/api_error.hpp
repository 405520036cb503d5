#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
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

  ApiError(std::uint16_t status, std::string_view message) : message(message), status(status) {}
  static ApiError bad_request(std::string_view message) { return {400, message}; }
  static ApiError forbidden(std::string_view message) { return {403, message}; }
  // The fixed answer of each kind; the kinds that mean an internal failure
  // are logged here (once) and answer 500 "internal error".
  static ApiError from_core(core::CoreError error);
  // A task of the blocking pool that did not run to its end: an internal
  // failure like any other.
  static ApiError task_failed();

  // Content type "application/json" and no other header.
  http::Response response() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// A success body: `value` written compactly, object keys in ascending byte
// order, text that is not UTF-8 replaced; content type "application/json".
http::Response json_response(const nlohmann::json& value, std::uint16_t status = 200);
// The same for JSON text that is already written (records in declared order).
http::Response json_text_response(std::string json, std::uint16_t status = 200);

}  // namespace quillet::server::handlers
