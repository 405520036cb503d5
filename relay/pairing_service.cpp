#include "relay/pairing_service.hpp"

#include "core/codes.hpp"
#include "core/uuid.hpp"

namespace quillet::relay {

namespace {
// An expired session still answers "expired" for this long, then it is
// forgotten; desktops poll every few seconds, so they hear it.
constexpr std::chrono::minutes kExpiredKept{1};
// Codes have six digits; at most half of them are handed out at once, so
// drawing a free one stays quick.
constexpr std::size_t kMaxWaitingCodes = 500'000;
}  // namespace

void PairingService::forget_code(const std::string& code, const std::string& session_id) {
  if (auto it = waiting_.find(code); it != waiting_.end() && it->second == session_id) waiting_.erase(it);
}

PairingService::PairingService(const Limits& limits, Clock clock)
    : limits_(limits),
      clock_(std::move(clock)),
      limiter_(limits.max_wrong_claims, limits.max_wrong_claims_total, limits.claim_window) {}

void PairingService::erase_locked(std::unordered_map<std::string, Session>::iterator it) {
  if (auto held = per_client_.find(it->second.client); held != per_client_.end() && --held->second == 0) {
    per_client_.erase(held);
  }
  sessions_.erase(it);
}

void PairingService::sweep(TimePoint now) {
  while (!by_expiry_.empty() && by_expiry_.front().first + kExpiredKept <= now) {
    auto it = sessions_.find(by_expiry_.front().second);
    if (it != sessions_.end()) {
      forget_code(it->second.code, it->first);
      erase_locked(it);
    }
    by_expiry_.pop_front();
  }
}

std::expected<PairingService::Started, PairingService::StartRefusal> PairingService::start(std::string_view client) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  sweep(now);
  if (sessions_.size() >= limits_.max_pairings || waiting_.size() >= kMaxWaitingCodes) {
    return std::unexpected(StartRefusal::Full);
  }
  // One address may hold a share only, so that a few cannot fill the
  // service and keep everyone else's televisions from pairing.
  auto held = per_client_.try_emplace(std::string(client), 0).first;
  if (held->second >= limits_.max_pairings_per_address) return std::unexpected(StartRefusal::AddressFull);
  ++held->second;
  std::string code;
  do {
    code = core::six_digit_code();
  } while (waiting_.contains(code));
  std::string id = core::new_uuid_v4();
  const TimePoint expires = now + limits_.pairing_ttl;
  sessions_.emplace(id, Session{code, expires, std::nullopt, std::string(client)});
  waiting_.emplace(code, id);
  by_expiry_.emplace_back(expires, id);
  return Started{std::move(id), std::move(code)};
}

void PairingService::count_wrong_code(std::unordered_map<std::string, Session>::iterator session) {
  ++session->second.wrong_codes;
  if (closed(session->second)) forget_code(session->second.code, session->first);
}

PairingService::Polled PairingService::poll(std::string_view client, std::string_view session_id,
                                            std::string_view code) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  sweep(now);
  // Before the code is looked at, whatever it is: a limited client must
  // not learn from the answer whether its guess was right.
  if (limiter_.party_limited(client, now)) return {PollStatus::Limited, {}};
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end() || closed(it->second)) return {PollStatus::Unknown, {}};
  if (!core::constant_time_eq(it->second.code, code)) {
    count_wrong_code(it);
    limiter_.record_wrong(client, now, ClaimLimiter::Counted::PartyOnly);
    return {PollStatus::Unknown, {}};
  }
  Session& session = it->second;
  if (session.host) {
    Polled claimed{PollStatus::Claimed, std::move(*session.host)};
    erase_locked(it);  // handed out once; its entry in by_expiry_ goes at its sweep
    return claimed;
  }
  if (now >= session.expires) {
    forget_code(session.code, it->first);
    return {PollStatus::Expired, {}};
  }
  return {PollStatus::Pending, {}};
}

PairingService::ClaimResult PairingService::claim(std::string_view client, std::string_view code,
                                                  std::string host) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  sweep(now);
  if (limiter_.limited(client, now)) return ClaimResult::Limited;
  auto waiting = waiting_.find(std::string(code));
  auto session = waiting == waiting_.end() ? sessions_.end() : sessions_.find(waiting->second);
  if (session == sessions_.end() || now >= session->second.expires) {
    if (waiting != waiting_.end()) waiting_.erase(waiting);
    limiter_.record_wrong(client, now);
    return ClaimResult::WrongCode;
  }
  session->second.host = std::move(host);
  waiting_.erase(waiting);
  return ClaimResult::Claimed;
}

PairingService::ClaimResult PairingService::claim_by_link(std::string_view session_id, std::string_view code,
                                                          std::string host) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  sweep(now);
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end() || it->second.host || now >= it->second.expires || closed(it->second)) {
    return ClaimResult::WrongCode;
  }
  Session& session = it->second;
  if (!core::constant_time_eq(session.code, code)) {
    count_wrong_code(it);
    return ClaimResult::WrongCode;
  }
  session.host = std::move(host);
  forget_code(session.code, it->first);
  return ClaimResult::Claimed;
}

std::size_t PairingService::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace quillet::relay
