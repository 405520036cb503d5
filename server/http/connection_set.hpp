#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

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
  // peer's address; false when it was not added (it is to be closed).
  bool try_add(const std::shared_ptr<Connection>& connection);
  void remove(const Connection* connection);
  // Tells every connection, present and future, to close once idle.
  void drain();
  // Completes once draining and no connection is left open (true), or when
  // the waiting coroutine is cancelled (false).
  asio::awaitable<bool> wait_drained() { return drained_.wait(); }

 private:
  struct Entry {
    std::weak_ptr<Connection> connection;
    std::optional<asio::ip::address> peer;
  };
  struct AddressHash {
    std::size_t operator()(const asio::ip::address& address) const;
  };

  const ListenerLimits limits_;
  const std::size_t cap_;
  std::mutex mutex_;
  // Keyed by address so that a close among many thousands is cheap.
  std::unordered_map<const Connection*, Entry> open_;
  std::unordered_map<asio::ip::address, std::size_t, AddressHash> per_peer_;
  // Whether the last connection refused was refused by the overall cap:
  // reaching it is logged once, not once per connection.
  bool at_cap_ = false;
  bool draining_ = false;
  runtime::OneShot drained_;
};

}  // namespace quillet::server::http
