// The tunnel's WebSocket connection after the upgrade, as both ends use
// it, against a peer on 127.0.0.1 written with the socket calls and
// OpenSSL alone: pings answered, closes checked and answered, faults
// failed with the code that names them, the closing handshake bounded in
// time, and TLS ended with a close_notify.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_descriptor.hpp"
#include "server/relay/wire_connection.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using ws_error = websocket::error;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr WireLimits kLimits{1024, 512};
// Long enough never to pass on a busy machine; a wait that ends here is a fault.
constexpr auto kNoLonger = 10s;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

std::string code_bytes(int code) { return bytes({code >> 8, code & 0xFF}); }

// One frame, FIN set, with a 7-bit length: masked (as a client sends it)
// or not (as a server does).
std::string frame(int opcode, std::string_view payload, bool masked) {
  static constexpr unsigned char key[4] = {0xa1, 0x5e, 0x00, 0x7f};
  std::string out = bytes({0x80 | opcode, (masked ? 0x80 : 0) | static_cast<int>(payload.size())});
  if (!masked) return out.append(payload);
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// Short frames as a client wrote them (masked), written again unmasked, so
// that they compare with what a server writes.
std::string unmasked(std::string_view wire) {
  std::string out;
  while (wire.size() >= 6) {
    const std::size_t length = static_cast<unsigned char>(wire[1]) & 0x7F;
    if ((static_cast<unsigned char>(wire[1]) & 0x80) == 0 || length > 125 || wire.size() < 6 + length) break;
    out.push_back(wire[0]);
    out.push_back(static_cast<char>(length));
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(wire[6 + i] ^ wire[2 + i % 4]));
    wire.remove_prefix(6 + length);
  }
  return out.append(wire);  // anything that is no such frame, as it came
}

// The peer's end of the TCP connection, with TLS when an SSL is given.
class Peer {
 public:
  enum class End { Closed, CloseNotify, NoCloseNotify, Reset, Silent };
  struct Read {
    std::string bytes;
    End end = End::Silent;
  };

  Peer(core::FileDescriptor fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  Peer(Peer&& other) noexcept : fd_(std::move(other.fd_)), ssl_(std::exchange(other.ssl_, nullptr)) {}
  ~Peer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  bool write(std::string_view data) {
    if (ssl_ != nullptr) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // What the connection writes until it ends the connection, or until
  // nothing more comes for `quiet`; how it ended.
  Read read_to_end(std::chrono::milliseconds quiet = kNoLonger) {
    Read read;
    for (;;) {
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return read;
      }
      char buffer[4096];
      if (ssl_ == nullptr) {
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
          read.end = got < 0 && errno == ECONNRESET ? End::Reset : End::Closed;
          return read;
        }
        read.bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got > 0) {
        read.bytes.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      const int error = SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_WANT_READ) continue;
      read.end = error == SSL_ERROR_ZERO_RETURN                        ? End::CloseNotify
                 : error == SSL_ERROR_SYSCALL && errno == ECONNRESET ? End::Reset
                                                                     : End::NoCloseNotify;
      ERR_clear_error();
      return read;
    }
  }

  // Exactly `size` bytes, or what came before the connection ended.
  std::string read_exactly(std::size_t size) {
    std::string out;
    while (out.size() < size) {
      char buffer[256];
      const std::size_t want = std::min(sizeof buffer, size - out.size());
      pollfd ready{fd_.get(), POLLIN, 0};
      if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && ::poll(&ready, 1, 10'000) <= 0) break;
      const int got = ssl_ != nullptr ? SSL_read(ssl_, buffer, static_cast<int>(want))
                                      : static_cast<int>(::recv(fd_.get(), buffer, want, 0));
      if (got <= 0) {
        if (ssl_ != nullptr && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  // The peer's own close_notify.
  void end_tls() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }
  // The end of what the peer sends: its close_notify over TLS, else the
  // TCP half-close.
  void end_sending() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
    } else {
      ::shutdown(fd_.get(), SHUT_WR);
    }
  }

 private:
  core::FileDescriptor fd_;
  SSL* ssl_ = nullptr;
};

// A connection of `role` and its peer, the connection's work on a thread of
// its own.
class Wired {
 public:
  Wired(WireConnection::Role role, std::optional<test_support::TestCertificates> tls = std::nullopt,
        WireLimits limits = kLimits) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    core::FileDescriptor listening(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);

    beast::tcp_stream stream(io_.get_executor());
    stream.socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(address.sin_port)));
    core::FileDescriptor accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));

    if (!tls) {
      peer_.emplace(std::move(accepted), nullptr);
      connection_.emplace(role, std::move(stream), limits);
    } else {
      peer_context_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(peer_context_, tls->server_cert.c_str());
      SSL_CTX_use_PrivateKey_file(peer_context_, tls->server_key.c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(peer_context_);
      SSL_set_fd(ssl, accepted.get());
      context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      WireConnection::Tls secured(std::move(stream), *context_);
      std::thread handshake([&] { EXPECT_EQ(SSL_accept(ssl), 1); });
      boost::system::error_code error;
      secured.handshake(asio::ssl::stream_base::client, error);
      handshake.join();
      EXPECT_FALSE(error) << error.message();
      peer_.emplace(std::move(accepted), ssl);
      connection_.emplace(role, std::move(secured), limits);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Wired() {
    shut();
    work_.reset();
    thread_.join();
    connection_.reset();
    if (peer_context_ != nullptr) SSL_CTX_free(peer_context_);
  }

  WireConnection& connection() { return *connection_; }
  Peer& peer() { return *peer_; }

  // Runs `task` (an awaitable, or a function that makes one, which stays
  // alive while it runs) on the connection's thread; run() waits for it.
  template <class Task>
  auto start(Task task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <class Task>
  auto run(Task task) {
    return start(std::move(task)).get();
  }

  // Shuts the connection, on its thread.
  void shut() {
    run([this]() -> asio::awaitable<void> {
      connection_->shut();
      co_return;
    });
  }

  struct ReadEnd {
    std::vector<std::string> messages;  // the data messages read
    boost::system::error_code error;     // what ended reading
  };
  // Reads until a read fails.
  std::future<ReadEnd> read_all() {
    return start([this]() -> asio::awaitable<ReadEnd> {
      ReadEnd end;
      for (;;) {
        WireMessage message;
        end.error = co_await connection_->read(message);
        if (end.error) co_return end;
        end.messages.emplace_back(message.payload);
      }
    });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<asio::ssl::context> context_;
  SSL_CTX* peer_context_ = nullptr;
  std::optional<Peer> peer_;
  std::optional<WireConnection> connection_;
  std::thread thread_;
};

// What the peer sends, and what the connection reads and writes back.
struct ControlCase {
  const char* what;
  std::string from_peer;               // frames as they are sent
  std::vector<std::string> messages;   // data messages the reads hand out
  boost::system::error_code error;     // what ends reading
  std::string answer;                  // what the connection writes, unmasked
};

// Runs each case on a new connection of `role`: the peer writes, the reads
// run until one fails, then the connection is shut and all it wrote is
// read back.
void run_control_cases(WireConnection::Role role, const std::vector<ControlCase>& cases) {
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.what);
    Wired wired(role);
    ASSERT_TRUE(wired.peer().write(c.from_peer));
    // All the peer will send: a fault's close then reads to the end at once.
    wired.peer().end_sending();
    auto reading = wired.read_all();
    ASSERT_EQ(reading.wait_for(kNoLonger), std::future_status::ready);
    const auto end = reading.get();
    EXPECT_EQ(end.messages, c.messages);
    EXPECT_EQ(end.error, c.error);
    // Every later read fails the same way at once, reading nothing more.
    WireMessage message;
    auto again = wired.start(wired.connection().read(message));
    const bool at_once = again.wait_for(kNoLonger) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "a read after the end waits for more";
    wired.shut();
    const auto later = again.get();
    if (at_once) {
      EXPECT_EQ(later, c.error);
    }
    const auto written = wired.peer().read_to_end();
    EXPECT_EQ(written.end, Peer::End::Closed);
    EXPECT_EQ(role == WireConnection::Role::Client ? unmasked(written.bytes) : written.bytes, c.answer);
  }
}

TEST(WireConnection, ControlFramesAreAnsweredAndFaultsNamedAsTheRelaySees) {
  const bool in = true;  // a host's frames are masked
  const std::string close_1000 = frame(0x8, code_bytes(1000), false);
  const std::string close_1002 = frame(0x8, code_bytes(1002), false);
  const std::string close_1009 = frame(0x8, code_bytes(1009), false);
  const std::string key = bytes({1, 2, 3, 4});
  run_control_cases(
      WireConnection::Role::Server,
      {
          {"a ping is answered with its payload", frame(0x9, "hi", in) + frame(0x8, code_bytes(1000), in), {},
           ws_error::closed, frame(0xA, "hi", false) + close_1000},
          {"data, then a close", frame(0x2, "data", in) + frame(0x8, code_bytes(1000), in), {"data"}, ws_error::closed,
           close_1000},
          {"an empty close is answered with 1000", frame(0x8, "", in), {}, ws_error::closed, close_1000},
          {"a close of 4000 and a reason is answered with 4000", frame(0x8, code_bytes(4000) + "bye", in), {},
           ws_error::closed, frame(0x8, code_bytes(4000), false)},
          {"nothing after a close is read", frame(0x8, code_bytes(1001), in) + frame(0x2, "late", in), {},
           ws_error::closed, frame(0x8, code_bytes(1001), false)},
          {"a close of one byte", frame(0x8, bytes({0x03}), in), {}, ws_error::bad_close_size, close_1002},
          {"a close with 1005", frame(0x8, code_bytes(1005), in), {}, ws_error::bad_close_code, close_1002},
          {"a close whose reason is not UTF-8", frame(0x8, code_bytes(1000) + "\xff", in), {},
           ws_error::bad_close_payload, close_1002},
          {"an undefined opcode", bytes({0x83, 0x80}) + key, {}, ws_error::bad_opcode, close_1002},
          {"an unmasked frame to the server", frame(0x2, "x", false), {}, ws_error::bad_unmasked_frame, close_1002},
          {"a 16-bit length holding 5", bytes({0x82, 0xfe, 0x00, 0x05}) + key + "hello", {}, ws_error::bad_size,
           close_1002},
          {"a frame past its bound", bytes({0x82, 0xfe, 0x02, 0x01}) + key, {}, ws_error::message_too_big, close_1009},
          {"a message past its bound in fragments",
           bytes({0x02, 0xfe, 0x01, 0xf4}) + key + std::string(500, 'a') + bytes({0x00, 0xfe, 0x01, 0xf4}) + key +
               std::string(500, 'b') + bytes({0x80, 0xe4}) + key,
           {}, ws_error::message_too_big, close_1009},
          {"a ping, then a fault: the pong goes out first", frame(0x9, "p", in) + bytes({0x83, 0x80}) + key, {},
           ws_error::bad_opcode, frame(0xA, "p", false) + close_1002},
      });
}

TEST(WireConnection, ControlFramesAreAnsweredAndFaultsNamedAsTheHostSees) {
  const bool in = false;  // a relay's frames are not masked
  run_control_cases(
      WireConnection::Role::Client,
      {
          {"a ping is answered with its payload", frame(0x9, "hi", in) + frame(0x8, code_bytes(1000), in), {},
           ws_error::closed, frame(0xA, "hi", false) + frame(0x8, code_bytes(1000), false)},
          {"a close of 4001", frame(0x8, code_bytes(4001), in), {}, ws_error::closed,
           frame(0x8, code_bytes(4001), false)},
          {"a masked frame to the client", frame(0x2, "x", true), {}, ws_error::bad_masked_frame,
           frame(0x8, code_bytes(1002), false)},
          {"a close of one byte", frame(0x8, bytes({0x03}), in), {}, ws_error::bad_close_size,
           frame(0x8, code_bytes(1002), false)},
          {"a frame past its bound", bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0, 0}), {}, ws_error::message_too_big,
           frame(0x8, code_bytes(1009), false)},
      });
}

TEST(WireConnection, TheClosingHandshakeWaitsForTheAnswerAtMostItsTime) {
  {
    SCOPED_TRACE("the peer answers");
    Wired wired(WireConnection::Role::Server);
    auto closing = wired.start(wired.connection().close(websocket::close_code::going_away, kNoLonger));
    EXPECT_EQ(wired.peer().read_exactly(4), frame(0x8, code_bytes(1001), false));
    ASSERT_TRUE(wired.peer().write(frame(0x8, code_bytes(1001), true)));
    ASSERT_EQ(closing.wait_for(kNoLonger), std::future_status::ready);
    EXPECT_FALSE(closing.get());
    EXPECT_TRUE(wired.connection().close_received());
  }
  {
    SCOPED_TRACE("a read is under way and meets the answer");
    Wired wired(WireConnection::Role::Server);
    auto reading = wired.read_all();
    auto closing = wired.start(wired.connection().close(websocket::close_code::normal, kNoLonger));
    EXPECT_EQ(wired.peer().read_exactly(4), frame(0x8, code_bytes(1000), false));
    ASSERT_TRUE(wired.peer().write(frame(0x2, "last", true) + frame(0x8, code_bytes(1000), true)));
    ASSERT_EQ(closing.wait_for(kNoLonger), std::future_status::ready);
    EXPECT_FALSE(closing.get());
    const auto end = reading.get();
    EXPECT_EQ(end.messages, std::vector<std::string>{"last"});
    EXPECT_EQ(end.error, ws_error::closed);
  }
  {
    SCOPED_TRACE("the peer never answers");
    Wired wired(WireConnection::Role::Server);
    auto closing = wired.start(wired.connection().close(websocket::close_code::normal, 200ms));
    ASSERT_EQ(closing.wait_for(kNoLonger), std::future_status::ready);
    EXPECT_TRUE(closing.get());
    EXPECT_FALSE(wired.connection().close_received());
    const auto written = wired.peer().read_to_end();
    EXPECT_EQ(written.bytes, frame(0x8, code_bytes(1000), false));
    EXPECT_EQ(written.end, Peer::End::Closed);  // shut once its time was up
  }
}

class WireConnectionTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test_support::make_test_certificates(dir_.path());
    ASSERT_TRUE(made) << made.error();
    certificates_ = *made;
  }
  test_support::TempDir dir_;
  test_support::TestCertificates certificates_;
};

// Every end that is not an abort ends TLS with a close_notify before the
// TCP connection closes, so that the peer can tell it from a cut.
TEST_F(WireConnectionTls, EveryEndButShutSendsACloseNotify) {
  const auto close_1000 = frame(0x8, code_bytes(1000), false);
  {
    SCOPED_TRACE("the host's closing handshake");
    Wired wired(WireConnection::Role::Client, certificates_);
    auto closing = wired.start(wired.connection().close(websocket::close_code::normal, kNoLonger));
    EXPECT_EQ(unmasked(wired.peer().read_exactly(8)), close_1000);
    ASSERT_TRUE(wired.peer().write(close_1000));
    const auto rest = wired.peer().read_to_end();
    EXPECT_EQ(rest.bytes, "");
    EXPECT_EQ(rest.end, Peer::End::CloseNotify);
    wired.peer().end_tls();
    ASSERT_EQ(closing.wait_for(kNoLonger), std::future_status::ready);
    EXPECT_FALSE(closing.get());
  }
  {
    SCOPED_TRACE("the relay's close, answered");
    Wired wired(WireConnection::Role::Client, certificates_);
    auto reading = wired.read_all();
    ASSERT_TRUE(wired.peer().write(frame(0x8, code_bytes(4000), false)));
    const auto written = wired.peer().read_to_end();
    EXPECT_EQ(unmasked(written.bytes), frame(0x8, code_bytes(4000), false));
    EXPECT_EQ(written.end, Peer::End::CloseNotify);
    wired.peer().end_tls();
    EXPECT_EQ(reading.get().error, ws_error::closed);
  }
  {
    SCOPED_TRACE("a fault of the relay's bytes, which the relay then ends");
    Wired wired(WireConnection::Role::Client, certificates_);
    auto reading = wired.read_all();
    ASSERT_TRUE(wired.peer().write(frame(0x2, "x", true)));
    // Nothing after a fault of the framing can be read as frames: the
    // connection reads on to the end of the peer's stream.
    EXPECT_EQ(unmasked(wired.peer().read_exactly(8)), frame(0x8, code_bytes(1002), false));
    wired.peer().end_tls();
    const auto written = wired.peer().read_to_end();
    EXPECT_EQ(written.bytes, "");
    EXPECT_EQ(written.end, Peer::End::CloseNotify);
    EXPECT_EQ(reading.get().error, ws_error::bad_masked_frame);
  }
  {
    SCOPED_TRACE("a peer that never ends its TLS holds nothing up");
    Wired wired(WireConnection::Role::Server, certificates_);
    auto reading = wired.read_all();
    ASSERT_TRUE(wired.peer().write(frame(0x8, code_bytes(1000), true)));
    ASSERT_EQ(reading.wait_for(kNoLonger), std::future_status::ready);
    EXPECT_EQ(reading.get().error, ws_error::closed);
    const auto written = wired.peer().read_to_end();
    EXPECT_EQ(written.bytes, close_1000);
    EXPECT_EQ(written.end, Peer::End::CloseNotify);
  }
}

// A peer still in the middle of a frame past the bound when the fault is
// found (RFC 6455, section 7.1.1): the connection reads on, so that the
// peer's writes go through and it reads the close frame, then the end of
// the stream with no reset, over TCP and TLS, at both ends. Over TCP the
// end comes right behind the close frame; a peer that answers has its
// close frame read, and over TLS a close_notify then ends the connection.
TEST_F(WireConnectionTls, AFaultsCloseReachesAPeerStillWritingItsFrame) {
  // A peer whose connection was reset would end this process with SIGPIPE
  // at its next write over TLS, and the test would say nothing of why.
  std::signal(SIGPIPE, SIG_IGN);
  constexpr std::size_t kPayload = 1 << 20;  // far past the bound of 512
  struct Case {
    const char* what;
    WireConnection::Role role;
    bool tls;
    bool peer_answers;
  };
  const Case cases[] = {
      {"the relay over TCP, a host that answers", WireConnection::Role::Server, false, true},
      {"the relay over TCP, a host that does not answer", WireConnection::Role::Server, false, false},
      {"the host over TCP, a relay that answers", WireConnection::Role::Client, false, true},
      {"the relay over TLS, a host that answers", WireConnection::Role::Server, true, true},
      {"the host over TLS, a relay that answers", WireConnection::Role::Client, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool masked = c.role == WireConnection::Role::Server;
    Wired wired(c.role, c.tls ? std::optional(certificates_) : std::nullopt);
    auto reading = wired.read_all();
    // A frame of 1 MiB: its head, then its payload, which the connection
    // has no use for once it has read the head.
    std::string big = bytes({0x82, (masked ? 0x80 : 0) | 127, 0, 0, 0, 0, 0, kPayload >> 16 & 0xFF, kPayload >> 8 & 0xFF,
                             kPayload & 0xFF});
    if (masked) big += bytes({1, 2, 3, 4});
    big += std::string(kPayload, 'p');
    ASSERT_TRUE(wired.peer().write(big));
    EXPECT_EQ(c.role == WireConnection::Role::Client ? unmasked(wired.peer().read_exactly(8))
                                                     : wired.peer().read_exactly(4),
              frame(0x8, code_bytes(1009), false));
    if (c.peer_answers) {
      ASSERT_TRUE(wired.peer().write(frame(0x8, code_bytes(1009), masked)));
      if (c.tls) wired.peer().end_tls();
    }
    const auto rest = wired.peer().read_to_end();
    EXPECT_EQ(rest.bytes, "");
    EXPECT_EQ(rest.end, c.tls ? Peer::End::CloseNotify : Peer::End::Closed);
    ASSERT_EQ(reading.wait_for(kNoLonger), std::future_status::ready);
    EXPECT_EQ(reading.get().error, ws_error::message_too_big);
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
