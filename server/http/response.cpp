/*
 * Builds the three kinds of response body (none, whole, streamed) and drains one back into a
 * string.
 */
#include "server/http/response.hpp"

namespace quillet::server::http {

Response Response::empty(std::uint16_t status) {
  Response response;
  response.status = status;
  return response;
}

Response Response::with_body(std::uint16_t status, std::string content_type, std::string body) {
  Response response;
  response.status = status;
  response.headers.add("content-type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

Response Response::stream(std::uint16_t status, Headers headers, StreamBody body) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

asio::awaitable<std::expected<std::string, std::string>> collect_body(Response& response) {
  // Copies the text, so the response keeps its body; a stream, by contrast, is used up by the loop
  // below.
  if (auto* text = std::get_if<std::string>(&response.body)) co_return *text;
  auto* stream = std::get_if<StreamBody>(&response.body);
  // Covers both no body at all and a StreamBody holding a null pointer.
  if (stream == nullptr || *stream == nullptr) co_return std::string();
  std::string all;
  for (;;) {
    Pull pull = co_await (*stream)->next();
    // An error discards the pieces gathered so far, so a partial body is never returned as whole.
    if (!pull) co_return std::unexpected(std::move(pull.error()));
    if (!*pull) co_return all;
    all += **pull;
  }
}

}  // namespace quillet::server::http
