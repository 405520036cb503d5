#pragma once

#include "server/handlers/handler_context.hpp"

// The share list and the two ways of pairing a device with a share: by the
// host PIN or the share's password (start, confirm), and by a request that
// the owner approves (request, poll). None of them asks for a token.
namespace quillet::server::handlers {

// GET /shares
asio::awaitable<http::Response> shares_list(HandlerContext context, http::Request request,
                                            http::RouteParams params);
// POST /shares/:id/pair/start
asio::awaitable<http::Response> pair_start(HandlerContext context, http::Request request,
                                           http::RouteParams params);
// POST /shares/:id/pair/confirm with a PairConfirmBody
asio::awaitable<http::Response> pair_confirm(HandlerContext context, http::Request request,
                                             http::RouteParams params);
// POST /shares/:id/pair/request with an optional PairRequestBody
asio::awaitable<http::Response> pair_request(HandlerContext context, http::Request request,
                                             http::RouteParams params);
// GET /shares/:id/pair/poll?requestId=…
asio::awaitable<http::Response> pair_poll(HandlerContext context, http::Request request,
                                          http::RouteParams params);

}  // namespace quillet::server::handlers
