#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "server/http/limits.hpp"
#include "server/runtime/asio.hpp"
#include "server/runtime/one_shot.hpp"

namespace quillet::server::http {

class Connection;

// The open connections of one listener, so that a shutdown can reach them
// and wait for them, the caps on how many there are, and the limits they
// all keep. Thread-safe.
class ConnectionSet {
 public:
  explicit ConnectionSet(ListenerLimits limits);

  const ListenerLimits& limits() const { return limits_; }
  // The most connections open at once: max_connections, lowered to keep
  // the descriptor reserve within the process's limit.
  std::size_t cap() const { return cap_; }

  // Adds the connection unless that would pass the cap overall or for its
  // peer's address; false when it was not added (it is to be closed). At
  // the overall cap, a peer below its fair share gets the place of another
  // peer's connection that is no work yet, which is closed (see
  // ListenerLimits::max_connections for which one).
  bool try_add(const std::shared_ptr<Connection>& connection);
  // How long a kept-alive connection waits for its next request now.
  std::chrono::milliseconds keep_alive_wait();
  void remove(const Connection* connection);
  // Tells every connection, present and future, to close once idle.
  void drain();
  // Ends every connection, present and future, at once: answers in progress
  // stop where they are.
  void close_all();
  // Completes once draining and no connection is left open (true), or when
  // the waiting coroutine is cancelled (false).
  asio::awaitable<bool> wait_drained() { return drained_.wait(); }

 private:
  struct Entry {
    std::weak_ptr<Connection> connection;
    std::optional<asio::ip::address> peer;
    std::uint64_t order = 0;  // when it was accepted
    bool evicted = false;     // closed to make room, not yet gone
  };
  // The connection to close for `newcomer`: one of a peer holding at least
  // `fair_share`, reading a head rather than waiting for one, then of the
  // peer holding the most, then the oldest; null when there is none.
  Entry* eviction_candidate_locked(const std::optional<asio::ip::address>& newcomer, std::size_t fair_share);
  // One connection fewer for `peer`, which is forgotten at none.
  void uncount_locked(const asio::ip::address& peer);
  // The connections still alive, so that they can be told outside the lock.
  std::vector<std::shared_ptr<Connection>> open_connections_locked() const;
  struct AddressHash {
    std::size_t operator()(const asio::ip::address& address) const;
  };

  const ListenerLimits limits_;
  const std::size_t cap_;
  std::mutex mutex_;
  // Keyed by address so that a close among many thousands is cheap.
  std::unordered_map<const Connection*, Entry> open_;
  // Connections per peer address, those closed to make room left out.
  std::unordered_map<asio::ip::address, std::size_t, AddressHash> per_peer_;
  // Whether the last connection refused was refused by the overall cap:
  // reaching it is logged once, not once per connection.
  bool at_cap_ = false;
  std::uint64_t accepted_ = 0;
  // Connections closed to make room that have not left the set yet: they
  // no longer count against the cap.
  std::size_t evicting_ = 0;
  bool draining_ = false;
  bool closing_all_ = false;
  runtime::OneShot drained_;
};

}  // namespace quillet::server::http
