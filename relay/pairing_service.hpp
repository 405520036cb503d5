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
    Unknown,  // no such session, a code that does not match, one handed out
              // already, or one closed to its code (see below)
    Limited,  // the client has made too many wrong claims or polls lately
  };
  struct Polled {
    PollStatus status = PollStatus::Unknown;
    std::string host;  // the claimed record (a JSON object's text)
  };
  // A poll by `client` (its party) of a session by its id and code. A
  // wrong code spends one of the session's max_wrong_claims, which its
  // claims by link spend too, and one of the client's own wrong claims
  // (never the total of all clients': polls cannot hold up anyone's typed
  // claims). A session whose bound is spent is closed to its code: no poll
  // and no claim finds it from then on, and it ends at its expiry. So
  // whoever knows a session's id but not its code, polling from any number
  // of addresses, finds the code with a chance of at most max_wrong_claims
  // in 10^6; a client past its own bound is answered Limited.
  Polled poll(std::string_view client, std::string_view session_id, std::string_view code);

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
  // scanned the link. Only a session's own wrong codes count (those of its
  // polls too), and past max_wrong_claims of them the session is closed as
  // poll() says (one who knows the id but not the code may guess that
  // often).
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
    std::size_t wrong_codes = 0;  // polls and claims by link with its id and another code
  };
  // Counts a wrong code against `session` (an entry of sessions_); once its
  // bound is spent, its code no longer finds it.
  void count_wrong_code(std::unordered_map<std::string, Session>::iterator session);
  bool closed(const Session& session) const { return session.wrong_codes >= limits_.max_wrong_claims; }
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
