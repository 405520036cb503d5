#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/relay/wire_budget.hpp"

// What the unfinished messages of hosts may make the relay hold: a bound
// over every tunnel and one over the tunnels of each party (the address a
// tunnel came from, an IPv6 line by its /64). A tunnel's reader takes from
// both before it grows its buffers for a large message (see
// server::relay::MessageReader), so that tunnels which send most of a large
// message and never its end cannot hold more than that, however many
// there are. Thread-safe.
namespace quillet::relay {

class MessageMemory {
 public:
  MessageMemory(std::size_t total, std::size_t per_party);

  // The budget of one tunnel of `party`. It may outlive this object.
  std::unique_ptr<server::relay::WireBudget> budget_for(std::string party);

  // Bytes held now, by every tunnel together and by `party`'s.
  std::size_t held() const;
  std::size_t held_by(const std::string& party) const;

 private:
  struct Account {
    const std::size_t total;
    const std::size_t per_party;
    mutable std::mutex mutex;
    std::size_t held = 0;
    std::unordered_map<std::string, std::size_t> by_party;  // only parties that hold something
  };
  class PartyBudget;
  std::shared_ptr<Account> account_;
};

}  // namespace quillet::relay
