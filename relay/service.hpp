#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "relay/options.hpp"
#include "relay/service_context.hpp"

// The relay service as a whole: the listener, its threads (an event loop
// each), and the graceful stop (no new connections; requests under way get the shutdown
// grace to finish; then every tunnel is closed with a closing handshake).
namespace quillet::relay {

class RelayService {
 public:
  // Binds the listener and loads the certificate; nothing runs yet.
  static std::expected<std::unique_ptr<RelayService>, std::string> create(Options options);
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;
  ~RelayService();

  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  const std::string& public_base() const { return context_->public_base; }
  // {"listen":"HOST:PORT","publicBase":"URL"}
  std::string ready_line() const;

  // SIGINT and SIGTERM stop the service gracefully.
  void stop_on_signals();
  // Serves on the calling thread and the other threads of the service until
  // it has stopped.
  void run();
  // Starts the graceful stop; any thread may call it.
  void stop();

 private:
  explicit RelayService(Options options);
  boost::asio::awaitable<void> accept_loop();
  template <class Session>
  void start_session(std::shared_ptr<Session> session, const std::string& address);
  boost::asio::awaitable<void> shut_down();

  boost::asio::io_context io_;  // the calling thread's loop: the listener, the stop, connections
  boost::asio::strand<boost::asio::io_context::executor_type> control_;
  // One event loop per further thread, each run by that thread alone, as
  // nginx runs its workers: connections are handed to them in turn, and
  // a connection's work never waits for another thread's lock or wakes
  // one, except where a request meets its host's tunnel on another loop.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> loops_kept_;
  std::size_t next_loop_ = 0;  // on control_
  const std::shared_ptr<ServiceContext> context_;
  unsigned threads_ = 1;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::optional<boost::asio::signal_set> signals_;
  bool stopping_ = false;  // on control_
};

}  // namespace quillet::relay
