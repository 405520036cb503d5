#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/claim_limiter.hpp"
#include "relay/limits.hpp"

// The pairing service's sessions: a desktop starts one and polls it with
// its id and code; a phone claims it with the code and the record of its
// host, which the desktop's next poll collects, once. The host record is
// kept as the phone sent it (the phone and the desktop give it meaning).
// Thread-safe.
namespace quillet::relay {

class PairingService {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  explicit PairingService(const Limits& limits, Clock clock = std::chrono::steady_clock::now);

  struct Started {
    std::string session_id;
    std::string code;
  };
  enum class StartRefusal { Full, AddressFull };
  // A new session for `client` (its address) with a fresh id and a code no
  // waiting session holds; refused when the service holds as many
  // sessions as it may, or `client` its share of them.
  std::expected<Started, StartRefusal> start(std::string_view client = {});

  enum class PollStatus {
    Pending,  // not claimed yet
    Claimed,  // `host` holds the record; the session is now forgotten
    Expired,  // its time ran out
    Unknown,  // no such session, a code that does not match, or one handed out already
  };
  struct Polled {
    PollStatus status = PollStatus::Unknown;
    std::string host;  // the claimed record (a JSON object's text)
  };
  Polled poll(std::string_view session_id, std::string_view code);

  enum class ClaimResult {
    Claimed,
    WrongCode,  // no waiting session has this code (counted against the client)
    Limited,    // the client has made too many wrong claims lately
  };
  // A claim by a typed code alone. `host` is the text of a JSON object,
  // checked by the caller.
  ClaimResult claim(std::string_view client, std::string_view code, std::string host);
  // A claim from the pairing link, which names the session as well as its
  // code. A session id cannot be guessed, so no bound on guesses ever
  // refuses such a claim: nobody else's wrong claims delay the phone that
  // scanned the link. Only a session's own wrong codes count, and past
  // max_wrong_claims of them it takes no more claims by link (one who knows
  // the id but not the code may guess that often).
  ClaimResult claim_by_link(std::string_view session_id, std::string_view code, std::string host);

  // Sessions held (waiting, claimed, or expired and not yet swept).
  std::size_t size() const;
  // How long a limited client waits at most.
  Duration claim_window() const { return limits_.claim_window; }
  // How long a session lives, so how long a client at its share waits at most.
  Duration pairing_ttl() const { return limits_.pairing_ttl; }

 private:
  struct Session {
    std::string code;
    TimePoint expires;
    std::optional<std::string> host;
    std::string client;  // who started it
    std::size_t wrong_codes = 0;  // claims by link with its id and another code
  };
  // Forgets the session `it` leads to, with its place in its client's share.
  void erase_locked(std::unordered_map<std::string, Session>::iterator it);
  void sweep(TimePoint now);
  // Drops the code's entry if it still leads to `session_id`.
  void forget_code(const std::string& code, const std::string& session_id);

  const Limits& limits_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;       // by session id
  std::unordered_map<std::string, std::string> waiting_;    // code -> session id, unclaimed ones only
  std::deque<std::pair<TimePoint, std::string>> by_expiry_;  // (expiry, session id), oldest first
  std::unordered_map<std::string, std::size_t> per_client_;  // sessions held, by client address
  ClaimLimiter limiter_;
};

}  // namespace quillet::relay
