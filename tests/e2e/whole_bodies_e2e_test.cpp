// Bodies the host must have whole before it answers (pairing's JSON, a
// share's JSON routes, the owner's routes) that drip in too slowly, over
// real sockets on the LAN and through the relay service: the host answers
// each with 408 once its bound has passed and goes on serving, while an
// upload beside them, open for longer, keeps moving and arrives whole.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "core/file_descriptor.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/relay_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/serve_fixture_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// How often a dripping body gets its next piece, and how long the test
// waits for every answer: far past the host's bound of seconds.
constexpr auto kTick = 100ms;
constexpr int kMostTicks = 600;

// A request over its own TCP connection to 127.0.0.1:`port`, whose body the
// test sends piece by piece, and what has come back on it.
class RawRequest {
 public:
  RawRequest(std::uint16_t port, std::string_view head)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && send(head);
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Takes what has arrived, without waiting: true once the answer is whole
  // or the connection has closed.
  bool answered() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      if (got <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(got));
    }
    while (!parser_.is_done() && !broken_ && !received_.empty()) {
      beast::error_code ec;
      const std::size_t used = parser_.put(asio::buffer(received_), ec);
      if (ec == beast::http::error::need_more) break;
      broken_ = static_cast<bool>(ec);
      received_.erase(0, used);
    }
    return closed_ || broken_ || parser_.is_done();
  }

  // The answer's status, its Content-Type and its body (chunks joined);
  // 0 and empty while it is not whole.
  int status() const { return parser_.is_done() ? parser_.get().result_int() : 0; }
  std::string content_type() const {
    return parser_.is_done() ? std::string(parser_.get()[beast::http::field::content_type]) : std::string();
  }
  std::string body() const { return parser_.is_done() ? parser_.get().body() : std::string(); }

 private:
  core::FileDescriptor fd_;
  bool connected_ = false;
  bool closed_ = false;
  bool broken_ = false;
  std::string received_;
  beast::http::response_parser<beast::http::string_body> parser_;
};

class WholeBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_dir_ = fs::canonical(dir_.path()) / "docs";
    fs::create_directories(docs_dir_);
  }

  void TearDown() override {
    if (host_) {
      const auto stopped = host_->stop();
      EXPECT_TRUE(stopped.has_value()) << (stopped ? "" : stopped.error());
    }
  }

  // Starts `binary` (serve_fixture or relay_host) with the one share Docs,
  // at the host's own bound on a body it reads whole, and pairs with it.
  void start_host(const std::string& binary, const std::string& scope) {
    FixtureOptions options;
    options.shares = {{"Docs", docs_dir_, scope, false, std::nullopt, std::nullopt}};
    const fs::path work = dir_.path() / "host";
    fs::create_directories(work);
    auto started = ServeFixtureProcess::start(binary, options, work);
    ASSERT_TRUE(started.has_value()) << started.error();
    host_.emplace(std::move(*started));
    const std::string& url = host_->public_url();
    base_ = url.empty() ? host_->url("") : url;
    // What a request line names: the base's path (/h/{slug} through the relay).
    path_ = url.empty() ? std::string() : url.substr(url.find("/h/"));
    share_ = "/api/v1/shares/" + host_->shares().at(0).id;
    token_ = pair_with_pin(base_ + share_, host_->pin());
    ASSERT_FALSE(token_.empty());
  }

  // Many bodies that each must arrive whole drip in on `port` beside an
  // upload that moves at a device's pace and began before them: each drip
  // is answered 408 in the host's form, and the upload, once sent whole,
  // 200. `lan` adds the routes that only the LAN reaches.
  void expect_drips_answered_408(std::uint16_t port, bool lan) {
    struct Case {
      std::string name;
      std::string target;  // method and path
      bool with_token;
      bool lan_only;
    };
    const std::vector<Case> cases = {
        {"pairing's confirmation", "POST " + path_ + share_ + "/pair/confirm", false, false},
        {"pairing's request", "POST " + path_ + share_ + "/pair/request", false, false},
        {"a new folder", "POST " + path_ + share_ + "/folders", true, false},
        {"a rename", "PATCH " + path_ + share_ + "/files/rename", true, false},
        {"the owner's approval", "POST " + path_ + "/api/v1/owner/requests/approve", false, true},
    };
    const std::string authorization = "Authorization: Bearer " + token_ + "\r\n";

    const std::string boundary = "b0undary";
    const std::string part = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"late.bin\"\r\n\r\n";
    const std::string end = "\r\n--" + boundary + "--\r\n";
    const std::string content = patterned(4 << 20);
    RawRequest upload(port, "POST " + path_ + share_ + "/files/upload HTTP/1.1\r\nHost: x\r\n" + authorization +
                                "Content-Type: multipart/form-data; boundary=" + boundary +
                                "\r\nContent-Length: " + std::to_string(part.size() + content.size() + end.size()) +
                                "\r\n\r\n" + part);
    ASSERT_TRUE(upload.connected());

    std::vector<std::string> names;
    std::deque<RawRequest> drips;  // a deque: a RawRequest stays where it is made
    for (const Case& c : cases) {
      if (c.lan_only && !lan) continue;
      names.push_back(c.name);
      drips.emplace_back(port, c.target + " HTTP/1.1\r\nHost: x\r\n" + (c.with_token ? authorization : "") +
                                   "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
      ASSERT_TRUE(drips.back().connected()) << c.name;
    }

    // A space of JSON a tick for each drip, 2 KiB a tick for the upload,
    // until every drip is answered.
    std::size_t sent = 0;
    const std::size_t step = 2048;
    bool all_answered = false;
    for (int tick = 0; tick < kMostTicks && !all_answered; ++tick) {
      all_answered = true;
      for (RawRequest& drip : drips) {
        if (drip.answered()) continue;
        all_answered = false;
        drip.send(" ");
      }
      ASSERT_FALSE(upload.answered()) << upload.status() << " " << upload.body();
      ASSERT_TRUE(upload.send(std::string_view(content).substr(sent, step)));
      sent += step;
      std::this_thread::sleep_for(kTick);
    }
    const std::string refusal = "Failed to buffer the request body: the body did not arrive whole in time";
    for (std::size_t n = 0; n < drips.size(); ++n) {
      SCOPED_TRACE(names[n]);
      EXPECT_EQ(drips[n].status(), 408);
      EXPECT_EQ(drips[n].content_type(), "text/plain; charset=utf-8");
      EXPECT_EQ(drips[n].body(), refusal);
    }

    ASSERT_TRUE(upload.send(std::string_view(content).substr(sent)));
    ASSERT_TRUE(upload.send(end));
    for (int tick = 0; tick < kMostTicks && !upload.answered(); ++tick) std::this_thread::sleep_for(kTick);
    EXPECT_EQ(upload.status(), 200);
    EXPECT_EQ(upload.body(), nlohmann::json({{"uploaded", {"late.bin"}}}).dump());
    EXPECT_TRUE(read_file(docs_dir_ / "late.bin") == content) << "late.bin differs from what was sent";

    // The host goes on serving.
    const auto health = curl({"--max-time", "30", base_ + "/api/v1/health"});
    ASSERT_TRUE(health.has_value()) << health.error();
    EXPECT_EQ(health->status, 200);
  }

  TempDir dir_;
  fs::path docs_dir_;
  std::optional<ServeFixtureProcess> host_;
  std::string base_;   // the host's URL, as a device reaches it
  std::string path_;   // the part of a path before /api/v1
  std::string share_;  // the share's routes, from /api/v1 on
  std::string token_;
};

TEST_F(WholeBodies, OnTheLanADripPastItsBoundIsAnswered408AndAnUploadGoesOn) {
  start_host(QUILLET_SERVE_FIXTURE, "local");
  expect_drips_answered_408(host_->port(), true);
}

TEST_F(WholeBodies, ThroughTheRelayADripPastItsBoundIsAnswered408AndAnUploadGoesOn) {
  auto relay = RelayProcess::start(QUILLET_RELAY_BINARY, {}, dir_.path());
  ASSERT_TRUE(relay.has_value()) << relay.error();
  const ScopedEnv relay_url("QUILLET_RELAY_URL", relay->relay_address());
  start_host(QUILLET_RELAY_HOST, "remote");
  ASSERT_FALSE(host_->public_url().empty());
  expect_drips_answered_408(relay->port(), false);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
