#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// How many event streams may be open at once. A stream holds a connection
// and a receiver for as long as its client likes, so without a bound one
// device, or one address, could hold every descriptor and make every event
// wake thousands of streams. Streams are counted per bearer token, per peer
// address and overall; requests through the relay tunnel carry no peer
// address and share one count of their own.
namespace quillet::server {

class EventStreamCaps {
 public:
  struct Limits {
    std::size_t per_token = 0;
    std::size_t per_peer = 0;
    std::size_t without_peer = 0;  // all requests that carry no peer address together
    std::size_t overall = 0;
  };

  // Who opens a stream: the bearer token it sent, if any, and its peer
  // address, absent through the tunnel.
  struct Opener {
    std::optional<std::string> token;
    std::optional<std::string> peer;
  };

  // One open stream's place in the counts; given back when destroyed, also
  // after the caps themselves are gone.
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class EventStreamCaps;
    struct Counts;
    Slot(std::shared_ptr<Counts> counts, Opener opener);

    std::shared_ptr<Counts> counts_;
    Opener opener_;
  };

  explicit EventStreamCaps(Limits limits);

  // A slot for a new stream, or nullopt when any of its counts is full.
  std::optional<Slot> admit(Opener opener);
  std::size_t open_streams() const;

 private:
  std::shared_ptr<Slot::Counts> counts_;
};

}  // namespace quillet::server
