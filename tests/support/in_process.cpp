#include "tests/support/in_process.hpp"

#include <nlohmann/json.hpp>

namespace quillet::test_support {

namespace http = server::http;

http::Request make_request(std::string method, std::string target, http::Headers headers, std::string body) {
  http::Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

Answer call(const http::Router& router, http::Request request) {
  return run([](http::Router router, http::Request request) -> boost::asio::awaitable<Answer> {
    http::Response response = co_await router.handle(std::move(request));
    Answer answer{response.status, response.headers, {}, response.has_stream(), {}};
    auto body = co_await http::collect_body(response);
    if (body) {
      answer.body = std::move(*body);
    } else {
      answer.stream_error = std::move(body.error());
    }
    co_return answer;
  }(router, std::move(request)));
}

std::string error_body(std::string_view message) { return nlohmann::json{{"error", message}}.dump(); }

}  // namespace quillet::test_support
