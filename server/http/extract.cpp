/*
 * Turns the raw parts of a request into values a handler can use, or into a Rejection carrying the
 * status and text to send. Path and query text is percent-decoded here, while a JSON body passes
 * the content type, arrival state and size checks before it is handed on as text. Parse errors
 * come back through json_rejection(), which picks the status.
 */
#include "server/http/extract.hpp"

#include "core/text.hpp"
#include "server/http/form.hpp"
#include "server/http/syntax.hpp"

namespace quillet::server::http {

namespace {

constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";

// `;` name=value pairs after a media type; value a token or a quoted string.
bool valid_parameters(std::string_view rest) {
  // Each round consumes one parameter. A trailing ";" is accepted, so "; charset=utf-8;" passes,
  // while "; charset" fails for want of "=".
  for (;;) {
    skip_ows(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    skip_ows(rest);
    if (rest.empty()) return true;
    if (take_token(rest).empty() || rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      for (;;) {
        if (rest.empty()) return false;
        const char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') break;
        // The character after a backslash is skipped unseen, so an escaped quote does not end the
        // string; a backslash at the very end is refused.
        if (c == '\\') {
          if (rest.empty()) return false;
          rest.remove_prefix(1);
        }
      }
    } else if (take_token(rest).empty()) {
      return false;
    }
  }
}

}  // namespace

Rejection body_timed_out() { return {408, std::string(kBufferPrefix) + std::string(kBodyTimedOut)}; }

Response Rejection::response() const {
  return Response::with_body(status, "text/plain; charset=utf-8", text);
}

std::expected<std::string, Rejection> path_segment(const RouteParams& params, std::string_view name) {
  const std::string* raw = params.raw(name);
  std::string decoded = raw != nullptr ? percent_decode(*raw) : std::string();
  // UTF-8 is checked after decoding, since escapes can produce bytes the raw segment did not show:
  // "%FF" is plain ASCII until decoded.
  if (raw == nullptr || !core::is_valid_utf8(decoded)) {
    return std::unexpected(Rejection{400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"});
  }
  return decoded;
}

std::expected<std::vector<std::optional<std::string>>, Rejection> read_query_fields(
    const Request& request, std::initializer_list<QueryKey> keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  for (auto& [name, value] : parse_form(request.query().value_or(std::string_view()))) {
    // The position of the key in `keys` is also its slot in `values`. Names not asked for are
    // ignored, even when repeated.
    std::size_t index = 0;
    for (const QueryKey& key : keys) {
      if (key.name == name) break;
      ++index;
    }
    if (index == keys.size()) continue;
    // An empty value still fills its slot, so "a=&a=1" counts as a duplicate. This is found while
    // reading, and so is reported ahead of a missing field.
    if (values[index]) {
      return std::unexpected(Rejection{400, std::string(kQueryPrefix) + "duplicate field `" + name + "`"});
    }
    values[index] = std::move(value);
  }
  std::size_t index = 0;
  for (const QueryKey& key : keys) {
    if (key.required && !values[index]) {
      return std::unexpected(
          Rejection{400, std::string(kQueryPrefix) + "missing field `" + std::string(key.name) + "`"});
    }
    ++index;
  }
  return values;
}

bool is_json_content_type(std::string_view value) {
  if (!is_visible_ascii_or_tab(value)) return false;
  std::string_view rest = value;
  const std::string type = lower_ascii(take_token(rest));
  if (type.empty() || rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  const std::string subtype = lower_ascii(take_token(rest));
  // Parameters must be well formed even though their values are not used: "application/json; x" is
  // refused.
  if (subtype.empty() || !valid_parameters(rest)) return false;
  if (type != "application") return false;
  if (subtype == "json") return true;
  // For "problem+json" the text after the plus is "json", which matches; without a plus only the
  // exact subtype "json" does.
  const auto plus = subtype.find('+');
  return plus != std::string::npos && subtype.substr(plus + 1) == "json";
}

std::expected<std::string_view, Rejection> json_body_text(const Request& request) {
  // The content type is judged before the body state, so an oversized body of the wrong type gets
  // 415 rather than 413.
  const std::string* content_type = request.headers.find("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    return std::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
  }
  switch (request.body_state) {
    case BodyState::Complete:
      break;
    case BodyState::OverLimit:
      return std::unexpected(Rejection{413, std::string(kBufferPrefix) + "length limit exceeded"});
    case BodyState::ReadError:
      return std::unexpected(Rejection{400, std::string(kBufferPrefix) + request.body_error});
    case BodyState::TimedOut:
      return std::unexpected(body_timed_out());
  }
  // Bodies handed over whole (through the relay) meet the same limit here.
  if (request.body.size() > kBodyLimit) {
    return std::unexpected(Rejection{413, std::string(kBufferPrefix) + "length limit exceeded"});
  }
  // The view points into the request's own body, so the request must outlive it and its body must
  // stay unchanged.
  return std::string_view(request.body);
}

Rejection json_rejection(const core::JsonError& error) {
  if (error.kind == core::JsonErrorKind::Syntax) {
    return {400, "Failed to parse the request body as JSON: " + error.message};
  }
  return {422, "Failed to deserialize the JSON body into the target type: " + error.with_path()};
}

}  // namespace quillet::server::http
