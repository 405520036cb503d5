#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <string>

#include "relay/service_context.hpp"
#include "relay/tunnel_socket.hpp"

// A host's way in: the WebSocket upgrade, exactly one REGISTER first, the
// slug and REGISTERED, then the tunnel until it ends.
namespace quillet::relay {

// `socket` holds the connection whose upgrade request is `request`, and
// `already_read` what came behind that request in the same reads;
// `reservation` is its place among the tunnels.
boost::asio::awaitable<void> serve_tunnel(std::unique_ptr<TunnelSocket> socket,
                                          boost::beast::http::request<boost::beast::http::empty_body> request,
                                          std::string already_read, TunnelRegistry::Reservation reservation,
                                          std::shared_ptr<ServiceContext> context, std::string peer);

}  // namespace quillet::relay
