// The WebSocket framing of a tunnel's connection, as either end reads it:
// frame heads, masking, fragments and control frames, through the message
// reader that takes many frames per socket read.
//
// Input: one byte of settings (bit 0: the reader expects masked frames, as
// the relay does; bits 1-7: the size of each socket read, 1 to 128 bytes),
// then the bytes of the connection.
//
// Invariants: a head that parses is no longer than the longest head and
// than the bytes it came from; the reader ends on its own with an error
// once the bytes run out; every message it hands out is within its bounds,
// of a kind a message can be (never a continuation), a control message at
// most 125 bytes; and together the messages hold no more bytes than came.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/relay/message_reader.hpp"
#include "server/relay/websocket_framing.hpp"
#include "tests/support/fuzz_input.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
namespace {

namespace asio = boost::asio;
namespace relay = server::relay;
namespace framing = server::relay::framing;

constexpr std::size_t kMessageLimit = 64 * 1024;
constexpr std::size_t kFrameLimit = 16 * 1024;

// An Asio read stream over the input, handed out `step` bytes a read and
// ending in end-of-file, as a socket would.
class InputStream {
 public:
  using executor_type = asio::any_io_executor;

  InputStream(executor_type executor, std::string_view bytes, std::size_t step)
      : executor_(std::move(executor)), rest_(bytes), step_(step) {}

  executor_type get_executor() const { return executor_; }

  template <class MutableBuffer, class Token>
  auto async_read_some(const MutableBuffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          const std::size_t n = std::min({into.size(), step_, rest_.size()});
          std::copy_n(rest_.data(), n, static_cast<char*>(into.data()));
          rest_.remove_prefix(n);
          const boost::system::error_code error = n == 0 ? asio::error::eof : boost::system::error_code();
          asio::post(executor_, [handler = std::move(handler), error, n]() mutable { std::move(handler)(error, n); });
        },
        token, asio::mutable_buffer(buffer));
  }

 private:
  executor_type executor_;
  std::string_view rest_;
  std::size_t step_;
};

void check_heads(std::string_view bytes) {
  const std::span<const unsigned char> all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  framing::FrameHead head;
  if (framing::parse_head(all, head) != framing::HeadStatus::Complete) return;
  fuzz_check(head.size <= framing::kMaxHeadSize && head.size <= all.size(), "a head longer than its bytes");
  fuzz_check(!framing::is_control(head.opcode) || (head.fin && head.length <= framing::kMaxControlPayload),
             "a control frame past its bounds");
}

void read_all(std::string_view bytes, bool masked, std::size_t step) {
  asio::io_context io;
  InputStream stream(io.get_executor(), bytes, step);
  relay::MessageReader reader(masked, {kMessageLimit, kFrameLimit});
  bool ended = false;
  std::size_t handed_out = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          relay::WireMessage message;
          if (const auto error = co_await reader.read(stream, message); error) break;
          fuzz_check(message.opcode != framing::Opcode::Continuation, "a continuation handed out as a message");
          fuzz_check(message.payload.size() <= kMessageLimit, "a message past its bound");
          fuzz_check(!framing::is_control(message.opcode) || message.payload.size() <= framing::kMaxControlPayload,
                     "a control message past 125 bytes");
          handed_out += message.payload.size();
          fuzz_check(handed_out <= bytes.size(), "messages that hold more bytes than came");
        }
        ended = true;
      },
      asio::detached);
  io.run();
  fuzz_check(ended, "a reader that did not end when its bytes ran out");
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  if (size == 0) return 0;
  const bool masked = (data[0] & 1) != 0;
  const std::size_t step = (data[0] >> 1) + 1;
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  check_heads(wire);
  read_all(wire, masked, step);
  return 0;
}
