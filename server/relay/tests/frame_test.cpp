/*
 * Pins the byte form of a relay frame in both directions: one kind byte, four bytes of request id
 * with the highest first, then the payload up to the end of the message. One table runs through
 * decode_frame and, where a frame is expected, back through encode_frame to the same bytes. A
 * second test ties each listed kind to its number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/relay/frame.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::string_literals;

struct WireCase {
  const char* what;
  std::string wire;
  // With nullopt decode_frame must refuse the bytes, and the encode check is skipped.
  std::optional<RelayFrame> frame;
};

TEST(RelayFrame, DecodesAndEncodesTheWireForm) {
  // The s suffix keeps the NUL bytes, at which a plain literal would end. "\x04" and "abc" are
  // separate literals because a hex escape would take in the a, b and c as digits.
  const WireCase cases[] = {
      {"empty message", "", std::nullopt},
      {"four bytes are no frame", "\x10\x00\x00\x00"s, std::nullopt},
      {"five bytes: empty payload", "\x12\x00\x00\x00\x07"s, RelayFrame{FrameKind::RequestEnd, 7, ""}},
      {"id is big-endian", "\x21\x01\x02\x03\x04" "abc"s, RelayFrame{FrameKind::ResponseBody, 0x01020304, "abc"}},
      {"largest id", "\x2f\xff\xff\xff\xff"s, RelayFrame{FrameKind::Abort, 0xFFFFFFFF, ""}},
      {"unknown kind decodes like any other", "\x7e\x00\x00\x01\x00zz"s,
       RelayFrame{static_cast<FrameKind>(0x7e), 256, "zz"}},
      {"payload keeps every byte", "\x11\x00\x00\x00\x02\x00\xff\r\n"s,
       RelayFrame{FrameKind::RequestBody, 2, "\x00\xff\r\n"s}},
      {"register", "\x01\x00\x00\x00\x00{}"s, RelayFrame{FrameKind::Register, 0, "{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_frame(c.wire), c.frame);
    if (c.frame) {
      EXPECT_EQ(encode_frame(*c.frame), c.wire);
    }
  }
}

TEST(RelayFrame, KindsHaveTheirWireValues) {
  const std::pair<FrameKind, unsigned> kinds[] = {
      {FrameKind::Register, 0x01},     {FrameKind::Registered, 0x02},   {FrameKind::RequestHead, 0x10},
      {FrameKind::RequestBody, 0x11},  {FrameKind::RequestEnd, 0x12},   {FrameKind::ResponseHead, 0x20},
      {FrameKind::ResponseBody, 0x21}, {FrameKind::ResponseEnd, 0x22}, {FrameKind::Abort, 0x2F}};
  // The numbers are written out by hand, so renumbering an enumerator fails here instead of
  // changing the protocol unnoticed.
  for (const auto& [kind, value] : kinds) {
    EXPECT_EQ(static_cast<unsigned char>(encode_frame({kind, 0, ""})[0]), value);
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
