#include "tests/support/lan_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/lan_listener.hpp"

namespace quillet::test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

LanServer::LanServer(server::http::Router router, std::optional<tcp::endpoint> address,
                     server::http::ListenerLimits limits)
    : address_(address.value_or(tcp::endpoint(asio::ip::address_v4::loopback(), free_port()))),
      guard_(io_.get_executor()) {
  auto [sender, signal] = server::runtime::make_shutdown_channel();
  sender_.emplace(std::move(sender));
  start(std::move(router), std::move(signal), limits);
}

LanServer::LanServer(server::http::Router router, tcp::endpoint address, server::runtime::ShutdownSignal signal)
    : address_(address), guard_(io_.get_executor()) {
  start(std::move(router), std::move(signal));
}

void LanServer::start(server::http::Router router, server::runtime::ShutdownSignal signal,
                      server::http::ListenerLimits limits) {
  result_ = asio::co_spawn(io_,
                           server::http::serve_lan(std::move(router), address_, std::move(signal), "Lan", limits),
                           asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
  for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
}

LanServer::~LanServer() {
  if (sender_) sender_->send();
  if (result_.valid()) result_.wait_for(10s);
  guard_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

bool LanServer::wait_until_listening(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(address_, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<LanServer::Result> LanServer::result_within(std::chrono::milliseconds limit) {
  if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result_.get();
}

void LanServer::shutdown() {
  if (sender_) sender_->send();
}

void LanServer::cancel() {
  asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::all); });
}

std::string LanServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(address_.port()) + std::string(target);
}

}  // namespace quillet::test_support
