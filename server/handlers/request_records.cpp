/*
 * Reads query fields into typed records: each reader lists its field names once, then takes the
 * values by position, so the list and the indexes must keep the same order.
 */
#include "server/handlers/request_records.hpp"

namespace quillet::server::handlers {

std::expected<PathQuery, http::Rejection> read_path_query(const http::Request& request) {
  auto fields = http::read_query_fields(request, {{"path"}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  return PathQuery{std::move((*fields)[0]).value_or("")};
}

std::expected<PollQuery, http::Rejection> read_poll_query(const http::Request& request) {
  // The true marks requestId as required: without it the read fails, so the value can be
  // dereferenced unchecked.
  auto fields = http::read_query_fields(request, {{"requestId", true}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  return PollQuery{std::move(*(*fields)[0])};
}

std::expected<MediaQuery, http::Rejection> read_media_query(const http::Request& request) {
  auto fields = http::read_query_fields(request, {{"path"}, {"token"}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  return MediaQuery{std::move((*fields)[0]).value_or(""), std::move((*fields)[1])};
}

}  // namespace quillet::server::handlers
