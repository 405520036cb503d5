/*
 * Drives a Router directly from a test and records log events. call() hands run() a coroutine that
 * handles the request and then reads the body, so the caller gets a finished Answer. LogCapture
 * works apart from that, through the log's shared sinks and filter, so it must exist before the
 * code whose events are wanted.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

namespace quillet::server::http::testing {

// Runs one coroutine to its end on an io_context of its own.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  // An exception that leaves the coroutine is kept in the future and thrown again here.
  return result.get();
}

inline Request make_request(std::string method, std::string target, Headers headers = {},
                            std::string body = {}) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

// A response with its body read to the end.
struct Answer {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  bool streamed = false;
  // Empty when the body was read to its end; when set, body stays empty even if some pieces came
  // before the failure.
  std::string stream_error;
};

inline Answer call(const Router& router, Request request) {
  // The lambda captures nothing and takes both values as parameters, so the coroutine frame owns
  // them across suspensions.
  return run([](Router router, Request request) -> asio::awaitable<Answer> {
    Response response = co_await router.handle(std::move(request));
    Answer answer{response.status, response.headers, {}, response.has_stream(), {}};
    auto body = co_await collect_body(response);
    if (body) {
      answer.body = std::move(*body);
    } else {
      answer.stream_error = std::move(body.error());
    }
    co_return answer;
  }(router, std::move(request)));
}

// Captures log events for the life of the object, at every level.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<core::log::MemorySink>()), registration_(core::log::add_sink(sink_)) {
    core::log::set_filter(*core::log::Filter::parse("trace"));
  }
  ~LogCapture() { core::log::set_filter(core::log::Filter::from_env()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<core::log::Event> events() const { return sink_->events(); }
  std::vector<core::log::Event> events(core::log::Level level, std::string_view target) const {
    std::vector<core::log::Event> found;
    for (auto& event : sink_->events()) {
      if (event.level == level && event.target == target) found.push_back(std::move(event));
    }
    return found;
  }

 private:
  // Declared before registration_, whose initializer passes it to add_sink; destruction runs the
  // other way, so the registration goes first.
  std::shared_ptr<core::log::MemorySink> sink_;
  core::log::SinkRegistration registration_;
};

}  // namespace quillet::server::http::testing
