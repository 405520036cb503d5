/*
 * Maps HTTP requests for the two pairing paths onto PairingService calls, and the service's
 * results onto a status, a JSON body and extra headers. The caller first asks is_pairing_path,
 * then pairing_reads_body to learn whether to read the body, and hands the request to
 * answer_pairing, which picks start, poll or claim by path and method. No state is kept here:
 * sessions, codes and limits live in the service.
 */
#include "relay/pairing_routes.hpp"

#include <boost/url/parse.hpp>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "relay/claim_body.hpp"
#include "relay/texts.hpp"

namespace quillet::relay {

namespace {

PairingAnswer error(unsigned status, std::string_view message) {
  return {status, nlohmann::json{{"error", message}}.dump(), {}};
}

// The first value of a form-encoded query parameter.
std::optional<std::string> query_value(const boost::urls::url_view& url, std::string_view name) {
  // Decodes "+" as a space, as HTML forms encode it; the library's default leaves it a plus.
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : url.params(form)) {
    // A key without "=" is passed over, so "?code&code=12" yields "12"; "code=" counts as present
    // and yields an empty string.
    if (param.key == name && param.has_value) return std::string(param.value);
  }
  return std::nullopt;
}

PairingAnswer start(PairingService& service, std::string_view client) {
  auto started = service.start(client);
  if (!started && started.error() == PairingService::StartRefusal::AddressFull) {
    core::log::warn(texts::kLogPairing, texts::kPairingsLimited, {{"client", std::string(client)}});
    auto limited = error(429, texts::kTooManyPairingsFromAddress);
    // Retry-After takes whole seconds, so a fraction is rounded up: 1500 ms is sent as 2.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(service.pairing_ttl());
    limited.headers.emplace_back("retry-after", std::to_string(wait.count()));
    return limited;
  }
  if (!started) return error(503, texts::kPairingFull);
  core::log::info(texts::kLogPairing, texts::kPairingStarted);
  return {200, nlohmann::ordered_json{{"sessionId", started->session_id}, {"code", started->code}}.dump(), {}};
}

// 429 with the time after which the client's wrong claims are forgotten.
PairingAnswer limited_answer(PairingService& service, std::string_view client) {
  core::log::warn(texts::kLogPairing, texts::kClaimsLimited, {{"client", std::string(client)}});
  auto limited = error(429, texts::kTooManyWrongClaims);
  const auto wait = std::chrono::ceil<std::chrono::seconds>(service.claim_window());
  limited.headers.emplace_back("retry-after", std::to_string(wait.count()));
  return limited;
}

PairingAnswer poll(PairingService& service, std::string_view target, std::string_view client) {
  // A target that does not parse gets the same 400 as one that lacks a parameter.
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return error(400, texts::kPollQueryMissing);
  const auto session_id = query_value(*url, "sessionId");
  const auto code = query_value(*url, "code");
  if (!session_id || !code) return error(400, texts::kPollQueryMissing);
  auto polled = service.poll(client, *session_id, *code);
  switch (polled.status) {
    case PairingService::PollStatus::Pending:
      return {200, R"({"status":"pending","host":null})", {}};
    case PairingService::PollStatus::Claimed:
      core::log::info(texts::kLogPairing, texts::kPairingCollected);
      // The record is already JSON text, so it is spliced in unquoted: {"a":1} gives
      // {"status":"claimed","host":{"a":1}}. This relies on claims having let in nothing but an
      // object. The service has dropped the session by now, so a repeated poll gets the 404 below.
      return {200, R"({"status":"claimed","host":)" + polled.host + "}", {}};
    case PairingService::PollStatus::Expired:
      return error(410, texts::kPairingExpired);
    case PairingService::PollStatus::Limited:
      return limited_answer(service, client);
    case PairingService::PollStatus::Unknown:
      break;
  }
  // An unknown id, a wrong code and a closed session share this answer, so the poller cannot tell
  // them apart.
  return error(404, texts::kNoSuchPairing);
}

PairingAnswer claim(PairingService& service, std::string_view body, std::string_view client) {
  auto parsed = parse_claim_body(body);
  if (!parsed) {
    return error(400, parsed.error() == ClaimBodyError::HostNotObject ? texts::kHostNotObject : texts::kBadClaim);
  }
  // Just one branch runs, so the host is moved once. A claim by link passes no client, since it is
  // not counted against one; Limited can therefore come from a typed code alone.
  const auto result = parsed->session_id
                          ? service.claim_by_link(*parsed->session_id, parsed->code, std::move(parsed->host))
                          : service.claim(client, parsed->code, std::move(parsed->host));
  switch (result) {
    case PairingService::ClaimResult::Claimed:
      core::log::info(texts::kLogPairing, texts::kPairingClaimed);
      return {200, R"({"status":"claimed"})", {}};
    case PairingService::ClaimResult::WrongCode:
      core::log::info(texts::kLogPairing, texts::kWrongClaim, {{"client", std::string(client)}});
      return error(404, texts::kWrongCode);
    case PairingService::ClaimResult::Limited:
      break;
  }
  return limited_answer(service, client);
}

}  // namespace

bool is_pairing_path(std::string_view path) { return path == kPairPath || path == kClaimPath; }

// Must agree with the dispatch in answer_pairing: a route that used its body without being named
// here would be handed an empty one.
bool pairing_reads_body(std::string_view method, std::string_view path) {
  return method == "POST" && path == kClaimPath;
}

PairingAnswer answer_pairing(PairingService& service, std::string_view method, std::string_view target,
                             std::string_view body, std::string_view client) {
  // Without a "?", find returns npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kClaimPath) {
    if (method == "POST") return claim(service, body, client);
    auto refused = error(405, texts::kMethodNotAllowed);
    refused.headers.emplace_back("allow", "POST");
    return refused;
  }
  // Any path but the claim path is taken for the pair path here, so callers must have checked
  // is_pairing_path.
  if (method == "POST") return start(service, client);
  if (method == "GET") return poll(service, target, client);
  auto refused = error(405, texts::kMethodNotAllowed);
  refused.headers.emplace_back("allow", "GET, POST");
  return refused;
}

}  // namespace quillet::relay
