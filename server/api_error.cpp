/*
 * Turns core failures into an HTTP status and a message for the client, and wraps these, like
 * other JSON values, in a response. The helpers chain: response() builds the object,
 * json_response() serialises it, json_text_response() sets the content type.
 */
#include "server/api_error.hpp"

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/log.hpp"

namespace quillet::server {

ApiError ApiError::from_core(core::CoreError error) {
  using Kind = core::CoreError::Kind;
  switch (error.kind()) {
    case Kind::PathEscape:
      return {403, "path escapes the shared folder"};
    case Kind::NotFound:
      return {404, "not found"};
    case Kind::NotPermitted:
      // Here and for Auth the core's own detail reaches the client, so it must hold only what a
      // client may read.
      return {403, error.detail()};
    case Kind::InvalidPath:
      return {400, "invalid path"};
    case Kind::Auth:
      return {401, error.detail()};
    case Kind::Config:
    case Kind::Io:
    case Kind::TomlDe:
    case Kind::TomlSer:
    case Kind::Sqlite:
    case Kind::Json:
      break;
  }
  // The cause goes to the log alone; the client gets a fixed text.
  core::log::error(kErrorLogTarget, "internal error", {{"error", error.message()}});
  return {500, "internal error"};
}

http::Response ApiError::response() const {
  return json_response(nlohmann::json{{"error", message}}, status);
}

http::Response json_response(const nlohmann::json& value, std::uint16_t status) {
  return json_text_response(core::write_json(value), status);
}

http::Response json_text_response(std::string json, std::uint16_t status) {
  return http::Response::with_body(status, "application/json", std::move(json));
}

}  // namespace quillet::server
