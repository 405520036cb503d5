// The WebSocket framing of a tunnel's connection, as either end reads it:
// frame heads, masking, fragments and control frames, through the message
// reader that takes many frames per socket read.
//
// Input: one byte of settings (bit 0: the reader expects masked frames, as
// the relay does; bit 1: a prefix of the bytes is handed to the reader when
// it is made, as what came with the upgrade is), two bytes that seed the
// sizes of the socket reads (1 byte to 64 KiB), then the bytes of the
// connection.
//
// Invariants: a head that parses is no longer than the longest head and
// than the bytes it came from; the reader ends on its own once the bytes run
// out; every message it hands out is within its bounds, of a kind a message
// can be, a control message at most 125 bytes; the bytes read whole, read
// in the seeded sizes (a prefix handed over first) and handed out in pieces
// (joined again, their first and last marks holding) give the same messages
// and the same error; and Beast's WebSocket reader over the same bytes reads
// the same data messages and ends the same way (the end of the bytes, a
// close, a fault of the framing, a message past its bound), where the two
// are meant to differ only in what Beast checks and the tunnel does not
// (text that is not UTF-8) and in the close codes that only one takes
// (1014; 5000 and above).
//
// A read of 2 KiB or more makes the reader's next reads 64 KiB, the mode
// that every relayed download reads in; the target counts the inputs that
// reached it (a read offered 64 KiB right after a read of 2 KiB or more)
// and prints the count when it ends.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/relay/message_reader.hpp"
#include "server/relay/websocket_framing.hpp"
#include "tests/support/fuzz_input.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
using test_support::fuzz_fail;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace relay = server::relay;
namespace framing = server::relay::framing;
using framing::Opcode;

constexpr relay::WireLimits kLimits{64 * 1024, 16 * 1024};
// The reader's two read sizes: a read that brings kSmallRead or more makes
// the next ones kLargeRead.
constexpr std::size_t kSmallRead = 2 * 1024;
constexpr std::size_t kLargeRead = 64 * 1024;

// Inputs that the reader read in its 64 KiB mode, and all inputs; printed
// when the process ends.
struct LargeReadCount {
  std::size_t reached = 0;
  std::size_t inputs = 0;
  ~LargeReadCount() {
    std::fprintf(stderr, "websocket_wire: %zu of %zu inputs reached the reader's 64 KiB reads\n", reached, inputs);
  }
} large_read_count;

// The sizes of successive socket reads: from a seed, sizes of every scale
// up to 64 KiB; or, with no seed, as much as the reader's buffer takes.
class ReadSizes {
 public:
  static ReadSizes whole() { return ReadSizes(0); }
  static ReadSizes seeded(std::uint16_t seed) { return ReadSizes((0x9e3779b9u ^ (seed * 0x85ebca6bu)) | 1u); }

  std::size_t next() {
    if (state_ == 0) return SIZE_MAX;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    const std::uint32_t r = state_ >> 2;
    switch (state_ & 3) {
      case 0:
        return 1 + r % 16;
      case 1:
        return 1 + r % 512;
      case 2:
        return 1 + r % 4096;
      default:
        return 2048 + r % (kLargeRead - 2048 + 1);
    }
  }

 private:
  explicit ReadSizes(std::uint32_t state) : state_(state) {}
  std::uint32_t state_;
};

// An Asio read stream over the input, handed out in reads of the given
// sizes and ending in end-of-file, as a socket would.
class InputStream {
 public:
  using executor_type = asio::any_io_executor;

  InputStream(executor_type executor, std::string_view bytes, ReadSizes sizes)
      : executor_(std::move(executor)), rest_(bytes), sizes_(sizes) {}

  executor_type get_executor() const { return executor_; }
  // Whether the reader read in its 64 KiB mode.
  bool streamed() const { return streamed_; }

  template <class MutableBuffer, class Token>
  auto async_read_some(const MutableBuffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          if (last_read_ >= kSmallRead && into.size() >= kLargeRead) streamed_ = true;
          const std::size_t n = std::min({into.size(), sizes_.next(), rest_.size()});
          last_read_ = n;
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
  ReadSizes sizes_;
  std::size_t last_read_ = 0;
  bool streamed_ = false;
};

struct Outcome {
  std::vector<std::pair<Opcode, std::string>> messages;
  boost::system::error_code error;  // what ended the reading
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

void check_heads(std::string_view bytes) {
  const std::span<const unsigned char> all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  framing::FrameHead head;
  if (framing::parse_head(all, head) != framing::HeadStatus::Complete) return;
  fuzz_check(head.size <= framing::kMaxHeadSize && head.size <= all.size(), "a head longer than its bytes");
  fuzz_check(!framing::is_control(head.opcode) || (head.fin && head.length <= framing::kMaxControlPayload),
             "a control frame past its bounds");
}

// Every message of `bytes`, the first `handed_over` of them given to the
// reader when it is made, the rest read in `sizes`.
Outcome read_all(std::string_view bytes, bool masked, relay::WireLimits limits, ReadSizes sizes,
                 std::size_t handed_over, bool* large = nullptr) {
  asio::io_context io;
  InputStream stream(io.get_executor(), bytes.substr(handed_over), sizes);
  relay::MessageReader reader(masked, limits, bytes.substr(0, handed_over));
  Outcome outcome;
  bool ended = false;
  std::size_t handed_out = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          relay::WireMessage message;
          outcome.error = co_await reader.read(stream, message);
          if (outcome.error) break;
          fuzz_check(message.opcode != Opcode::Continuation, "a continuation handed out as a message");
          fuzz_check(message.payload.size() <= limits.message_bytes, "a message past its bound");
          fuzz_check(!framing::is_control(message.opcode) || message.payload.size() <= framing::kMaxControlPayload,
                     "a control message past 125 bytes");
          handed_out += message.payload.size();
          fuzz_check(handed_out <= bytes.size(), "messages that hold more bytes than came");
          outcome.messages.emplace_back(message.opcode, std::string(message.payload));
        }
        ended = true;
      },
      asio::detached);
  io.run();
  fuzz_check(ended, "a reader that did not end when its bytes ran out");
  fuzz_check(outcome.error == asio::error::eof || reader.fault() == outcome.error, "a fault the reader does not keep");
  if (large != nullptr) *large = stream.streamed();
  return outcome;
}

// The same bytes read in pieces, joined into messages: the pieces' marks
// must hold (a message's first piece begins it, its last ends it, a control
// frame comes whole), and they must give what a whole read gives.
Outcome read_in_pieces(std::string_view bytes, bool masked, relay::WireLimits limits, ReadSizes sizes,
                       std::size_t handed_over) {
  asio::io_context io;
  InputStream stream(io.get_executor(), bytes.substr(handed_over), sizes);
  relay::MessageReader reader(masked, limits, bytes.substr(0, handed_over));
  Outcome outcome;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::optional<std::pair<Opcode, std::string>> under_way;
        for (;;) {
          relay::WirePiece piece;
          outcome.error = co_await reader.read_piece(stream, piece);
          if (outcome.error) break;
          fuzz_check(piece.bytes.size() <= bytes.size(), "a piece larger than the bytes that came");
          if (framing::is_control(piece.opcode)) {
            fuzz_check(piece.first && piece.last, "a control frame handed out in pieces");
            outcome.messages.emplace_back(piece.opcode, std::string(piece.bytes));
            continue;
          }
          fuzz_check(piece.opcode == Opcode::Binary || piece.opcode == Opcode::Text, "a piece of no message kind");
          fuzz_check(piece.first != under_way.has_value(), "a piece's first mark that does not hold");
          if (piece.first) under_way.emplace(piece.opcode, std::string());
          fuzz_check(under_way->first == piece.opcode, "a piece of another kind than its message");
          under_way->second.append(piece.bytes);
          fuzz_check(under_way->second.size() <= limits.message_bytes, "a message past its bound");
          if (piece.last) {
            outcome.messages.push_back(std::move(*under_way));
            under_way.reset();
          }
        }
        ended = true;
      },
      asio::detached);
  io.run();
  fuzz_check(ended, "a reader in pieces that did not end when its bytes ran out");
  fuzz_check(outcome.error == asio::error::eof || reader.fault() == outcome.error, "a fault the reader does not keep");
  return outcome;
}

// How a reading ended, in the terms both readers share.
enum class End { Bytes, Closed, TooBig, Fault, TextNotUtf8 };

End end_of(const boost::system::error_code& error) {
  if (error == asio::error::eof) return End::Bytes;
  if (error == websocket::error::closed) return End::Closed;
  if (error == websocket::error::message_too_big) return End::TooBig;
  if (error == websocket::error::bad_frame_payload) return End::TextNotUtf8;
  if (error.category() == websocket::make_error_code(websocket::error::closed).category()) return End::Fault;
  fuzz_fail("a reading that ended with an error of neither the stream nor the framing");
}

struct Reading {
  std::vector<std::pair<Opcode, std::string>> data;  // binary and text messages
  End end = End::Bytes;
  int close_code = -1;  // of the close frame that ended it, when it had one
  bool close_code_refused = false;
};

// Close codes that one reader takes and the other does not: Beast refuses
// 1014 (registered after RFC 6455) and takes 5000 and above (which RFC 6455
// defines no use for).
bool close_rules_differ(int code) { return code == 1014 || code >= 5000; }

// Our reader's messages up to the first close, as a connection takes them.
Reading as_connection_reads(const Outcome& outcome) {
  Reading reading;
  for (const auto& [opcode, payload] : outcome.messages) {
    if (opcode == Opcode::Binary || opcode == Opcode::Text) reading.data.emplace_back(opcode, payload);
    if (opcode != Opcode::Close) continue;
    reading.end = End::Closed;
    if (payload.size() >= 2) {
      reading.close_code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
    }
    return reading;
  }
  reading.end = end_of(outcome.error);
  reading.close_code_refused = outcome.error == websocket::error::bad_close_code;
  return reading;
}

// Beast's reader over the same bytes, after a handshake between two of
// Beast's streams: the reading one reads the bytes as its peer's.
Reading read_with_beast(std::string_view bytes, bool masked) {
  asio::io_context io;
  websocket::stream<beast::test::stream> server(io);
  websocket::stream<beast::test::stream> client(io);
  client.next_layer().connect(server.next_layer());
  boost::system::error_code accepted = asio::error::would_block, handshaken = asio::error::would_block;
  server.async_accept([&](boost::system::error_code error) { accepted = error; });
  client.async_handshake("localhost", "/", [&](boost::system::error_code error) { handshaken = error; });
  io.run();
  fuzz_check(!accepted && !handshaken, "Beast's handshake failed");

  auto& reader = masked ? server : client;
  reader.read_message_max(kLimits.message_bytes);
  reader.next_layer().append(bytes);
  reader.next_layer().close_remote();
  Reading reading;
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code error;
    reader.read(buffer, error);
    if (error) {
      reading.end = end_of(error);
      if (reading.end == End::Closed && reader.reason().code != websocket::close_code::none) {
        reading.close_code = reader.reason().code;
      }
      reading.close_code_refused = error == websocket::error::bad_close_code;
      return reading;
    }
    reading.data.emplace_back(reader.got_text() ? Opcode::Text : Opcode::Binary, beast::buffers_to_string(buffer.data()));
  }
}

void compare_with_beast(std::string_view wire, bool masked) {
  // Beast bounds whole messages only: our reader with the same bound on
  // each frame.
  const Reading ours = as_connection_reads(read_all(wire, masked, {kLimits.message_bytes, kLimits.message_bytes},
                                                    ReadSizes::whole(), 0));
  const Reading beasts = read_with_beast(wire, masked);
  if (beasts.end == End::TextNotUtf8) {
    fuzz_check(ours.data.size() >= beasts.data.size() &&
                   std::equal(beasts.data.begin(), beasts.data.end(), ours.data.begin()),
               "Beast read messages before its UTF-8 fault that ours did not");
    return;
  }
  fuzz_check(ours.data == beasts.data, "Beast's reader reads other messages");
  const bool differ_on_the_close = (ours.close_code_refused && close_rules_differ(beasts.close_code)) ||
                                   (beasts.close_code_refused && close_rules_differ(ours.close_code));
  if (differ_on_the_close) return;
  fuzz_check(ours.end == beasts.end, "Beast's reader ends another way");
  if (ours.end == End::Closed) fuzz_check(ours.close_code == beasts.close_code, "Beast's reader sees another close code");
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  if (size < 3) return 0;
  const bool masked = (data[0] & 1) != 0;
  const bool hand_over = (data[0] & 2) != 0;
  const auto seed = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const std::string_view wire(reinterpret_cast<const char*>(data + 3), size - 3);
  check_heads(wire);

  bool large_whole = false;
  bool large_pieces = false;
  const Outcome whole = read_all(wire, masked, kLimits, ReadSizes::whole(), 0, &large_whole);
  const std::size_t handed_over = hand_over ? seed % (wire.size() + 1) : 0;
  const Outcome pieces = read_all(wire, masked, kLimits, ReadSizes::seeded(seed), handed_over, &large_pieces);
  fuzz_check(pieces == whole, "read in pieces, the bytes give other messages or another end than read whole");
  const Outcome in_pieces = read_in_pieces(wire, masked, kLimits, ReadSizes::seeded(seed), handed_over);
  fuzz_check(in_pieces == whole, "handed out in pieces, the bytes give other messages or another end than read whole");
  ++large_read_count.inputs;
  if (large_whole || large_pieces) ++large_read_count.reached;

  compare_with_beast(wire, masked);
  return 0;
}
