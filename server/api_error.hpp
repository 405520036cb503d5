#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/http/response.hpp"

namespace quillet::server {

inline constexpr std::string_view kErrorLogTarget = "quillet_server::error";

// The error answer of a handler: `status` with {"error": message}.
struct ApiError {
  std::string message;
  std::uint16_t status = 500;

  ApiError(std::uint16_t status, std::string message) : message(std::move(message)), status(status) {}
  static ApiError bad_request(std::string message) { return {400, std::move(message)}; }
  static ApiError forbidden(std::string message) { return {403, std::move(message)}; }
  // The fixed answer of each kind; the kinds that mean an internal failure
  // are logged here (once) and answer 500 "internal error".
  static ApiError from_core(core::CoreError error);

  // Content type "application/json" and no other header.
  http::Response response() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// A success body: `value` written compactly, object keys in ascending byte
// order, text that is not UTF-8 replaced; content type "application/json".
http::Response json_response(const nlohmann::json& value, std::uint16_t status = 200);
// The same for JSON text that is already written (records in declared order).
http::Response json_text_response(std::string json, std::uint16_t status = 200);

}  // namespace quillet::server
