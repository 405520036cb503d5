#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

// Reading a request's path segment, query and JSON body. What cannot be read
// is refused before the handler runs, in plain text.
namespace quillet::server::http {

struct Rejection {
  std::uint16_t status = 400;
  std::string text;

  // `status` with `text` as the body, content type "text/plain; charset=utf-8".
  Response response() const;

  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// The `:name` segment, percent-decoded; 400 "Invalid URL: …" when the result
// is not UTF-8 (or the route has no such segment).
std::expected<std::string, Rejection> path_segment(const RouteParams& params, std::string_view name);

struct QueryKey {
  std::string_view name;
  bool required = false;
};

// The values of `keys`, in their order, from the request's form-encoded query
// (none counts as empty): nullopt for an absent optional key. A key given
// twice, or a required key missing, is a 400 refusal.
std::expected<std::vector<std::optional<std::string>>, Rejection> read_query_fields(
    const Request& request, std::initializer_list<QueryKey> keys);

// A request whose body did not arrive whole in time (BodyState::TimedOut):
// 408, in the words of a body that could not be read. The router gives it
// for every route, before any handler.
Rejection body_timed_out();

// The body of a request that must be JSON, checked for content type and size
// but not parsed: 415 without a JSON content type, 413 over the limit, 400
// when it could not be read.
std::expected<std::string_view, Rejection> json_body_text(const Request& request);

// True for "application/json", "application/…+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// A refusal of a JSON text that did not read as a record: 400 for syntax, 422
// for data that does not fit.
Rejection json_rejection(const core::JsonError& error);

// The whole body read as T; what follows the first complete value is ignored.
template <class T>
std::expected<T, Rejection> read_json_body(const Request& request) {
  auto text = json_body_text(request);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = core::read_json_record<T>(*text, {.allow_trailing = true});
  if (!record) return std::unexpected(json_rejection(record.error()));
  return std::move(*record);
}

// A body that may be left out: every refusal reads as no body.
template <class T>
std::optional<T> read_optional_json_body(const Request& request) {
  auto record = read_json_body<T>(request);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace quillet::server::http
