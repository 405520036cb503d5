// The media stream over the LAN listener, which sends a file body with
// sendfile: what that path can get wrong and pulling pieces could not, with
// sendfile as the kernel does it and with sendfile refusing the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/lan_server.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using test_support::kWritableShare;
using test_support::LanServer;
using test_support::share_path;
using test_support::TestHost;
using test_support::write_file;

// Bytes that the seam below lets sendfile copy from the start of a file.
constexpr off_t kCopiedBeforeRefusal = 64 * 1024;

// In sendfile's place: refuses every file, as a file system without it does.
ssize_t refusing_sendfile(int, int, off_t*, std::size_t) {
  errno = EINVAL;
  return -1;
}

// In sendfile's place: copies what lies in the first 64 KiB of the file,
// then refuses, so that the rest is pulled from where the kernel stopped.
ssize_t refusing_midway_sendfile(int socket, int file, off_t* offset, std::size_t count) {
  if (*offset >= kCopiedBeforeRefusal) return refusing_sendfile(socket, file, offset, count);
  return ::sendfile(socket, file, offset, std::min<std::size_t>(count, kCopiedBeforeRefusal - *offset));
}

struct Mode {
  const char* name;
  http::ListenerLimits::SendFile send_file;
};
constexpr Mode kModes[] = {{"sendfile", ::sendfile},
                           {"refused", refusing_sendfile},
                           {"refused midway", refusing_midway_sendfile}};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// This process's open descriptors, and those of them open on `file`.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}
std::size_t descriptors_on(const fs::path& file) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file) ++count;
  }
  return count;
}

// A file of `size` bytes that takes no room on disk.
void make_sparse(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

class MediaOverLan : public ::testing::TestWithParam<Mode> {
 protected:
  MediaOverLan() : host_({.shares = test_support::docs_and_sealed()}), server_(host_.router(), std::nullopt, limits()) {}

  void SetUp() override { ASSERT_TRUE(server_.wait_until_listening()); }

  static http::ListenerLimits limits() {
    http::ListenerLimits limits;
    limits.send_file = GetParam().send_file;
    return limits;
  }

  fs::path file(std::string_view name) const { return host_.files(kWritableShare).path() / name; }

  std::string request(std::string_view name, std::optional<std::string> range) const {
    std::string text = "GET " + share_path(kWritableShare, "/media/stream?path=" + std::string(name)) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       host_.token(kWritableShare) + "\r\n";
    if (range) text += "Range: " + *range + "\r\n";
    return text + "\r\n";
  }

  // A connection to the listener with `text` sent on it.
  tcp::socket send(boost::asio::io_context& io, const std::string& text) const {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server_.port()));
    boost::asio::write(socket, boost::asio::buffer(text));
    return socket;
  }

  TestHost host_;
  LanServer server_;
};

struct RangeCase {
  std::optional<std::string> range;
  unsigned status;
  std::size_t start;
  std::size_t length;
};

// Each answer followed by a second one on the same connection: a body that
// went out longer or shorter than announced would garble the next answer.
TEST_P(MediaOverLan, RangesAreTheFilesBytesAndTheConnectionGoesOn) {
  constexpr std::size_t kSize = 300'000;
  const std::string content = test_support::patterned(kSize);
  write_file(file("clip.mkv"), content);
  const std::string last = std::to_string(kSize - 1);
  for (const RangeCase& c : {RangeCase{std::nullopt, 200, 0, kSize},
                             RangeCase{"bytes=1000-" + last, 206, 1000, kSize - 1000},
                             RangeCase{"bytes=" + last + "-" + last, 206, kSize - 1, 1},
                             RangeCase{"bytes=0-0", 206, 0, 1},
                             RangeCase{"bytes=70000-70000", 206, 70'000, 1},
                             RangeCase{"bytes=-5", 206, kSize - 5, 5},
                             RangeCase{"bytes=65530-65541", 206, 65'530, 12}}) {
    SCOPED_TRACE(c.range.value_or("no range"));
    boost::asio::io_context io;
    tcp::socket socket = send(io, request("clip.mkv", c.range) + request("clip.mkv", "bytes=10-19"));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> answer;
    bhttp::read(socket, buffer, answer);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer[bhttp::field::content_length], std::to_string(c.length));
    EXPECT_TRUE(answer.body() == content.substr(c.start, c.length)) << answer.body().size() << " bytes";
    bhttp::response<bhttp::string_body> next;
    bhttp::read(socket, buffer, next);
    EXPECT_EQ(next.result_int(), 206);
    EXPECT_EQ(next.body(), content.substr(10, 10));
  }
}

// The length goes out first: a file that shrinks while it is sent ends the
// connection short of it, never with a body passed off as whole.
TEST_P(MediaOverLan, AFileThatShrinksWhileSentEndsTheConnectionShort) {
  constexpr std::uint64_t kSize = 64ull << 20;
  make_sparse(file("shrinking.mp4"), kSize);
  boost::asio::io_context io;
  tcp::socket socket = send(io, request("shrinking.mp4", std::nullopt));
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  bhttp::read_header(socket, buffer, parser);
  ASSERT_EQ(parser.get().result_int(), 200);
  EXPECT_EQ(parser.get()[bhttp::field::content_length], std::to_string(kSize));
  fs::resize_file(file("shrinking.mp4"), 1 << 20);

  std::uint64_t received = 0;
  std::vector<char> scratch(1 << 20);
  boost::system::error_code ec;
  while (!ec && !parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    bhttp::read(socket, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    received += scratch.size() - parser.get().body().size;
  }
  EXPECT_EQ(ec, bhttp::error::partial_message) << ec.message();
  EXPECT_LT(received, kSize);
  EXPECT_FALSE(parser.is_done());
}

// A player that leaves in the middle of a long range: the file and the
// connection are let go, and the next client is served.
TEST_P(MediaOverLan, AClientLeavingMidRangeLeavesNoDescriptorBehind) {
  make_sparse(file("movie.mkv"), 256ull << 20);
  write_file(file("small.txt"), "small");
  const std::size_t before = open_descriptors();
  {
    boost::asio::io_context io;
    tcp::socket socket = send(io, request("movie.mkv", "bytes=1000-"));
    std::vector<char> some(256 * 1024);
    boost::asio::read(socket, boost::asio::buffer(some));
    EXPECT_EQ(std::string_view(some.data(), 12), "HTTP/1.1 206");
  }
  // The connection the listener's start was probed with may still be closing
  // when `before` is counted: fewer afterwards is fine, more is a leak.
  EXPECT_TRUE(test_support::eventually([&] { return descriptors_on(fs::canonical(file("movie.mkv"))) == 0; }));
  EXPECT_TRUE(test_support::eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " descriptors open, " << before << " before";

  boost::asio::io_context io;
  tcp::socket socket = send(io, request("small.txt", std::nullopt));
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> answer;
  bhttp::read(socket, buffer, answer);
  EXPECT_EQ(answer.body(), "small");
}

INSTANTIATE_TEST_SUITE_P(SendFile, MediaOverLan, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           std::string name = info.param.name;
                           std::ranges::replace(name, ' ', '_');
                           return name;
                         });

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
