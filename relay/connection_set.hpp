#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// The public connections that are open, so that their number stays within
// its bound and a shutdown can reach them.
namespace quillet::relay {

// What a shutdown may ask of a connection; both calls are thread-safe.
class Connection {
 public:
  virtual ~Connection() = default;
  // Close after the request under way, or now when idle.
  virtual void close_when_idle() = 0;
  // Close now.
  virtual void close_now() = 0;
};

class ConnectionSet {
 public:
  explicit ConnectionSet(std::size_t max_connections,
                         std::size_t max_per_address = std::numeric_limits<std::size_t>::max())
      : max_(max_connections), max_per_address_(max_per_address) {}

  // False when the set is full, `address` (the party the connection comes
  // from) holds its share of it, or the set is draining: the connection is
  // not taken. An empty `address` has no share to keep to (a reverse
  // proxy's connections, which carry every client behind it).
  bool add(const std::shared_ptr<Connection>& connection, const std::string& address = {});
  void remove(const Connection* connection);
  // Every connection closes once idle; later ones are refused.
  void drain();
  void close_all();
  std::size_t size() const;

 private:
  std::vector<std::shared_ptr<Connection>> snapshot() const;

  struct Open {
    std::weak_ptr<Connection> connection;
    std::string address;
  };
  const std::size_t max_;
  const std::size_t max_per_address_;
  mutable std::mutex mutex_;
  std::unordered_map<const Connection*, Open> open_;
  std::unordered_map<std::string, std::size_t> per_address_;
  bool draining_ = false;
};

}  // namespace quillet::relay
