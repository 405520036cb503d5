/*
 * Opens a phone pairing and polls it. Starting posts without a body, decodes the session id and
 * code, builds a link from them and has the caller's renderer draw it. Polling sends the same id
 * and code back, so the caller must keep both: nothing is remembered here between calls.
 */
#include "desktop/join/phone_pairing.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "desktop/join/http_client.hpp"
#include "desktop/join/texts.hpp"
#include "desktop/join/url_encoding.hpp"
#include "server/relay/relay_address.hpp"

namespace quillet::desktop::join {

namespace {

// The host of an address "scheme://host[:port][/path]".
std::string_view host_of(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  // An IPv6 host has colons of its own, so it ends at its bracket; with no closing bracket npos +
  // 1 wraps to 0 and the host is empty.
  if (address.starts_with('[')) return address.substr(0, address.find(']') + 1);
  return address.substr(0, address.find(':'));
}

// A 2xx body of the service as T; other statuses are the service's error.
template <class T>
std::expected<T, std::string> service_answer(const std::expected<HttpResponse, HttpError>& answer) {
  // Unlike read_answer, this passes on the client's text for every kind of failure.
  if (!answer) return std::unexpected(answer.error().text);
  if (!is_success(answer->status)) return std::unexpected(with_status(kPairingServiceStatus, answer->status));
  return decode_body<T>(answer->body);
}

}  // namespace

std::string pairing_service_base() {
  // An empty value, or one that is not UTF-8, counts as not set.
  if (const char* set = std::getenv(kPairingUrlVariable.data()); set && *set && core::is_valid_utf8(set)) {
    return trim_trailing_slashes(set);
  }
  return "https://" + std::string(host_of(server::relay::default_relay_endpoint()));
}

std::string pairing_link(std::string_view session_id, std::string_view code, std::string_view service_base,
                         const std::optional<std::string>& device_name) {
  std::string link = std::string(kPairingLinkStart) + encode_query_value(session_id) +
                     "&code=" + encode_query_value(code) + "&api=" + encode_query_value(service_base);
  if (device_name) {
    // A name of nothing but white space adds no parameter.
    const auto name = core::trim_white_space(*device_name);
    if (!name.empty()) link += "&name=" + encode_query_value(name);
  }
  return link;
}

std::expected<TvPairStart, std::string> start_phone_pairing(const std::optional<std::string>& device_name,
                                                            const QrRenderer& render_qr) {
  // Read once, so the link names the same service the POST went to.
  const std::string service = pairing_service_base();
  HttpRequest request;
  request.method = "POST";
  request.url = service + std::string(kPairingPath);
  request.timeout = kTvPairStartTimeout;
  auto started = service_answer<PairStartResp>(http_exchange(request));
  if (!started) return std::unexpected(std::move(started.error()));
  // The device name travels only in the link, never to the service.
  auto svg = render_qr(pairing_link(started->sessionId, started->code, service, device_name));
  if (!svg) return std::unexpected(std::move(svg.error()));
  // Moved only now, because building the link still read both.
  return TvPairStart{std::move(started->sessionId), std::move(started->code), std::move(*svg)};
}

std::expected<PairPollResp, std::string> poll_phone_pairing(const std::string& session_id, const std::string& code) {
  HttpRequest request;
  request.url = pairing_service_base() + std::string(kPairingPath) + "?sessionId=" + form_encode(session_id) +
                "&code=" + form_encode(code);
  request.timeout = kTvPairPollTimeout;
  // An expired session is an answer, and its body is not read.
  const HttpSink stop_at_gone{[](long status) { return status != 410; }, nullptr};
  const auto answer = http_exchange(request, &stop_at_gone);
  // Must come before service_answer, which would turn the 410 into an error text.
  if (answer && answer->status == 410) return PairPollResp{"expired", std::nullopt};
  return service_answer<PairPollResp>(answer);
}

}  // namespace quillet::desktop::join
