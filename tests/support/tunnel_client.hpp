#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// A WebSocket client that stands in for a host on a relay's tunnel: it
// sends and receives whole messages of raw bytes (the test builds and reads
// the frames), with a thread of its own that reads all the time, so pings
// are answered, unless told not to read.
namespace quillet::test_support {

class TunnelClient {
 public:
  struct Refusal {
    int status = 0;  // the HTTP status that refused the upgrade; 0 for another failure
    std::string text;
  };
  struct Message {
    bool binary = true;
    std::string bytes;
  };

  struct CloseFrame {
    int code = 0;
    std::string reason;
  };

  // Opens ws://127.0.0.1:`port``target` from the address `source` (any
  // 127.0.0.N stands for another party). With `read_limit` set, reading
  // stops after that many messages: pings then go unanswered and the
  // relay's messages pile up.
  static std::expected<std::unique_ptr<TunnelClient>, Refusal> connect(
      std::uint16_t port, const std::string& target, std::optional<std::size_t> read_limit = std::nullopt,
      const std::string& source = "127.0.0.1");
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;
  ~TunnelClient();

  // One message; false when it could not be sent within `timeout` (the
  // relay does not read) or the connection is gone.
  bool send(std::string bytes, bool binary = true, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message, waiting up to `timeout`; nothing at the time limit or
  // once the connection has ended and every message was taken.
  std::optional<Message> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the relay ends the connection within `timeout` (messages still
  // waiting are dropped).
  bool ends_within(std::chrono::milliseconds timeout);
  // Closes at once, without a closing handshake.
  void drop();

  // A header of the relay's 101 (empty when it had none).
  std::string upgrade_header(const std::string& name) const;
  // The relay's close frame, waiting up to 10 s for the connection to end;
  // nothing when it ended without one.
  std::optional<CloseFrame> close_frame();

 private:
  struct Impl;
  explicit TunnelClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::test_support
