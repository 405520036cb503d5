#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace quillet::server::http {

// A deadline on what one socket waits for: when it passes, every operation
// waiting on the socket is cancelled, and passed() tells that from any other
// failure. When bytes are found waiting unread as it passes, this side fell
// behind rather than the peer, and it waits a little longer. It may be moved
// earlier or later at any time; moving it later or clearing it costs no
// new timer wait, so a connection that sets one per request keeps a single
// wait in the timer queue. Used only on the socket's strand.
class SocketDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SocketDeadline(boost::asio::ip::tcp::socket& socket);

  // The object that owns the socket and this deadline: a timer that fires
  // once it is gone does nothing.
  void tie_to(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

  void expire_at(Clock::time_point due);
  void expire_after(Clock::duration wait) { expire_at(Clock::now() + wait); }
  // Brings the deadline forward to `due` unless it is due earlier already.
  void expire_no_later_than(Clock::time_point due);
  // No deadline.
  void clear();

  bool passed() const { return passed_; }
  bool active() const { return due_ != Clock::time_point::max(); }

 private:
  void wait();

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer timer_;
  std::weak_ptr<const void> owner_;
  Clock::time_point due_ = Clock::time_point::max();
  bool waiting_ = false;
  bool passed_ = false;
};

}  // namespace quillet::server::http
