// A streamed relayed body between the tunnel's reader, which never waits,
// and a handler that reads at its own pace.

#include "server/relay/tunnel_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using Read = std::expected<std::size_t, std::string>;

// Everything the handler gets until the end or an error, read on a
// runtime of its own in pieces of `piece` bytes.
std::expected<std::string, std::string> read_all(TunnelBody& body, std::size_t piece = 4096) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        std::string all;
        std::string buffer(piece, '\0');
        for (;;) {
          Read got = co_await body.read(buffer);
          if (!got) co_return std::unexpected(got.error());
          // Zero bytes mark the end of the body, while a failure arrives as an error and discards
          // the text gathered so far.
          if (*got == 0) co_return all;
          all.append(buffer, 0, *got);
        }
      },
      asio::use_future);
  // Returns once the coroutine has finished, since the context has no other work; the references
  // it captured are therefore still valid, and get() finds the result ready.
  io.run();
  return done.get();
}

// The bytes repeat only every 251 positions, and the seed shifts them: seed 0 starts 0, 131, 11
// and seed 1 starts 1, 132, 12. Frames that are lost or swapped therefore show up in a comparison.
std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed) % 251);
  return text;
}

TEST(TunnelBody, HoldsLittleInMemoryAndTheRestInOrderInItsSpool) {
  TunnelBody body(256 * 1024);
  std::string sent;
  for (unsigned i = 0; i < 160; ++i) {  // 10 MiB in the relay's 64 KiB frames, nothing read yet
    const std::string frame = pattern(64 * 1024, i);
    body.append(frame);
    sent += frame;
    EXPECT_LE(body.in_memory(), 256u * 1024);
  }
  // No byte is lost or counted twice: with at most 256 KiB in memory, at least 9.75 MiB of the 10
  // MiB must be in the spool.
  EXPECT_EQ(body.in_memory() + body.spooled(), sent.size());
  body.end();
  // Pieces of 100,000 bytes do not line up with the 64 KiB frames, so frame borders must not
  // matter to the reader.
  const auto got = read_all(body, 100'000);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(*got == sent);
  EXPECT_EQ(body.spooled(), 0u);
}

TEST(TunnelBody, AReaderThatCatchesUpEmptiesTheSpoolAndGoesBackToMemory) {
  TunnelBody body(8);
  std::string received;
  std::thread handler([&] {
    const auto got = read_all(body, 3);
    // A failed read becomes text that cannot pass for the sent bytes.
    received = got.value_or("error: " + got.error());
  });
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 1 to 13 bytes around the limit of 8, so some frames exceed it alone.
    const std::string frame = pattern(1 + i % 13, static_cast<unsigned>(i));
    body.append(frame);
    sent += frame;
    // The pauses give the reader time to catch up, so that filling and emptying alternate.
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Has to precede the join, because the reader returns only at the end or on an error.
  body.end();
  handler.join();
  EXPECT_TRUE(received == sent);
}

TEST(TunnelBody, AnAbortFailsTheHandlerAndDropsWhatWasHeld) {
  TunnelBody body(16);
  body.append(std::string(1000, 'a'));
  body.abort();
  EXPECT_TRUE(body.aborted());
  EXPECT_EQ(body.in_memory() + body.spooled(), 0u);
  // The read fails although 1000 bytes were waiting when the body was aborted.
  EXPECT_FALSE(read_all(body).has_value());
  body.append("later");
  EXPECT_EQ(body.in_memory(), 0u);
}

// Closing drops both what was held and what comes later, as an abort does, but leaves aborted()
// false.
TEST(TunnelBody, NothingIsKeptOnceTheHandlerHasAnswered) {
  TunnelBody body(16);
  body.append(std::string(100, 'a'));
  body.close();
  body.append(std::string(100, 'b'));
  EXPECT_EQ(body.in_memory() + body.spooled(), 0u);
  EXPECT_FALSE(body.aborted());
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
