// One message of the relay tunnel, as the host reads it: the frame, and by
// its kind the REGISTERED payload or the request head, rebuilt as the HTTP
// request the router would get.
//
// Input: the bytes of one binary WebSocket message.
//
// Invariants: a message of 4 bytes or fewer is no frame, any longer one is,
// and encodes back to the same bytes; a request that builds keeps the
// head's method, target and body, has one header per pair with its name
// lower-cased and no control character but tab in any value; a response
// head written from those headers is valid JSON with the status.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "server/relay/frame.hpp"
#include "server/relay/messages.hpp"
#include "tests/support/fuzz_input.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
namespace {

namespace relay = server::relay;

void check_request(const relay::ReqHead& head, std::string_view body) {
  auto built = relay::build_http_request(relay::TunnelRequest{head, std::string(body)});
  if (!built) return;
  fuzz_check(built->method == head.method && built->target == head.path, "the method or target changed");
  fuzz_check(built->body == body, "the body changed");
  fuzz_check(built->headers.size() == head.headers.size(), "a header was added or dropped");
  relay::RespHead answer{200, {}};
  for (const auto& header : built->headers) {
    for (const char c : header.name) fuzz_check(!(c >= 'A' && c <= 'Z'), "a header name that is not lower-case");
    for (const char c : header.value) {
      const auto byte = static_cast<unsigned char>(c);
      fuzz_check(byte >= 0x20 || byte == '\t', "a control character in a header value");
      fuzz_check(byte != 0x7F, "DEL in a header value");
    }
    answer.headers.push_back({header.name, header.value});
  }
  const auto frame = relay::encode_response_head(relay::FrameKind::ResponseHead, 1, answer);
  const auto json = nlohmann::json::parse(frame.payload, nullptr, false);
  fuzz_check(!json.is_discarded() && json.value("status", 0) == 200, "a response head that is not its JSON");
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  namespace relay = quillet::server::relay;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto frame = relay::decode_frame(message);
  fuzz_check(frame.has_value() == (size >= relay::kFrameHeaderSize), "a frame from a message of the wrong length");
  if (!frame) return 0;
  fuzz_check(relay::encode_frame(*frame) == message, "a frame that does not encode back to its message");

  switch (frame->kind) {
    case relay::FrameKind::Registered:
      if (const auto registered = relay::parse_registered(frame->payload)) {
        fuzz_check(quillet::core::is_valid_utf8(registered->public_url), "a public URL that is not text");
      }
      break;
    case relay::FrameKind::RequestHead:
      if (const auto head = relay::parse_request_head(frame->payload)) {
        for (const auto& pair : head->headers) fuzz_check(pair.size() == 2, "a header that is not a pair");
        check_request(*head, "body");
      }
      break;
    default:
      break;
  }
  return 0;
}
