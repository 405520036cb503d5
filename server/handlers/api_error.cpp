/*
 * Turns core errors into HTTP answers and builds the JSON responses. Kinds with a status of their
 * own return at once and are not logged; the others leave the switch, where the full message goes
 * to the log and the client gets only a fixed text.
 */
#include "server/handlers/api_error.hpp"

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/log.hpp"
#include "server/runtime/blocking.hpp"

namespace quillet::server::handlers {

ApiError ApiError::from_core(core::CoreError error) {
  using Kind = core::CoreError::Kind;
  // NotPermitted and Auth send the error's detail to the client, so that text must be fit to show.
  switch (error.kind()) {
    case Kind::PathEscape:
      return {403, kPathEscapes};
    case Kind::NotFound:
      return {404, kNotFound};
    case Kind::NotPermitted:
      return {403, error.detail()};
    case Kind::InvalidPath:
      return {400, kInvalidPath};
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
  core::log::error(kErrorLogTarget, kLogInternalError, {{"error", error.message()}});
  return {500, kInternalError};
}

ApiError ApiError::task_failed() {
  // Passing through from_core as an Io error gets this failure logged and answered with 500.
  return from_core(core::CoreError::io(std::make_error_code(std::errc::io_error),
                                       std::string(runtime::BlockingTaskFailed::kMessage)));
}

ApiError ApiError::from_share_root(core::CoreError error) {
  if (error.kind() == core::CoreError::Kind::NotFound) return ApiError(404, error.message());
  return from_core(std::move(error));
}

http::Response ApiError::response() const {
  http::Response answer = json_response(nlohmann::json{{"error", message}}, status);
  // The header is a plain number of seconds: 90 s is sent as "90".
  if (retry_after) answer.headers.set("retry-after", std::to_string(retry_after->count()));
  return answer;
}

http::Response json_response(const nlohmann::json& value, std::uint16_t status) {
  return json_text_response(core::write_json(value), status);
}

http::Response json_text_response(std::string json, std::uint16_t status) {
  return http::Response::with_body(status, "application/json", std::move(json));
}

}  // namespace quillet::server::handlers
