/*
 * Keeps one count for all tunnels and one for each party in a shared account, and hands out
 * budgets that charge both. A take needs room under both bounds or changes nothing. One mutex
 * covers the two counts, so no caller sees one changed without the other.
 */
#include "relay/message_memory.hpp"

#include <utility>

namespace quillet::relay {

class MessageMemory::PartyBudget final : public server::relay::WireBudget {
 public:
  PartyBudget(std::shared_ptr<Account> account, std::string party)
      : account_(std::move(account)), party_(std::move(party)) {}

  bool take(std::size_t bytes) override {
    std::lock_guard lock(account_->mutex);
    const auto held = account_->by_party.find(party_);
    const std::size_t party_held = held == account_->by_party.end() ? 0 : held->second;
    // The held bytes stay within each bound, so these subtractions cannot wrap, whereas adding
    // `bytes` first could. With 90 of 100 held, 20 is refused because 20 > 10.
    if (bytes > account_->total - account_->held || bytes > account_->per_party - party_held) return false;
    account_->held += bytes;
    account_->by_party[party_] += bytes;
    return true;
  }

  void give_back(std::size_t bytes) override {
    std::lock_guard lock(account_->mutex);
    account_->held -= bytes;
    auto held = account_->by_party.find(party_);
    // A party that reaches zero leaves the map, which would otherwise keep an entry for every
    // address that ever held bytes.
    if (held != account_->by_party.end() && (held->second -= bytes) == 0) account_->by_party.erase(held);
  }

 private:
  const std::shared_ptr<Account> account_;
  const std::string party_;
};

MessageMemory::MessageMemory(std::size_t total, std::size_t per_party)
    : account_(std::make_shared<Account>(total, per_party)) {}

std::unique_ptr<server::relay::WireBudget> MessageMemory::budget_for(std::string party) {
  return std::make_unique<PartyBudget>(account_, std::move(party));
}

std::size_t MessageMemory::held() const {
  std::lock_guard lock(account_->mutex);
  return account_->held;
}

std::size_t MessageMemory::held_by(const std::string& party) const {
  std::lock_guard lock(account_->mutex);
  const auto held = account_->by_party.find(party);
  return held == account_->by_party.end() ? 0 : held->second;
}

}  // namespace quillet::relay
