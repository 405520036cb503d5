/*
 * Checks that a file stream gives exactly the bytes of the requested range, and that a failed read
 * ends it with an error instead of a normal end. Most tests pass a stream to drain(), which pulls
 * it to its end and keeps the pieces and the error for comparison. The streams read from real
 * descriptors where the kernel's behaviour matters, and from scripted readers where the count or
 * the failure of reads must be controlled. Two tests serve streams through a LanServer and fetch
 * them with curl, to see how length, chunking and failure look to a client. The last part scripts
 * a stream with two readers, one that may not wait and one that may, and checks which of them gave
 * each piece.
 */
#include "server/handlers/file_stream.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/curl.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/lan_server.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

// Every piece a stream gives, and how it ended.
struct Drained {
  // Kept apart rather than joined, so that tests can check sizes and count as well as content.
  std::vector<std::string> pieces;
  // Empty when the stream ended normally.
  std::optional<std::string> error;

  std::string bytes() const {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  }
};

// Takes the stream by value, so the coroutine's frame owns it until the last pull is done.
asio::awaitable<Drained> drain(http::StreamBody stream) {
  Drained drained;
  for (;;) {
    http::Pull pull = co_await stream->next();
    // A pull has three outcomes: an error, a value holding nothing (the end), or a value holding a
    // piece. The error must be ruled out first, because *pull is valid only without one. Pieces
    // gathered before an error are kept.
    if (!pull) {
      drained.error = pull.error();
      co_return drained;
    }
    if (!*pull) co_return drained;
    drained.pieces.push_back(std::move(**pull));
  }
}

// Does not check the result. A folder opens with these flags too and fails only when read, which a
// test below relies on.
FileDescriptor open_file(const fs::path& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

struct SliceCase {
  std::string name;
  std::size_t file_size;
  std::uint64_t offset;
  // Nothing here means up to the end of the file, which is different from a length of 0.
  std::optional<std::uint64_t> length;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in messages; without it
// the struct would appear as raw bytes.
void PrintTo(const SliceCase& c, std::ostream* out) { *out << c.name; }

class FileStreamSlices : public ::testing::TestWithParam<SliceCase> {};

TEST_P(FileStreamSlices, GivesTheBytesInFullPiecesOfAtMost4096) {
  const SliceCase& c = GetParam();
  TempDir tree;
  const std::string content = patterned(c.file_size);
  const auto file = tree.write("data.bin", content);
  const Drained drained = test_support::run(drain(file_stream(open_file(file), c.offset, c.length)));
  ASSERT_FALSE(drained.error.has_value()) << *drained.error;
  // substr throws for a start beyond the end, so the start is capped: offset 20 in a file of 10
  // bytes gives 10 and an expected empty string.
  const std::size_t start = std::min<std::size_t>(c.offset, content.size());
  // substr cuts a count that is too large, so npos stands for "to the end".
  EXPECT_EQ(drained.bytes(), content.substr(start, c.length.value_or(std::string::npos)));
  for (std::size_t i = 0; i < drained.pieces.size(); ++i) {
    // Only the last piece may be short, and none is empty.
    EXPECT_FALSE(drained.pieces[i].empty());
    // For offset 3 and length 9,000 the pieces are 4096, 4096 and 808 bytes; only the 808 may
    // differ from the full size.
    if (i + 1 < drained.pieces.size()) {
      EXPECT_EQ(drained.pieces[i].size(), FileStream::kPieceSize) << i;
    }
    EXPECT_LE(drained.pieces[i].size(), FileStream::kPieceSize);
  }
}

// The sizes sit around the borders of a piece. A file of 4096 bytes must give one piece and no
// empty one after it, 4097 gives 4096 and 1, and 5,000 bytes from an offset give 4096 and 904. The
// names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    FileStream, FileStreamSlices,
    ::testing::Values(SliceCase{"empty_file", 0, 0, std::nullopt}, SliceCase{"one_byte", 1, 0, std::nullopt},
                      SliceCase{"exactly_one_piece", 4096, 0, std::nullopt},
                      SliceCase{"one_piece_and_a_byte", 4097, 0, std::nullopt},
                      SliceCase{"many_pieces", 100'000, 0, std::nullopt},
                      SliceCase{"from_an_offset_to_the_end", 10'000, 5'000, std::nullopt},
                      SliceCase{"offset_past_the_end", 10, 20, std::nullopt},
                      SliceCase{"a_range_inside", 20'000, 3, 9'000},
                      SliceCase{"a_range_of_nothing", 20'000, 3, 0},
                      SliceCase{"a_range_to_the_last_byte", 8'192, 4'096, 4'096},
                      // Pieces of 16 to 29 bytes are where a string first
                      // leaves its inline buffer.
                      SliceCase{"a_range_ending_in_a_piece_of_18", 20'000, 7, 4'096 + 18},
                      SliceCase{"a_range_of_29", 20'000, 0, 29}),
    [](const auto& info) { return info.param.name; });

// A reader that counts its calls and can be told to fail at one of them.
struct ScriptedReader {
  // Shared with the readers, so a test still sees the count after a reader has moved into a
  // stream.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // The default matches no call, since the count starts at 0.
  int fail_at = -1;  // the call that fails, counted from 0

  PieceReader reader() const {
    // Captures copies, not `this`, so a reader may outlive the ScriptedReader that made it, as it
    // does in the "/broken" route.
    return [calls = calls, fail_at = fail_at](
               std::uint64_t offset, std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
      // The failing call is counted too.
      if ((*calls)++ == fail_at) return std::unexpected(std::error_code(EIO, std::generic_category()));
      // The letter tells the piece: offset 0 gives 'a', 4096 gives 'b'. The buffer is always
      // filled, so this reader has no end of file, and a stream without a length can end only by a
      // failure.
      std::fill(buffer.begin(), buffer.end(), static_cast<char>('a' + offset / FileStream::kPieceSize));
      return buffer.size();
    };
  }
};

// Nothing is read ahead: each pull reads one piece, and only then.
TEST(FileStream, ReadsOnlyWhenAPieceIsPulled) {
  ScriptedReader script;
  FileStream stream(script.reader(), 0, 3 * FileStream::kPieceSize);
  EXPECT_EQ(*script.calls, 0);
  // The lambda takes its objects as parameters because a coroutine's frame does not keep its
  // lambda's captures. Both live in the test, which does not go on until run() returns.
  test_support::run([](FileStream& stream, ScriptedReader& script) -> asio::awaitable<void> {
    for (int pulled = 1; pulled <= 3; ++pulled) {
      auto pull = co_await stream.next();
      // The ASSERT macros use a plain return, which a coroutine does not allow, so the checks here
      // are EXPECT.
      EXPECT_TRUE(pull.has_value() && pull->has_value());
      EXPECT_EQ(*script.calls, pulled);
    }
    auto end = co_await stream.next();
    EXPECT_TRUE(end.has_value() && !end->has_value());
    EXPECT_EQ(*script.calls, 3);  // the length is reached: no further read
  }(stream, script));
}

struct FailureCase {
  std::string name;
  int fail_at;
  std::optional<std::uint64_t> length;
  // Equals fail_at in these cases: with calls counted from 0, a failure at call 2 follows two good
  // pieces.
  std::size_t pieces_before;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FileStreamFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FileStreamFailures, EndWithAnErrorAfterThePiecesThatWereRead) {
  const FailureCase& c = GetParam();
  ScriptedReader script;
  script.fail_at = c.fail_at;
  const Drained drained =
      test_support::run(drain(std::make_unique<FileStream>(script.reader(), 0, c.length)));
  EXPECT_EQ(drained.pieces.size(), c.pieces_before);
  // Stops the test here if there is no error, since the next line dereferences it.
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_NE(drained.error->find("Input/output error"), std::string::npos) << *drained.error;
}

// With and without a length, because the two end differently. In the last case four of the five
// promised pieces are still due when the error arrives.
INSTANTIATE_TEST_SUITE_P(FileStream, FileStreamFailures,
                         ::testing::Values(FailureCase{"first_read_to_the_end", 0, std::nullopt, 0},
                                           FailureCase{"midway_to_the_end", 2, std::nullopt, 2},
                                           FailureCase{"midway_of_a_range", 1, 5 * FileStream::kPieceSize,
                                                       1}),
                         [](const auto& info) { return info.param.name; });

// Real files that fail: a descriptor of a folder, and a file shorter than
// the range that was promised.
TEST(FileStream, RealReadFailuresEndTheStreamWithAnError) {
  TempDir tree;
  const auto folder = tree.folder("not-a-file");
  // Opening the folder succeeds and the first read is refused, so the error comes with no pieces
  // before it.
  const Drained from_folder = test_support::run(drain(file_stream(open_file(folder))));
  EXPECT_TRUE(from_folder.pieces.empty());
  ASSERT_TRUE(from_folder.error.has_value());
  EXPECT_NE(from_folder.error->find("Is a directory"), std::string::npos) << *from_folder.error;

  const auto file = tree.write("short.bin", patterned(5000));
  // The file gives 4096 and 904 bytes and then ends 4,000 short of the range. With a length given
  // that is an error; without one, the end of the file is the normal end of the stream.
  const Drained short_file = test_support::run(drain(file_stream(open_file(file), 0, 9000)));
  EXPECT_EQ(short_file.bytes(), patterned(5000));
  EXPECT_TRUE(short_file.error.has_value());
}

TEST(FileStream, OpeningAMissingFileFails) {
  TempDir tree;
  const auto opened = test_support::run(open_for_reading(tree.path(), "missing"));
  ASSERT_FALSE(opened.has_value());
  // The error carries an HTTP status that a handler can answer with.
  EXPECT_EQ(opened.error().status, 404);
}

// Real descriptors on which a read without waiting does not succeed, so the
// pieces come from the blocking pool: a file whose pages were dropped from
// the page cache (EAGAIN), and a memory file (tmpfs refuses RWF_NOWAIT).
struct UncachedCase {
  std::string name;
  // Gives an invalid descriptor on failure, which the test asserts against before using it.
  FileDescriptor (*open)(const Folder& tree, const std::string& content);
};

void PrintTo(const UncachedCase& c, std::ostream* out) { *out << c.name; }

FileDescriptor dropped_from_cache(const Folder& tree, const std::string& content) {
  const auto file = tree.write("cold.bin", content);
  // Pages not yet written to disk are not dropped by POSIX_FADV_DONTNEED, so the data is synced
  // first. The length 0 means up to the end of the file. The call is only advice, and the test
  // probes whether it took effect.
  FileDescriptor fd = open_file(file);
  ::fdatasync(fd.get());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  return fd;
}

FileDescriptor memory_file(const Folder&, const std::string& content) {
  FileDescriptor fd(::memfd_create("stream", MFD_CLOEXEC));
  // A failed or partial write must not pass for the full content. The write also leaves the
  // descriptor's own position at the end, so the bytes are reached by reads at an explicit offset.
  if (fd && ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return FileDescriptor();
  }
  return fd;
}

class FileStreamUncached : public ::testing::TestWithParam<UncachedCase> {};

TEST_P(FileStreamUncached, StreamsInFullFromTheBlockingPool) {
  TempDir tree;
  const std::string content = patterned(100'000);
  FileDescriptor fd = GetParam().open(tree, content);
  ASSERT_TRUE(fd.valid());
  char probe[16];
  iovec piece{probe, sizeof probe};
  // Tries one small read in the middle that may not wait. If it succeeds, the fallback would not
  // be exercised and a pass would prove nothing, so the test is skipped.
  if (::preadv2(fd.get(), &piece, 1, 50'000, RWF_NOWAIT) >= 0) {
    GTEST_SKIP() << "this file system read the piece without waiting";
  }
  // Starts at byte 3 and stops at 90,003, before the end of the file, so neither end of the range
  // falls on a page border.
  const Drained drained = test_support::run(drain(file_stream(std::move(fd), 3, 90'000)));
  ASSERT_FALSE(drained.error.has_value()) << *drained.error;
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not the whole content.
  EXPECT_TRUE(drained.bytes() == content.substr(3, 90'000)) << drained.bytes().size();
}

INSTANTIATE_TEST_SUITE_P(FileStream, FileStreamUncached,
                         ::testing::Values(UncachedCase{"dropped_from_the_page_cache", dropped_from_cache},
                                           UncachedCase{"memory_file_refusing_nowait", memory_file}),
                         [](const auto& info) { return info.param.name; });

// Far more than the socket buffers hold, so the connection has to wait for
// room again and again: with an announced length (the kernel gathers the
// pieces) and without one (chunked), curl gets every byte.
TEST(FileStream, ABodyLargerThanTheSocketBuffersArrivesWhole) {
  TempDir tree;
  // 6,144 full pieces and a last one of 5 bytes, so a lost tail would show as well.
  const std::string content = patterned(24 * 1024 * 1024 + 5);
  const auto file = tree.write("large.bin", content);
  http::RouterBuilder builder;
  builder
      .get(
          "/announced",
          [file, size = content.size()](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
            auto opened = co_await open_for_reading(file.parent_path(), file.filename().string());
            http::Headers headers;
            headers.add("content-length", std::to_string(size));
            // The announced length and the length of the stream are the same number. The
            // connection promises this many bytes, and the stream must give neither more nor
            // fewer.
            co_return http::Response::stream(200, std::move(headers),
                                             file_stream(std::move(opened->fd), 0, size));
          })
      .get("/chunked", [file](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
        auto opened = co_await open_for_reading(file.parent_path(), file.filename().string());
        // With neither a header nor a stream length, the client learns of the end only from the
        // final chunk.
        co_return http::Response::stream(200, {}, file_stream(std::move(opened->fd)));
      });
  LanServer server(builder.build());
  ASSERT_TRUE(server.wait_until_listening());
  for (const char* route : {"/announced", "/chunked"}) {
    const auto got = curl({server.url(route)});
    // Fails when curl gave no result at all; a transfer that went wrong shows in the exit code
    // below.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->exit_code, 0) << route;
    EXPECT_TRUE(got->body == content) << route << ": " << got->body.size();
  }
}

// On the wire a failed read must look like a broken transfer: curl sees the
// pieces read so far and then no final chunk.
TEST(FileStream, AFailedReadIsABrokenTransferOnTheWire) {
  TempDir tree;
  const std::string content = patterned(50'000);
  const auto file = tree.write("whole.bin", content);
  http::RouterBuilder builder;
  builder
      .get("/whole",
           [file](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
             auto opened = co_await open_for_reading(file.parent_path(), file.filename().string());
             co_return http::Response::stream(200, {}, file_stream(std::move(opened->fd)));
           })
      .get("/broken", [](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
        ScriptedReader script;
        // Calls 0 and 1 give a piece of 'a' and a piece of 'b'; call 2 fails.
        script.fail_at = 2;
        co_return http::Response::stream(200, {},
                                         std::make_unique<FileStream>(script.reader(), 0, std::nullopt));
      });
  LanServer server(builder.build());
  ASSERT_TRUE(server.wait_until_listening());

  const auto whole = curl({server.url("/whole")});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->exit_code, 0);
  EXPECT_TRUE(whole->body == content) << whole->body.size();

  const auto broken = curl({server.url("/broken")});
  ASSERT_TRUE(broken) << broken.error();
  // In curl's exit codes 18 is a partial transfer and 56 a failure while receiving; either shows
  // that the client noticed. A 0 would mean that a cut-off body had passed for a whole one.
  EXPECT_TRUE(broken->exit_code == 18 || broken->exit_code == 56) << broken->exit_code;
  // The pieces read before the failure must still reach the client.
  EXPECT_EQ(broken->body,
            std::string(FileStream::kPieceSize, 'a') + std::string(FileStream::kPieceSize, 'b'));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

// Readers that tell which path read each piece: `now` follows a script of
// answers (EAGAIN, a refusal, a short read, a full read), `blocking` always
// reads in full.
struct TwoPathReader {
  enum class Now { Full, Short, WouldBlock, Refused };
  // One answer for each call of `now`; calls after the last answer read in full.
  std::vector<Now> script;
  // Gets an entry only when a reader gives bytes, so a WouldBlock or Refused answer leaves no
  // trace of its own.
  std::shared_ptr<std::vector<std::string>> paths = std::make_shared<std::vector<std::string>>();

  static std::size_t fill(std::uint64_t offset, std::span<char> buffer) {
    // The letter depends on the place in the file, not in the buffer, so a piece read at a wrong
    // offset shows. At offset 1234 the first letter is 'm', as 1234 % 26 is 12.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>('a' + (offset + i) % 26);
    return buffer.size();
  }

  PieceReaders readers() const {
    // Behind a pointer because the lambda below is not mutable and cannot change a captured
    // number. Each call of readers() starts the script anew, while `paths` goes on growing.
    auto calls = std::make_shared<std::size_t>(0);
    PieceReader now = [script = script, paths = paths, calls](
                          std::uint64_t offset,
                          std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
      // For {Full, WouldBlock} the calls answer Full, WouldBlock and then Full from there on.
      const Now answer = *calls < script.size() ? script[(*calls)++] : Now::Full;
      switch (answer) {
        case Now::WouldBlock:
          return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        case Now::Refused:
          return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
        case Now::Short:
          paths->push_back("now");
          // A third of the buffer: 1365 bytes when 4096 were asked for. The count returned is what
          // was filled, so the stream has to go on from there.
          return fill(offset, buffer.first(buffer.size() / 3));
        case Now::Full:
          break;
      }
      paths->push_back("now");
      return fill(offset, buffer);
    };
    PieceReader blocking = [paths = paths](
                               std::uint64_t offset,
                               std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
      paths->push_back("blocking");
      return fill(offset, buffer);
    };
    return {std::move(now), std::move(blocking)};
  }
};

// Uses the same fill as the readers, so the expected bytes cannot drift from what they produce.
std::string expected_bytes(std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  TwoPathReader::fill(offset, std::span<char>(bytes.data(), bytes.size()));
  return bytes;
}

struct FallbackCase {
  std::string name;
  std::vector<TwoPathReader::Now> script;
  std::vector<std::string> paths;  // which reader gave each piece
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class FileStreamFallback : public ::testing::TestWithParam<FallbackCase> {};

// A range of 3 pieces and 100 bytes from an odd offset: whichever reader
// gives a piece, and however short, the bytes and their count stay exact.
TEST_P(FileStreamFallback, GivesExactlyTheRangeWhicheverReaderReadsIt) {
  const FallbackCase& c = GetParam();
  TwoPathReader reader{c.script};
  constexpr std::uint64_t kOffset = 1234;
  // 12,388 bytes, which makes four reads when none is short: three of 4096 and one of 100.
  constexpr std::size_t kLength = 3 * FileStream::kPieceSize + 100;
  const Drained drained =
      test_support::run(drain(std::make_unique<FileStream>(reader.readers(), kOffset, kLength)));
  ASSERT_FALSE(drained.error.has_value()) << *drained.error;
  EXPECT_EQ(drained.bytes(), expected_bytes(kOffset, kLength));
  // Compares the whole list, so an extra read or one by the wrong reader fails even where the
  // bytes are right.
  EXPECT_EQ(*reader.paths, c.paths);
}

using enum TwoPathReader::Now;
// WouldBlock sends just that piece to `blocking`, and the next one tries `now` again. In the third
// case the pieces are 4096, 1365, 4096 and 2831: a short read is passed on as it is and the next
// asks for a full piece, so there are still four. After Refused the script would answer Full, so
// four "blocking" entries show that `now` is not asked again.
INSTANTIATE_TEST_SUITE_P(FileStream, FileStreamFallback,
                         ::testing::Values(FallbackCase{"all_in_memory", {}, {"now", "now", "now", "now"}},
                                           FallbackCase{"one_piece_not_in_memory",
                                                        {Full, WouldBlock},
                                                        {"now", "blocking", "now", "now"}},
                                           FallbackCase{"first_piece_not_in_memory_then_a_short_one",
                                                        {WouldBlock, Short},
                                                        {"blocking", "now", "now", "now"}},
                                           FallbackCase{"refused_once_never_tried_again",
                                                        {Refused},
                                                        {"blocking", "blocking", "blocking", "blocking"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
