// Bodies written by a real client (curl) over a socket on 127.0.0.1, read
// back with the multipart reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/multipart.hpp"
#include "core/file_descriptor.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

using core::FileDescriptor;
using test_support::ExitCode;
using test_support::ChildProcess;
using test_support::TempDir;

// Port 0 stays in the zeroed address, so the kernel picks a free port and getsockname reads it
// back; parallel runs then can't collide. On failure the result holds no descriptor and port is
// left as it was, so callers check get() before using port.
FileDescriptor listen_on_loopback(unsigned short& port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return FileDescriptor();
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Bounds every wait at 20 seconds so a stuck client fails the test instead of hanging it. A
// hang-up also counts as readable, which leaves it to the following accept or recv to report it.
bool wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 20'000) == 1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in a request head, by case-insensitive name.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  // Lowering keeps the byte count, so a position found in the copy is also valid in head, from
  // which the value is taken with its case intact. A boundary is case-sensitive and depends on
  // that.
  const std::string lowered = lower(head);
  // The leading CRLF ties the name to the start of a line: "type" can't match inside
  // "Content-Type:", and the request line is never taken for a header.
  const std::string key = "\r\n" + lower(name) + ":";
  const auto at = lowered.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  std::string value(head.substr(start, head.find("\r\n", start) - start));
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// The head keeps its closing blank line, so each header in it ends in CRLF; the body is exactly
// Content-Length bytes.
struct Caught {
  std::string head;
  std::string body;
};

// Accepts one request, reads its head and Content-Length body, answers 200.
std::optional<Caught> catch_request(int listener) {
  if (!wait_readable(listener)) return std::nullopt;
  FileDescriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.get() < 0) return std::nullopt;
  std::string data;
  std::optional<std::size_t> head_end;
  std::size_t length = 0;
  char buffer[65536];
  // Until the blank line is seen the total is unknown, so reading goes on. With a 200-byte head
  // and Content-Length 500 it stops once 700 bytes are in.
  while (!head_end || data.size() < *head_end + length) {
    if (!wait_readable(connection.get())) return std::nullopt;
    const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
    // Searches the gathered data, not just the new bytes, because the blank line can be split
    // between two recv calls.
    if (!head_end && data.find("\r\n\r\n") != std::string::npos) {
      head_end = data.find("\r\n\r\n") + 4;
      const auto value = header_value(std::string_view(data).substr(0, *head_end), "content-length");
      // A request without Content-Length has no known end here, so it counts as a failure.
      if (!value) return std::nullopt;
      length = std::stoul(*value);
    }
  }
  constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(connection.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
  return Caught{data.substr(0, *head_end), data.substr(*head_end, length)};
}

TEST(MultipartFromCurl, ReadsFilesAndFieldsInOrder) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string text = "alpha\r\n--\r\nlast line\r\n";
  std::string binary;
  for (int round = 0; round < 64; ++round) {
    for (int byte = 0; byte < 256; ++byte) binary += static_cast<char>(byte);
  }
  test_support::write_file(dir.path() / "a.txt", text);
  test_support::write_file(dir.path() / "b.jpg", binary);
  test_support::write_file(dir.path() / "c.bin", "");

  unsigned short port = 0;
  // The socket must be listening before curl starts. The connection can then wait in the backlog
  // until catch_request accepts it.
  const FileDescriptor listener = listen_on_loopback(port);
  ASSERT_GE(listener.get(), 0);
  // The empty "Expect:" header stops curl from asking for a 100 Continue reply, which
  // catch_request never sends and curl would pause for.
  auto curl = ChildProcess::spawn(
      {"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-H", "Expect:", "-F",
       "files=@" + (dir.path() / "a.txt").string() + ";type=text/plain", "-F", "note=hello world", "-F",
       "files=@" + (dir.path() / "b.jpg").string() + ";type=image/jpeg", "-F",
       "files=@" + (dir.path() / "c.bin").string() + ";filename=dir/sub/x.txt;type=application/octet-stream",
       "http://127.0.0.1:" + std::to_string(port) + "/upload"});
  ASSERT_TRUE(curl.has_value()) << curl.error();
  // Has to come before the wait on curl, which exits with 0 only once it has been answered.
  const auto caught = catch_request(listener.get());
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(curl->wait(std::chrono::seconds(30)), ExitCode{0});

  const auto boundary = multipart_boundary(header_value(caught->head, "content-type"));
  ASSERT_TRUE(boundary.has_value()) << caught->head;
  struct Expected {
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string content;
    bool operator==(const Expected&) const = default;
  };
  const std::vector<Expected> expected = {
      {"files", "a.txt", "text/plain", text},
      {"note", std::nullopt, std::nullopt, "hello world"},
      {"files", "b.jpg", "image/jpeg", binary},
      {"files", "dir/sub/x.txt", "application/octet-stream", ""},
  };
  // The body as it came off the socket, in the pieces a transport gives.
  MultipartParser parser(*boundary);
  std::string_view rest = caught->body;
  std::string window;
  std::vector<Expected> seen;
  for (bool ended = false; !ended;) {
    auto event = parser.next();
    ASSERT_TRUE(event.has_value()) << "after " << seen.size() << " parts";
    switch (event->kind) {
      case MultipartEvent::Kind::NeedMore: {
        const std::size_t n = std::min<std::size_t>(rest.size(), 1000);
        // With nothing left to give, the parser is told that the body ended normally. The feed
        // below then passes only the bytes it had not used.
        if (n == 0) parser.finish(false);
        window = std::string(parser.unused()).append(rest.substr(0, n));
        parser.feed(window);
        rest.remove_prefix(n);
        break;
      }
      case MultipartEvent::Kind::PartStart:
        seen.push_back({event->part.name, event->part.filename, event->part.content_type, {}});
        break;
      case MultipartEvent::Kind::Data:
        // Relies on PartStart coming before any Data, since that event adds the entry being
        // filled.
        seen.back().content.append(event->data);
        break;
      case MultipartEvent::Kind::PartEnd:
        break;
      case MultipartEvent::Kind::End:
        ended = true;
        break;
    }
  }
  // Comparing to a bool keeps a failure from printing 16 KiB of binary content.
  EXPECT_TRUE(seen == expected);
  EXPECT_EQ(upload_file_name("dir/sub/x.txt"), "x.txt");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http
