#include "server/http/socket_deadline.hpp"

namespace quillet::server::http {

namespace {
// How much longer a deadline waits when the bytes it waited for have come.
constexpr std::chrono::milliseconds kBehindGrace{200};
}  // namespace

SocketDeadline::SocketDeadline(boost::asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(socket.get_executor()) {}

void SocketDeadline::expire_at(Clock::time_point due) {
  due_ = due;
  passed_ = false;
  // A wait due sooner finds the later deadline when it fires and waits on.
  if (waiting_ && timer_.expiry() <= due) return;
  timer_.expires_at(due);
  wait();
}

void SocketDeadline::expire_no_later_than(Clock::time_point due) {
  if (due < due_) expire_at(due);
}

// The wait stays: a connection clears its deadline and sets the next one
// for every request, and a cancelled wait costs a completion through the
// scheduler each time. The wait finds no deadline when it fires and ends.
void SocketDeadline::clear() {
  due_ = Clock::time_point::max();
  passed_ = false;
}

void SocketDeadline::wait() {
  waiting_ = true;
  timer_.async_wait([this, owner = owner_](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    // Cancelled: moved earlier (a wait of its own is pending then), or the
    // timer is gone.
    if (!alive || ec) return;
    if (due_ == Clock::time_point::max()) {
      waiting_ = false;
      return;
    }
    // A wait that was already done when the deadline moved decides by
    // the deadline as it is now.
    if (Clock::now() < due_) {
      timer_.expires_at(due_);
      wait();
      return;
    }
    // Bytes waiting unread: this side fell behind (its threads were busy),
    // not the peer; the peer is judged once they have been read.
    boost::system::error_code unknown;
    if (socket_.available(unknown) > 0 && !unknown) {
      timer_.expires_after(kBehindGrace);
      wait();
      return;
    }
    waiting_ = false;
    passed_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
}

}  // namespace quillet::server::http
