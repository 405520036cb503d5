#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/giving_way.hpp"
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
    GaveWay,       // the tunnel gave the request's place to a newcomer
  };
  std::optional<ResponseHead> head;
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  End end = End::Open;
};

class Exchange {
 public:
  // `pace`: how the pace of the request's body is judged (see give_way).
  Exchange(const boost::asio::any_io_executor& session_executor, std::shared_ptr<ReaderFlow> flow,
           std::size_t buffer_limit, BodyPace::Rule pace)
      : session_wakeup_(session_executor), flow_(std::move(flow)), limit_(buffer_limit), pace_rule_(pace) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // --- the tunnel's reader ---
  // False when the frame comes out of order (a second head, a piece before
  // the head): the host broke the protocol. A put does not wake the
  // session: wake_session does, once the reader has put all that one
  // socket read brought, so that the session takes it in one batch.
  bool put_head(ResponseHead head);
  // A piece of the body, copied here (its one copy). A small piece joins
  // the one held before it, so that however small the pieces a host
  // sends, what the client waits for is a few pieces that cost their
  // bytes, and its write a few buffers.
  bool put_piece(std::string_view piece);
  // False for a RESPONSE_END before the head.
  bool put_end(ResponseBatch::End end);
  // `here`: on the calling thread once its handler is done (see Wakeup).
  void wake_session(bool here);
  // True while more than the limit waits for the client (and it has not
  // gone).
  bool over_limit();

  // --- the tunnel, when it is full (under its lock) ---
  // When the request's body is still arriving and nothing of its answer
  // has: how its body has moved up to `now` (the id is the caller's to
  // fill in).
  std::optional<ArrivingBody> arriving_body(std::chrono::steady_clock::time_point now) const;
  // Ends the request, whose body is still arriving, so that a newcomer may
  // take its place: the session learns it (GaveWay) and stops at once; the
  // newcomer tells the host. False when its body has ended or its answer
  // begun meanwhile.
  bool give_way();

  // --- the public session ---
  // While the session relays the request's body: `interrupt` is called
  // (from any thread, at most once) as soon as the body must stop: the
  // host's answer or ABORT has begun, the tunnel closed, or the request
  // gave way. The session's reads of the body must end then, so that a
  // refusal reaches the client at once and the host is not sent a body it
  // does not want.
  void body_begins(std::function<void()> interrupt);
  // A piece of `bytes` of the body came from the client.
  void body_moved(std::size_t bytes);
  // Whether the body must stop (see body_begins).
  bool body_interrupted();
  // The body has ended (or the session stops relaying it): no interrupt
  // after this. What stopped it, if anything: None, GaveWay, or Answered
  // (an answer or an end has begun; take() gives it).
  enum class BodyStop { None, Answered, GaveWay };
  BodyStop body_ends();
  // Waits until something has arrived, then takes all of it.
  boost::asio::awaitable<ResponseBatch> take();
  // The session has stopped taking: what is held is dropped, later puts
  // are dropped, a reader that waited for this client goes on.
  void abandon();

 private:
  // The interrupt to call now, if the body is still relayed (under the lock).
  std::function<void()> interrupt_locked();

  mutable std::mutex mutex_;
  ResponseBatch held_;
  bool head_seen_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
  bool session_waiting_ = false;
  bool gave_way_ = false;
  // While the session relays the body.
  bool body_open_ = false;
  bool body_interrupted_ = false;
  std::function<void()> interrupt_;
  std::optional<BodyPace> pace_;  // from body_begins
  Wakeup session_wakeup_;
  const std::shared_ptr<ReaderFlow> flow_;
  const std::size_t limit_;
  const BodyPace::Rule pace_rule_;
};

}  // namespace quillet::relay
