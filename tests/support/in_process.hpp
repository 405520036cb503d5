#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/http/router.hpp"

// Requests handed to a router in process, with no socket at all.
namespace quillet::test_support {

// Runs one coroutine to its end on an io_context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

server::http::Request make_request(std::string method, std::string target, server::http::Headers headers = {},
                                   std::string body = {});

// A response with its body read to the end.
struct Answer {
  std::uint16_t status = 0;
  server::http::Headers headers;
  std::string body;
  bool streamed = false;
  std::string stream_error;  // how a streamed body failed, if it did
};

Answer call(const server::http::Router& router, server::http::Request request);

// The body of an API error answer, {"error":message}, as the server writes it.
std::string error_body(std::string_view message);

}  // namespace quillet::test_support
