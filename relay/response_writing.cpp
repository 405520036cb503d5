/*
 * Builds the bytes that go to a public client ahead of a body, and the relay's own complete JSON
 * answers. plan_response() first settles how the body is framed and only then writes the head,
 * because the choice decides which length, transfer-encoding and connection headers appear. The
 * caller writes the body to match the returned plan. The functions keep no state and do no I/O.
 */
#include "relay/response_writing.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay/tunnel_heads.hpp"

namespace quillet::relay {

namespace {

std::string status_line(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast gives "<unknown-status>" for a code it does not know, which must not reach the client:
  // 299 becomes "HTTP/1.1 299 Status".
  const bool known = !reason.empty() && reason.front() != '<';
  return fmt::format("HTTP/1.1 {} {}\r\n", status, known ? std::string_view(reason) : "Status");
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must span the whole text: "12a" stops early, "-1" and "" do not parse, and a value
  // above 64 bits is out of range.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

ResponsePlan plan_response(const ResponseHead& host_head, bool head_request, unsigned version, bool keep_alive) {
  ResponsePlan plan;
  const unsigned status = host_head.status;
  const bool no_body = head_request || status == 204 || status == 304 || status < 200;

  // One content-length, or several that agree, frames the body; ones that
  // disagree are dropped and the body is framed by this hop.
  std::optional<std::uint64_t> length;
  bool lengths_agree = true;
  for (const auto& [name, value] : host_head.headers) {
    if (name != "content-length") continue;
    const auto parsed = parse_length(value);
    // A value that is not a number counts as disagreement too. "10" and "10" keep 10, while "10"
    // and "11", or "10" and "x", leave no length. The names are compared as lower-case text.
    if (!parsed || (length && *length != *parsed)) lengths_agree = false;
    if (parsed && !length) length = parsed;
  }
  if (!lengths_agree) length.reset();

  if (no_body) {
    // Tested before the length, so an answer to HEAD can still pass on the host's content-length
    // without any body being due.
    plan.framing = Framing::None;
  } else if (length) {
    plan.framing = Framing::Length;
    plan.length = *length;
  } else if (version >= 11) {
    plan.framing = Framing::Chunked;
  } else {
    plan.framing = Framing::UntilClose;
    // Only the end of the connection marks the end of this body, so the caller's wish to keep it
    // open is overruled.
    keep_alive = false;
  }
  plan.keep_alive = keep_alive;

  std::string& head = plan.head;
  head = status_line(status);
  for (const auto& [name, value] : host_head.headers) {
    if (is_hop_by_hop(name)) continue;
    if (name == "content-length" && (!lengths_agree || plan.framing == Framing::Chunked)) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (plan.framing == Framing::Chunked) head += "transfer-encoding: chunked\r\n";
  if (!keep_alive) {
    head += "connection: close\r\n";
  } else if (version < 11) {
    // HTTP/1.0 closes by default, so staying open has to be said; HTTP/1.1 is the reverse.
    head += "connection: keep-alive\r\n";
  }
  head += "\r\n";
  return plan;
}

// 255 bytes give "ff". Zero would give "0", which opens the last chunk and ends the body, so an
// empty piece must not be written as a chunk.
std::string chunk_size_line(std::size_t bytes) { return fmt::format("{:x}\r\n", bytes); }

std::string json_answer(unsigned status, std::string_view json, bool keep_alive,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string answer = status_line(status);
  answer += "content-type: application/json\r\ncache-control: no-store\r\n";
  // Names and values are written as they are given, so they must hold no line breaks.
  for (const auto& [name, value] : headers) answer.append(name).append(": ").append(value).append("\r\n");
  answer += fmt::format("content-length: {}\r\n", json.size());
  if (!keep_alive) answer += "connection: close\r\n";
  answer += "\r\n";
  answer += json;
  return answer;
}

std::string error_answer(unsigned status, std::string_view message, bool keep_alive,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  // dump() escapes quotes and control characters, and throws when `message` is not valid UTF-8.
  return json_answer(status, nlohmann::json{{"error", message}}.dump(), keep_alive, headers);
}

}  // namespace quillet::relay
