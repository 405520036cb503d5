// The WebSocket framing both ends of a tunnel read and write themselves:
// heads as RFC 6455 lays them out (its own examples), messages read back
// however the socket cuts the bytes, faults refused, large messages held
// within a budget, and a batch of tunnel frames that reads back as the same
// frames, one message each.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "server/relay/frame.hpp"
#include "server/relay/message_batch.hpp"
#include "server/relay/message_reader.hpp"
#include "server/relay/websocket_framing.hpp"
#include "server/relay/wire_budget.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

namespace asio = boost::asio;
using ws_error = boost::beast::websocket::error;
using framing::Opcode;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 7) % 251);
  return out;
}

struct WireRead {
  std::vector<std::pair<Opcode, std::string>> messages;
  boost::system::error_code error;  // what ended the reading
};

constexpr WireLimits kTestLimits{1 << 20, 1 << 20};

// Every message in `wire`, as a reader sees it when each socket read
// brings at most `read_size` bytes, after the first `handed_over` bytes
// were given to it when it was made; ends with the error that stopped it
// (the end of the stream once all was read).
WireRead read_all(const std::string& wire, bool expect_masked, std::size_t read_size, WireLimits limits = kTestLimits,
                  std::size_t handed_over = 0) {
  asio::io_context io;
  boost::beast::test::stream stream(io);
  stream.read_size(read_size);
  stream.append(std::string_view(wire).substr(handed_over));
  stream.close_remote();
  MessageReader reader(expect_masked, limits, std::string_view(wire).substr(0, handed_over));
  auto done = asio::co_spawn(io, [&]() -> asio::awaitable<WireRead> {
    WireRead read;
    for (;;) {
      WireMessage message;
      read.error = co_await reader.read(stream, message);
      if (read.error) co_return read;
      read.messages.emplace_back(message.opcode, std::string(message.payload));
    }
  }, asio::use_future);
  io.run();
  return done.get();
}

TEST(WebSocketFraming, HeadsAreLaidOutAsRfc6455Shows) {
  const framing::MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  struct Case {
    const char* what;
    Opcode opcode;
    std::uint64_t length;
    bool masked;
    std::string head;
  };
  const Case cases[] = {
      {"short, unmasked", Opcode::Text, 5, false, bytes({0x81, 0x05})},
      {"short, masked", Opcode::Text, 5, true, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d})},
      {"longest 7-bit length", Opcode::Binary, 125, false, bytes({0x82, 0x7d})},
      {"16-bit length", Opcode::Binary, 256, false, bytes({0x82, 0x7e, 0x01, 0x00})},
      {"longest 16-bit length", Opcode::Binary, 65535, true, bytes({0x82, 0xfe, 0xff, 0xff, 0x37, 0xfa, 0x21, 0x3d})},
      {"64-bit length", Opcode::Binary, 65536, false, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0})},
      {"ping", Opcode::Ping, 0, false, bytes({0x89, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char out[framing::kMaxHeadSize];
    const std::size_t size = framing::write_head(out, c.opcode, c.length, c.masked ? &key : nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), size), c.head);

    framing::FrameHead head;
    const auto* in = reinterpret_cast<const unsigned char*>(c.head.data());
    ASSERT_EQ(framing::parse_head({in, c.head.size()}, head), framing::HeadStatus::Complete);
    EXPECT_EQ(head.opcode, c.opcode);
    EXPECT_EQ(head.length, c.length);
    EXPECT_EQ(head.masked, c.masked);
    EXPECT_EQ(head.size, c.head.size());
    if (c.masked) {
      EXPECT_EQ(head.key, key);
    }
    for (std::size_t cut = 0; cut < c.head.size(); ++cut) {
      EXPECT_EQ(framing::parse_head({in, cut}, head), framing::HeadStatus::Incomplete) << cut << " bytes";
    }
  }
}

TEST(WebSocketFraming, InvalidHeadsAreNamed) {
  struct Case {
    const char* what;
    std::string head;
    framing::HeadStatus status;
  };
  const Case cases[] = {
      {"reserved bit", bytes({0xc2, 0x00}), framing::HeadStatus::ReservedBits},
      {"undefined opcode", bytes({0x83, 0x00}), framing::HeadStatus::UnknownOpcode},
      {"ping without FIN", bytes({0x09, 0x00}), framing::HeadStatus::FragmentedControl},
      {"ping of 126 bytes", bytes({0x89, 0x7e, 0x00, 0x7e}), framing::HeadStatus::LongControl},
      // RFC 6455, section 5.2: the shortest form that holds the length.
      {"16-bit length holding 5", bytes({0x82, 0x7e, 0x00, 0x05}), framing::HeadStatus::NonMinimalLength},
      {"16-bit length holding 125", bytes({0x82, 0xfe, 0x00, 0x7d, 1, 2, 3, 4}), framing::HeadStatus::NonMinimalLength},
      {"64-bit length holding 65535", bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}),
       framing::HeadStatus::NonMinimalLength},
      {"64-bit length holding 0", bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0}), framing::HeadStatus::NonMinimalLength},
      // A head is judged once all of its bytes have come.
      {"undefined opcode, its mask key still to come", bytes({0x83, 0x80, 1, 2}), framing::HeadStatus::Incomplete},
      {"reserved bit, its length still to come", bytes({0xc2, 0x7e, 0x01}), framing::HeadStatus::Incomplete},
  };
  for (const Case& c : cases) {
    framing::FrameHead head;
    EXPECT_EQ(framing::parse_head({reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size()}, head),
              c.status)
        << c.what;
  }
}

TEST(WebSocketFraming, MaskingInPiecesEqualsMaskingAtOnce) {
  const framing::MaskKey key{0x01, 0x80, 0x7f, 0xfe};
  const std::string original = patterned(1000, 3);
  std::string whole = original;
  framing::apply_mask(reinterpret_cast<unsigned char*>(whole.data()), whole.size(), key);
  ASSERT_NE(whole, original);
  for (std::size_t cut : {1u, 2u, 3u, 5u, 511u}) {
    std::string pieces = original;
    auto* data = reinterpret_cast<unsigned char*>(pieces.data());
    framing::apply_mask(data, cut, key);
    framing::apply_mask(data + cut, pieces.size() - cut, key, cut);
    EXPECT_EQ(pieces, whole) << "cut at " << cut;
    framing::apply_mask(data, pieces.size(), key);
    EXPECT_EQ(pieces, original) << "unmasked again, cut at " << cut;
  }
}

TEST(MessageReader, ReadsMessagesHoweverTheSocketCutsThem) {
  // RFC 6455, section 5.7: a masked "Hello", then a fragmented one with a
  // ping between its fragments, then a 256-byte binary message.
  const std::string hello_masked = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  const std::string hello_unmasked = bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'});
  const std::string fragmented = bytes({0x01, 0x03, 'H', 'e', 'l'}) + bytes({0x89, 0x02, 'h', 'i'}) +
                                 bytes({0x80, 0x02, 'l', 'o'});
  const std::string large = patterned(256, 1);
  const std::string large_frame = bytes({0x82, 0x7e, 0x01, 0x00}) + large;
  const std::vector<std::pair<Opcode, std::string>> unmasked_messages = {
      {Opcode::Text, "Hello"}, {Opcode::Ping, "hi"}, {Opcode::Text, "Hello"}, {Opcode::Binary, large}};

  for (std::size_t read_size : {1u, 2u, 3u, 7u, 64u, 100'000u}) {
    SCOPED_TRACE("reads of at most " + std::to_string(read_size) + " bytes");
    const WireRead server = read_all(hello_masked, true, read_size);
    ASSERT_EQ(server.messages.size(), 1u);
    EXPECT_EQ(server.messages[0].second, "Hello");
    EXPECT_EQ(server.error, asio::error::eof);

    const WireRead client = read_all(hello_unmasked + fragmented + large_frame, false, read_size);
    EXPECT_EQ(client.messages, unmasked_messages);
    EXPECT_EQ(client.error, asio::error::eof);
  }
}

// What was read before the reader was made (what came with the upgrade's
// answer) is read first, however much of a frame it holds.
TEST(MessageReader, BytesHandedOverAreReadBeforeTheSocket) {
  const std::string wire = bytes({0x89, 0x02, 'h', 'i'}) + bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}) +
                           bytes({0x82, 0x7e, 0x01, 0x00}) + patterned(256, 2);
  const std::vector<std::pair<Opcode, std::string>> messages = {
      {Opcode::Ping, "hi"}, {Opcode::Text, "Hello"}, {Opcode::Binary, patterned(256, 2)}};
  for (std::size_t handed_over = 0; handed_over <= wire.size(); ++handed_over) {
    for (std::size_t read_size : {1u, 5u, 4096u}) {
      const WireRead read = read_all(wire, false, read_size, kTestLimits, handed_over);
      EXPECT_EQ(read.messages, messages) << handed_over << " bytes handed over, reads of " << read_size;
      EXPECT_EQ(read.error, asio::error::eof) << handed_over << " bytes handed over, reads of " << read_size;
    }
  }
}

TEST(MessageReader, RefusesWhatBreaksTheFraming) {
  struct Case {
    const char* what;
    std::string wire;
    bool expect_masked;
    boost::system::error_code error;
  };
  const Case cases[] = {
      {"unmasked frame to a server", bytes({0x82, 0x01, 'x'}), true, ws_error::bad_unmasked_frame},
      {"masked frame to a client", bytes({0x82, 0x81, 1, 2, 3, 4, 'x'}), false, ws_error::bad_masked_frame},
      {"continuation of nothing", bytes({0x80, 0x01, 'x'}), false, ws_error::bad_continuation},
      {"new message inside a fragmented one", bytes({0x02, 0x01, 'x', 0x82, 0x01, 'y'}), false,
       ws_error::bad_data_frame},
      {"reserved bit", bytes({0xa2, 0x00}), false, ws_error::bad_reserved_bits},
      {"undefined opcode", bytes({0x8b, 0x00}), false, ws_error::bad_opcode},
      {"fragmented ping", bytes({0x09, 0x00}), false, ws_error::bad_control_fragment},
      {"16-bit length holding 5", bytes({0x82, 0x7e, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}), false, ws_error::bad_size},
      {"64-bit length holding 300", bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0x01, 0x2c}) + std::string(300, 'x'), false,
       ws_error::bad_size},
      // A length with the top bit is past every bound, as Beast counts it,
      // once the masking has been checked.
      {"64-bit length with the top bit", bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), false,
       ws_error::message_too_big},
      {"masked frame to a client with the top bit in its length", bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),
       false, ws_error::bad_masked_frame},
      // RFC 6455, sections 5.5.1 and 7.4: a close frame is empty, or a code
      // that may be sent and then UTF-8 text.
      {"close of one byte", bytes({0x88, 0x01, 0x03}), false, ws_error::bad_close_size},
      {"close with 1005 (no code)", bytes({0x88, 0x02, 0x03, 0xed}), false, ws_error::bad_close_code},
      {"close with 1006 (no close frame)", bytes({0x88, 0x02, 0x03, 0xee}), false, ws_error::bad_close_code},
      {"close with 999", bytes({0x88, 0x02, 0x03, 0xe7}), false, ws_error::bad_close_code},
      {"close with 1004", bytes({0x88, 0x02, 0x03, 0xec}), false, ws_error::bad_close_code},
      {"close with 2999", bytes({0x88, 0x02, 0x0b, 0xb7}), false, ws_error::bad_close_code},
      {"close with 5000", bytes({0x88, 0x02, 0x13, 0x88}), false, ws_error::bad_close_code},
      {"close with a reason cut inside a character", bytes({0x88, 0x03, 0x03, 0xe8, 0xc3}), false,
       ws_error::bad_close_payload},
      {"close with an overlong reason", bytes({0x88, 0x04, 0x03, 0xe8, 0xc0, 0xaf}), false, ws_error::bad_close_payload},
      {"masked close to a server with a bad code", bytes({0x88, 0x82, 0, 0, 0, 0, 0x03, 0xed}), true,
       ws_error::bad_close_code},
  };
  for (const Case& c : cases) {
    const WireRead read = read_all(c.wire, c.expect_masked, 64);
    EXPECT_EQ(read.error, c.error) << c.what;
  }
}

TEST(MessageReader, ClosesThatMayBeSentAreHandedOut) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"1000", bytes({0x03, 0xe8})},
      {"1003", bytes({0x03, 0xeb})},
      {"1007", bytes({0x03, 0xef})},
      {"1014", bytes({0x03, 0xf6})},
      {"3000", bytes({0x0b, 0xb8})},
      {"4999 with a reason", bytes({0x13, 0x87}) + "caf\xc3\xa9"},
  };
  for (const auto& [what, payload] : cases) {
    const std::string wire = bytes({0x88, static_cast<int>(payload.size())}) + payload;
    const WireRead read = read_all(wire, false, 64);
    ASSERT_EQ(read.messages.size(), 1u) << what;
    EXPECT_EQ(read.messages[0], std::make_pair(Opcode::Close, payload)) << what;
  }
}

TEST(MessageReader, MessagesPastTheirBoundsFail) {
  const std::string ten = bytes({0x82, 0x0a}) + std::string(10, 'x');
  const std::string ten_in_two = bytes({0x02, 0x05}) + std::string(5, 'x') + bytes({0x80, 0x05}) + std::string(5, 'y');
  struct Case {
    const char* what;
    std::string wire;
    std::size_t message_limit;
    std::size_t frame_limit;
    std::size_t messages;  // read before the fault, if any
    boost::system::error_code error;
  };
  const Case cases[] = {
      {"at both bounds", ten, 10, 10, 1, asio::error::eof},
      {"frame past its bound", ten, 100, 9, 0, ws_error::message_too_big},
      {"message past its bound", ten, 9, 100, 0, ws_error::message_too_big},
      {"fragments within the frame bound", ten_in_two, 10, 5, 1, asio::error::eof},
      {"fragments that together pass the message bound", ten_in_two, 9, 5, 0, ws_error::message_too_big},
  };
  for (const Case& c : cases) {
    const WireRead read = read_all(c.wire, false, 3, {c.message_limit, c.frame_limit});
    EXPECT_EQ(read.messages.size(), c.messages) << c.what;
    EXPECT_EQ(read.error, c.error) << c.what;
  }
}

// A budget as the relay's is, with a bound; it remembers the most it held.
class CountingBudget final : public WireBudget {
 public:
  explicit CountingBudget(std::size_t bound) : bound_(bound) {}
  bool take(std::size_t bytes) override {
    if (bytes > bound_ - held_) return false;
    held_ += bytes;
    most_ = std::max(most_, held_);
    return true;
  }
  void give_back(std::size_t bytes) override { held_ -= bytes; }
  std::size_t held() const { return held_; }
  std::size_t most() const { return most_; }

 private:
  const std::size_t bound_;
  std::size_t held_ = 0;
  std::size_t most_ = 0;
};

// An unmasked frame of `size` bytes of 'x', the last of its message or not.
std::string frame_of(Opcode opcode, std::size_t size, bool fin = true) {
  unsigned char head[framing::kMaxHeadSize];
  const std::size_t head_size = framing::write_head(head, opcode, size);
  if (!fin) head[0] &= 0x7f;
  return std::string(reinterpret_cast<const char*>(head), head_size) + std::string(size, 'x');
}

struct BudgetedRead {
  std::size_t messages = 0;
  boost::system::error_code error;
  std::size_t held_at_end = 0;     // by the budget, once all was read
  std::size_t held_after = 0;      // once the reader had gone
};

BudgetedRead read_with(CountingBudget& budget, const std::string& wire) {
  asio::io_context io;
  boost::beast::test::stream stream(io);
  stream.read_size(64 * 1024);
  stream.append(wire);
  stream.close_remote();
  BudgetedRead read;
  {
    MessageReader reader(false, {8 << 20, 4 << 20, &budget}, {});
    auto done = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        WireMessage message;
        read.error = co_await reader.read(stream, message);
        if (read.error) co_return;
        ++read.messages;
      }
    }, asio::use_future);
    io.run();
    done.get();
    read.held_at_end = budget.held();
  }
  read.held_after = budget.held();
  return read;
}

// Past what streaming takes, a reader's buffers grow only with the
// budget's leave: a frame or a fragmented message that the budget has no
// room for fails as one past its bound, and what a message took is given
// back once it is out.
TEST(MessageReader, UnfinishedMessagesTakeTheirMemoryFromTheBudget) {
  std::string streamed;
  for (int i = 0; i < 64; ++i) streamed += frame_of(Opcode::Binary, 64 * 1024);
  std::string fragmented = frame_of(Opcode::Binary, 512 * 1024, false);
  for (int i = 0; i < 6; ++i) fragmented += frame_of(Opcode::Continuation, 512 * 1024, false);
  fragmented += frame_of(Opcode::Continuation, 512 * 1024);
  const std::string large = frame_of(Opcode::Binary, 3 << 20);
  const std::string small = frame_of(Opcode::Binary, 10);
  struct Case {
    const char* what;
    std::string wire;
    std::size_t bound;  // of the budget
    std::size_t messages;
    boost::system::error_code error;
    std::size_t took;  // the least the budget must have held at once
  };
  const Case cases[] = {
      {"frames of 64 KiB, streamed", streamed, 0, 64, asio::error::eof, 0},
      {"3 MiB frames, with room", large + large + small, 4 << 20, 3, asio::error::eof, 3u << 19},
      {"a 3 MiB frame, without room", small + large, 2 << 20, 1, ws_error::message_too_big, 0},
      {"4 MiB in fragments of 512 KiB, with room", fragmented + fragmented, 16 << 20, 2, asio::error::eof, 4 << 20},
      {"4 MiB in fragments of 512 KiB, without room", fragmented, 3 << 20, 0, ws_error::message_too_big, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingBudget budget(c.bound);
    const BudgetedRead read = read_with(budget, c.wire);
    EXPECT_EQ(read.messages, c.messages);
    EXPECT_EQ(read.error, c.error);
    EXPECT_GE(budget.most(), c.took);
    EXPECT_LE(budget.most(), c.bound);
    // Once all was read, the last message went out and gave its memory
    // back; a failed read gives it back with its reader.
    if (c.error == asio::error::eof) {
      EXPECT_EQ(read.held_at_end, 0u);
    }
    EXPECT_EQ(read.held_after, 0u);
  }
}

// The lengths around each of the head's length forms, and around the size
// below which a payload is copied next to its head.
const std::size_t kPayloadSizes[] = {0, 1, 120, 121, 122, 125, 126, 511, 512, 513, 65530, 65531, 65536, 70'000};

TEST(MessageBatch, ReadsBackAsTheSameFramesOneMessageEach) {
  const framing::MaskKey key{0xa1, 0x02, 0xb3, 0x04};
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked, as a host sends" : "unmasked, as the relay sends");
    std::vector<RelayFrame> frames;
    for (std::size_t i = 0; i < std::size(kPayloadSizes); ++i) {
      frames.push_back(RelayFrame{i % 2 == 0 ? FrameKind::ResponseBody : FrameKind::RequestBody,
                                  static_cast<std::uint32_t>(0x01020304u * i), patterned(kPayloadSizes[i], i)});
    }
    std::vector<std::string> payloads;
    for (const RelayFrame& frame : frames) payloads.push_back(frame.payload);

    MessageBatch batch;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      batch.add_frame(frames[i].kind, frames[i].request_id, payloads[i], masked ? &key : nullptr);
      if (i == 3) batch.add_control(Opcode::Pong, "beat", masked ? &key : nullptr);
    }
    EXPECT_EQ(batch.messages(), frames.size() + 1);
    std::string wire;
    for (const auto& buffer : batch.buffers()) wire.append(static_cast<const char*>(buffer.data()), buffer.size());

    const WireRead read = read_all(wire, masked, 4096);
    EXPECT_EQ(read.error, asio::error::eof);
    ASSERT_EQ(read.messages.size(), frames.size() + 1);
    std::size_t at = 0;
    for (std::size_t i = 0; i < frames.size(); ++i, ++at) {
      if (i == 4) {
        EXPECT_EQ(read.messages[at], std::make_pair(Opcode::Pong, std::string("beat")));
        ++at;
      }
      EXPECT_EQ(read.messages[at].first, Opcode::Binary);
      EXPECT_EQ(decode_frame(read.messages[at].second), frames[i]) << "frame " << i;
    }
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
