#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/reader_flow.hpp"
#include "relay/wakeup.hpp"

// One relayed request's way back: the tunnel's reader puts the host's
// answer in, the public session that made the request takes it out.
//
// Back-pressure: the reader asks over_limit() after each piece; while the
// client has more than the buffer limit waiting, the tunnel's reader holds
// back (see Tunnel) until the session has taken it (or gone). What the
// exchange holds is counted in the tunnel's ReaderFlow, which every take
// and drop tells.
namespace quillet::relay {

struct ResponseHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
};

// Everything that arrived since the last take.
struct ResponseBatch {
  enum class End {
    Open,          // more to come
    Complete,      // RESPONSE_END
    HostAborted,   // ABORT from the host
    TunnelClosed,  // the tunnel ended first
  };
  std::optional<ResponseHead> head;
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  End end = End::Open;
};

class Exchange {
 public:
  Exchange(const boost::asio::any_io_executor& session_executor, std::shared_ptr<ReaderFlow> flow,
           std::size_t buffer_limit)
      : session_wakeup_(session_executor), flow_(std::move(flow)), limit_(buffer_limit) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // --- the tunnel's reader ---
  // False when the frame comes out of order (a second head, a piece before
  // the head): the host broke the protocol. A put does not wake the
  // session: wake_session does, once the reader has put all that one
  // socket read brought, so that the session takes it in one batch.
  bool put_head(ResponseHead head);
  bool put_piece(std::string piece);
  // False for a RESPONSE_END before the head.
  bool put_end(ResponseBatch::End end);
  // `here`: on the calling thread once its handler is done (see Wakeup).
  void wake_session(bool here);
  // True while more than the limit waits for the client (and it has not
  // gone).
  bool over_limit();

  // --- the public session ---
  // Waits until something has arrived, then takes all of it.
  boost::asio::awaitable<ResponseBatch> take();
  // The session has stopped taking: what is held is dropped, later puts
  // are dropped, a reader that waited for this client goes on.
  void abandon();

 private:
  std::mutex mutex_;
  ResponseBatch held_;
  bool head_seen_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
  bool session_waiting_ = false;
  Wakeup session_wakeup_;
  const std::shared_ptr<ReaderFlow> flow_;
  const std::size_t limit_;
};

}  // namespace quillet::relay
