// The WebSocket framing both ends of a tunnel read and write themselves:
// heads as RFC 6455 lays them out (its own examples), messages read back
// however the socket cuts the bytes, whole or in pieces, faults refused,
// large messages read in pieces within the read window, what comes after a
// fault read on to the peer's close frame, and a batch of tunnel frames that
// reads back as the same frames, one message each.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/relay/frame.hpp"
#include "server/relay/message_batch.hpp"
#include "server/relay/message_reader.hpp"
#include "server/relay/websocket_framing.hpp"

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

// A frame of `size` patterned bytes, the last of its message or not, masked
// with `key` when one is given (as a host sends it).
std::string frame_of(Opcode opcode, std::size_t size, bool fin = true, const framing::MaskKey* key = nullptr) {
  unsigned char head[framing::kMaxHeadSize];
  const std::size_t head_size = framing::write_head(head, opcode, size, key);
  if (!fin) head[0] &= 0x7f;
  std::string payload = patterned(size, static_cast<unsigned>(size % 97));
  if (key != nullptr) framing::apply_mask(reinterpret_cast<unsigned char*>(payload.data()), payload.size(), *key);
  return std::string(reinterpret_cast<const char*>(head), head_size) + payload;
}

// A reader's pieces joined into messages, and what the reading showed of
// the pieces and of the reader's memory.
struct PieceRead {
  std::vector<std::pair<Opcode, std::string>> messages;
  boost::system::error_code error;  // what ended the reading
  std::size_t pieces = 0;            // of data messages
  std::size_t largest_piece = 0;
  std::size_t most_held = 0;         // by the reader's buffers at once
  std::vector<std::string> broken;   // what the pieces' marks got wrong
};

PieceRead read_pieces(const std::string& wire, bool expect_masked, std::size_t read_size, WireLimits limits,
                      std::size_t handed_over = 0) {
  asio::io_context io;
  boost::beast::test::stream stream(io);
  stream.read_size(read_size);
  stream.append(std::string_view(wire).substr(handed_over));
  stream.close_remote();
  MessageReader reader(expect_masked, limits, std::string_view(wire).substr(0, handed_over));
  auto done = asio::co_spawn(io, [&]() -> asio::awaitable<PieceRead> {
    PieceRead read;
    std::optional<std::pair<Opcode, std::string>> under_way;
    for (;;) {
      WirePiece piece;
      read.error = co_await reader.read_piece(stream, piece);
      if (read.error) co_return read;
      read.largest_piece = std::max(read.largest_piece, piece.bytes.size());
      read.most_held = std::max(read.most_held, reader.held());
      if (framing::is_control(piece.opcode)) {
        if (!piece.first || !piece.last) read.broken.emplace_back("a control frame in pieces");
        read.messages.emplace_back(piece.opcode, std::string(piece.bytes));
        continue;
      }
      if (piece.first == under_way.has_value()) {
        read.broken.emplace_back(piece.first ? "a message begun inside another" : "a piece of no message");
      }
      ++read.pieces;
      if (piece.first) under_way.emplace(piece.opcode, std::string());
      if (!under_way) continue;
      if (under_way->first != piece.opcode) read.broken.emplace_back("a piece of another kind than its message");
      under_way->second.append(piece.bytes);
      if (piece.last) {
        read.messages.push_back(std::move(*under_way));
        under_way.reset();
      }
    }
  }, asio::use_future);
  io.run();
  return done.get();
}

constexpr WireLimits kLargeLimits{8 << 20, 4 << 20};

// Whatever the socket brings at a time, the pieces of a message join into
// the message a whole read gives, marked first and last as they stand, and
// a message of any size is held to the read window: no piece is larger
// than a socket read, and the buffer never grows to the frame. A piece is
// the rest of its frame or 64 KiB of it, so that the count of pieces is
// the frames' own (a frame of up to 64 KiB is one piece), however the
// bytes came.
TEST(MessageReader, PiecesJoinIntoTheMessagesReadWholeWithinTheReadWindow) {
  const framing::MaskKey key{0x5a, 0x01, 0xc3, 0x7e};
  std::string fragmented = frame_of(Opcode::Binary, 512 * 1024, false, &key);
  for (int i = 0; i < 6; ++i) fragmented += frame_of(Opcode::Continuation, 512 * 1024 + i, false, &key);
  fragmented += frame_of(Opcode::Ping, 4, true, &key) + frame_of(Opcode::Continuation, 0, false, &key) +
                frame_of(Opcode::Continuation, 0, true, &key);
  const std::string small_and_empty = frame_of(Opcode::Text, 3) + frame_of(Opcode::Binary, 0) +
                                      frame_of(Opcode::Binary, 0, false) + frame_of(Opcode::Continuation, 7) +
                                      frame_of(Opcode::Pong, 2);
  struct Case {
    const char* what;
    std::string wire;
    bool masked;
    std::vector<std::size_t> read_sizes;
    std::size_t pieces;  // of data messages
    std::size_t handed_over = 0;
  };
  const std::vector<std::size_t> every_size{1, 2, 3, 7, 64, 4096, 100'000};
  const std::vector<std::size_t> large_sizes{1000, 65'536, 1 << 20};
  const Case cases[] = {
      // The empty fragment that ends nothing is no piece.
      {"small, empty and fragmented messages", small_and_empty, false, every_size, 3},
      {"the same, half of them handed over", small_and_empty, false, every_size, 3, small_and_empty.size() / 2},
      {"64 KiB frames, masked", frame_of(Opcode::Binary, 65'536, true, &key) + frame_of(Opcode::Binary, 70'000, true, &key),
       true, {7, 4096, 100'000}, 1 + 2},
      {"a 3 MiB frame, masked", frame_of(Opcode::Binary, 3 << 20, true, &key), true, large_sizes, 48},
      // 8 pieces of each 512 KiB, one more of i bytes, and the last, empty.
      {"3.5 MiB in fragments with a ping among them, masked", fragmented, true, large_sizes, 7 * 8 + 5 + 1},
      {"a 3 MiB frame", frame_of(Opcode::Binary, 3 << 20) + frame_of(Opcode::Binary, 10), false, large_sizes, 48 + 1},
  };
  for (const Case& c : cases) {
    const WireRead whole = read_all(c.wire, c.masked, 100'000, kLargeLimits);
    ASSERT_EQ(whole.error, asio::error::eof) << c.what;
    for (const std::size_t read_size : c.read_sizes) {
      SCOPED_TRACE(std::string(c.what) + ", reads of at most " + std::to_string(read_size) + " bytes");
      const PieceRead pieces = read_pieces(c.wire, c.masked, read_size, kLargeLimits, c.handed_over);
      EXPECT_EQ(pieces.messages, whole.messages);
      EXPECT_EQ(pieces.error, asio::error::eof);
      EXPECT_EQ(pieces.broken, std::vector<std::string>{});
      EXPECT_EQ(pieces.pieces, c.pieces);
      EXPECT_LE(pieces.largest_piece, 64u * 1024);
      EXPECT_LE(pieces.most_held, MessageReader::kReadWindow);
    }
  }
}

// A frame or message past its bound fails at its head, before its payload
// has come (the wire ends right after the head), in pieces as whole.
TEST(MessageReader, PiecesAreHeldToTheBoundsAtTheirHeads) {
  const std::string head_of_ten_mib = frame_of(Opcode::Binary, 10 << 20).substr(0, 10);
  const std::string three_fragments = frame_of(Opcode::Binary, 400, false) + frame_of(Opcode::Continuation, 400, false) +
                                      frame_of(Opcode::Continuation, 400);
  struct Case {
    const char* what;
    std::string wire;
    WireLimits limits;
    std::size_t messages;  // read before the fault
    boost::system::error_code error;
  };
  const Case cases[] = {
      {"the head of a 10 MiB frame", frame_of(Opcode::Binary, 5) + head_of_ten_mib, {1 << 20, 1 << 20}, 1,
       ws_error::message_too_big},
      {"fragments within both bounds", three_fragments, {1200, 400}, 1, asio::error::eof},
      {"a fragment past the frame bound", three_fragments, {2000, 399}, 0, ws_error::message_too_big},
      {"fragments past the message bound", three_fragments, {1199, 400}, 0, ws_error::message_too_big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WireRead whole = read_all(c.wire, false, 64, c.limits);
    EXPECT_EQ(whole.messages.size(), c.messages);
    EXPECT_EQ(whole.error, c.error);
    const PieceRead pieces = read_pieces(c.wire, false, 64, c.limits);
    EXPECT_EQ(pieces.messages.size(), c.messages);
    EXPECT_EQ(pieces.error, c.error);
  }
}

// After a fault, what the peer still sends is read and dropped: frame by
// frame while the framing is sound (the refused frame's payload skipped
// whole, whatever it holds), so that the peer's close frame is found; to
// the end after a fault of the framing itself.
TEST(MessageReader, AfterAFaultReadsOnToThePeersClose) {
  const std::string close = frame_of(Opcode::Close, 0);
  // Bytes that read as close frames wherever a head is looked for.
  const std::string close_lookalikes(1000, static_cast<char>(0x88));
  const auto frame_holding = [](std::string_view payload) {
    unsigned char head[framing::kMaxHeadSize];
    const std::size_t size = framing::write_head(head, Opcode::Binary, payload.size());
    return std::string(reinterpret_cast<const char*>(head), size) + std::string(payload);
  };
  struct Case {
    const char* what;
    std::string wire;
    bool refuse_first_piece;  // the caller refuses the first message under way
    bool close_found;
    boost::system::error_code fault;
  };
  const Case cases[] = {
      {"a frame past its bound, a ping, then a close", frame_of(Opcode::Binary, 600) + frame_of(Opcode::Ping, 1) + close,
       false, true, ws_error::message_too_big},
      {"a frame past its bound that holds close frames, then a close", frame_holding(close_lookalikes) + close, false,
       true, ws_error::message_too_big},
      {"a frame past its bound that holds close frames, then the end", frame_holding(close_lookalikes), false, false,
       ws_error::message_too_big},
      {"fragments past the message bound, then a close",
       frame_of(Opcode::Binary, 400, false) + frame_of(Opcode::Continuation, 400, false) +
           frame_of(Opcode::Continuation, 400, false) + frame_of(Opcode::Continuation, 400) + close,
       false, true, ws_error::message_too_big},
      {"a close cut short by the end", frame_of(Opcode::Binary, 600) + frame_of(Opcode::Close, 2).substr(0, 3), false,
       false, ws_error::message_too_big},
      {"an undefined opcode, then a close", bytes({0x83, 0x00}) + close, false, false, ws_error::bad_opcode},
      {"a message refused as its first piece comes, its frame holding close frames, then a close",
       frame_holding(std::string(10, 'x') + std::string(300, static_cast<char>(0x88))) + close, true, true,
       ws_error::closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    boost::beast::test::stream stream(io);
    stream.read_size(64);
    stream.append(c.wire);
    stream.close_remote();
    MessageReader reader(false, {1000, 500});
    auto done = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
      for (;;) {
        WirePiece piece;
        if (co_await reader.read_piece(stream, piece)) break;
        if (c.refuse_first_piece) {
          reader.refuse(ws_error::closed);
          break;
        }
      }
      co_return co_await reader.drain(stream);
    }, asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), c.close_found);
    EXPECT_EQ(reader.fault(), c.fault);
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
