/*
 * Builds the requests that find other hosts, list their shares, ask for access and poll for the
 * outcome. Requests go through http_exchange; where a typed record is expected, read_answer gets
 * the result together with the texts for an unreachable host and for a failing status. Only
 * listing shares retries. Nothing is kept between calls, so the caller holds the request id that
 * poll_access needs.
 */
#include "desktop/join/host_access.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "desktop/join/http_client.hpp"
#include "desktop/join/texts.hpp"
#include "desktop/join/url_encoding.hpp"

namespace quillet::desktop::join {

namespace {

// Only `share` is escaped here; `rest` is appended as it stands, so variable text in it must
// already be encoded.
std::string share_url(const std::string& base, const std::string& share, std::string_view rest) {
  return trim_trailing_slashes(base) + "/api/v1/shares/" + path_segment(share) + std::string(rest);
}

// GET that retries connection failures only: a time-out or a failure after
// connecting is never repeated. Command bodies own their thread, so the waits
// block only this command.
std::expected<HttpResponse, HttpError> get_with_retry(const HttpRequest& request) {
  // The count starts at 0 and the wait grows by one step each time: with kListAttempts at 3 there
  // would be up to three exchanges, with waits of one and two steps between them. The last failure
  // is returned without a wait.
  for (int attempt = 0;; ++attempt) {
    auto answer = http_exchange(request);
    if (answer || answer.error().kind != HttpFailure::Connect || attempt + 1 >= kListAttempts) return answer;
    std::this_thread::sleep_for(kListRetryStep * (attempt + 1));
  }
}

// The device id a host names in its info, none when it does not answer.
std::optional<std::string> device_id_of(const std::string& base) {
  HttpRequest request;
  request.url = base + "/api/v1/info";
  request.timeout = kOwnHostProbeTimeout;
  const auto answer = http_exchange(request);
  if (!answer || !is_success(answer->status)) return std::nullopt;
  // With exceptions off, malformed JSON gives a discarded value, which is_object() below turns
  // away.
  const auto info = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  // contains() must come before the lookups: operator[] on a const object has no defined result
  // for an absent key.
  if (!info.is_object() || !info.contains("deviceId") || !info["deviceId"].is_string()) return std::nullopt;
  return info["deviceId"].get<std::string>();
}

}  // namespace

std::vector<DiscoveredHost> discovered_hosts(const std::vector<core::BrowsedService>& found) {
  std::vector<DiscoveredHost> hosts;
  hosts.reserve(found.size());
  for (const auto& service : found) {
    hosts.push_back({service.name, "http://" + service.ip + ":" + std::to_string(service.port), service.scope});
  }
  return hosts;
}

std::expected<std::vector<DiscoveredHost>, std::string> discover_local(const LocalBrowser& browse,
                                                                      std::string_view own_device_id) {
  auto found = browse(kDiscoverySpan);
  if (!found) return std::unexpected(std::move(found.error()));
  auto hosts = discovered_hosts(*found);
  if (!own_device_id.empty()) {
    // Hosts are asked one after another on this thread, so silent ones add up their time-outs. An
    // empty optional never equals an id, which is what keeps them in the list.
    std::erase_if(hosts, [&](const DiscoveredHost& host) { return device_id_of(host.base) == own_device_id; });
  }
  return hosts;
}

std::expected<std::vector<JoinShare>, std::string> list_shares(const std::string& base) {
  HttpRequest request;
  request.url = trim_trailing_slashes(base) + "/api/v1/shares";
  request.timeout = kListTimeout;
  auto shares = read_answer<SharesResp>(get_with_retry(request), kReachThatDevice, kListFoldersStatus);
  if (!shares) return std::unexpected(std::move(shares.error()));
  return std::move(shares->shares);
}

std::expected<PairRequest, std::string> request_access(const std::string& base, const std::string& share,
                                                       const std::string& client_name) {
  HttpRequest request;
  request.method = "POST";
  request.url = share_url(base, share, "/pair/request");
  request.headers = {"Content-Type: application/json"};
  request.body = core::write_json(nlohmann::json{{"clientName", client_name}});
  request.timeout = kPairRequestTimeout;
  return read_answer<PairRequest>(http_exchange(request), kReachThatDevice, kRequestFolderStatus);
}

std::expected<PairPollResp2, std::string> poll_access(const std::string& base, const std::string& share,
                                                      const std::string& request_id) {
  HttpRequest request;
  request.url = share_url(base, share, "/pair/poll") + "?requestId=" + form_encode(request_id);
  request.timeout = kPairPollTimeout;
  // A single attempt, with its own text for a host that was reachable earlier.
  return read_answer<PairPollResp2>(http_exchange(request), kLostConnection, kPairingFailedStatus);
}

bool probe_base(const std::string& base, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = base + "/api/v1/info";
  request.timeout = timeout;
  // Declining at the head makes http_exchange return the status at once, so the null body callback
  // is never reached.
  const HttpSink head_only{[](long) { return false; }, nullptr};
  const auto answer = http_exchange(request, &head_only);
  return answer && is_success(answer->status);
}

std::optional<std::string> pick_base(const std::optional<std::string>& local_base,
                                     const std::optional<std::string>& relay_base) {
  const auto given = [](const std::optional<std::string>& base) {
    return base && !base->empty() ? base : std::nullopt;
  };
  const auto local = given(local_base);
  const auto relay = given(relay_base);
  // The relay is probed only after the local base has failed, so the worst case lasts both
  // time-outs in turn.
  if (local && probe_base(*local, kLocalProbeTimeout)) return local;
  if (relay && probe_base(*relay, kRelayProbeTimeout)) return relay;
  // Neither answered, so a returned base is no proof that the host can be reached.
  return local ? local : relay;
}

}  // namespace quillet::desktop::join
