/*
 * Turns a request's query into typed records: each reader asks read_query_fields for named fields,
 * passes its Rejection on unchanged, and moves the values out by position.
 */
#include "server/http/request_records.hpp"

namespace quillet::server::http {

std::expected<PathQuery, Rejection> read_path_query(const Request& request) {
  auto fields = read_query_fields(request, {{"path"}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  return PathQuery{std::move((*fields)[0]).value_or("")};
}

std::expected<PollQuery, Rejection> read_poll_query(const Request& request) {
  auto fields = read_query_fields(request, {{"requestId", true}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Dereferenced unchecked, so this relies on the `true` flag above having rejected a request
  // without requestId.
  return PollQuery{std::move(*(*fields)[0])};
}

std::expected<MediaQuery, Rejection> read_media_query(const Request& request) {
  auto fields = read_query_fields(request, {{"path"}, {"token"}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  return MediaQuery{std::move((*fields)[0]).value_or(""), std::move((*fields)[1])};
}

}  // namespace quillet::server::http
