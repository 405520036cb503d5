// End to end on loopback with real processes: the relay, the desktop's host
// (started through its command table) with a remote and a local share that
// registers through QUILLET_RELAY_URL, and curl as the remote device at the
// public URL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/keyed_host.hpp"
#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/relayed_host_process.hpp"
#include "tests/support/subprocess.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class ThroughTheRelay : public RelayTest {
 protected:
  void SetUp() override {
    remote_dir_ = dir_.path() / "remote";
    local_dir_ = dir_.path() / "local";
    write_file(remote_dir_ / "movie.bin", patterned(3 * 1024 * 1024 + 17));
    write_file(remote_dir_ / "notes.txt", "notes");
    write_file(local_dir_ / "private.txt", "stays home");
  }

  void start_host(std::string relay_address, std::optional<fs::path> ca_file = std::nullopt) {
    RelayedHostOptions options{std::move(relay_address), {{"Remote", remote_dir_}}, {{"Local", local_dir_}},
                               std::move(ca_file)};
    auto started = RelayedHostProcess::start(QUILLET_COMMAND_FIXTURE, options, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    host_.emplace(std::move(*started));
    ASSERT_THAT(host_->public_url(), StartsWith(relay_->public_base() + "/h/"));
    remote_ = host_->share_id("Remote");
    local_ = host_->share_id("Local");
  }

  // `path` under the host's API at its public URL.
  std::string api(const std::string& path) const { return host_->public_url() + "/api/v1" + path; }

  CurlAnswer get(std::vector<std::string> args) {
    auto answer = curl(std::move(args));
    EXPECT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer.value_or(CurlAnswer{}).exit_code, 0);
    return answer.value_or(CurlAnswer{});
  }

  // A token for the remote share, paired by the host's PIN.
  std::string pair_by_pin() {
    const auto started = get({"-X", "POST", api("/shares/" + remote_ + "/pair/start")});
    EXPECT_EQ(started.status, 200) << started.body;
    const auto pairing = nlohmann::json::parse(started.body, nullptr, false).value("pairingId", "");
    const nlohmann::json confirm{{"pairingId", pairing}, {"pin", host_->pin()}, {"clientName", "Phone"}};
    const auto confirmed = get({"-X", "POST", "-H", "content-type: application/json", "--data-binary", confirm.dump(),
                                api("/shares/" + remote_ + "/pair/confirm")});
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    return nlohmann::json::parse(confirmed.body, nullptr, false).value("token", "");
  }

  fs::path remote_dir_;
  fs::path local_dir_;
  std::optional<RelayedHostProcess> host_;
  std::string remote_;
  std::string local_;
};

TEST_F(ThroughTheRelay, ARemoteDeviceUsesTheShareAtThePublicUrl) {
  start_relay();
  start_host(relay_->relay_address());
  const std::string token = pair_by_pin();
  ASSERT_EQ(token.size(), 64u);
  const std::vector<std::string> bearer{"-H", "Authorization: Bearer " + token};
  auto with_bearer = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bearer.begin(), bearer.end());
    return get(std::move(args));
  };

  const auto listing = with_bearer({api("/shares/" + remote_ + "/files?path=/")});
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, HasSubstr(R"("name":"movie.bin")"));

  const auto movie = read_file(remote_dir_ / "movie.bin");
  const auto download = with_bearer({api("/shares/" + remote_ + "/files/download?path=/movie.bin")});
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == movie) << "downloaded " << download.body.size() << " bytes";

  const auto range = get({"-r", "1000-1999", api("/shares/" + remote_ + "/media/stream?path=/movie.bin&token=" + token)});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("content-range"), "bytes 1000-1999/" + std::to_string(movie->size()));
  EXPECT_TRUE(range.body == movie->substr(1000, 1000));

  write_file(dir_.path() / "upload.txt", "sent from afar");
  const auto upload = with_bearer({"-F", "file=@" + (dir_.path() / "upload.txt").string() + ";filename=afar.txt",
                                   api("/shares/" + remote_ + "/files/upload?path=/")});
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(read_file(remote_dir_ / "afar.txt"), "sent from afar");

  // The local share and the owner's routes do not exist through the relay.
  EXPECT_EQ(with_bearer({api("/shares/" + local_ + "/files?path=/")}).status, 404);
  EXPECT_EQ(get({"-H", "x-master-pin: " + host_->pin(), api("/owner/devices")}).status, 404);
  EXPECT_EQ(get({api("/shares")}).body.find(local_), std::string::npos);
}

TEST_F(ThroughTheRelay, AHostKeepsItsPublicUrlAndNoStrangerTakesItWhileItIsAway) {
  start_relay();
  start_host(relay_->relay_address());
  const std::string url = host_->public_url();
  const std::string slug = url.substr(url.rfind('/') + 1);
  // The laptop sleeps: its tunnel drops without a goodbye.
  host_->kill();
  host_.reset();
  ASSERT_TRUE(eventually([&] { return relay_->log().find("tunnel closed") != std::string::npos; }));

  // Strangers who ask for its slug, with a key of their own, a bare key
  // or none, get other ones, and nobody answers at its URL.
  const SigningKey stranger_key(0x77);
  for (const auto& registering : std::vector<std::function<std::optional<Registration>(TunnelClient&)>>{
           [&](TunnelClient& client) { return register_keyed(client, slug, stranger_key, "Stranger"); },
           [&](TunnelClient& client) { return register_host(client, slug, "Stranger", std::string(64, 'z')); },
           [&](TunnelClient& client) { return register_host(client, slug, "Stranger"); }}) {
    auto stranger = tunnel();
    ASSERT_TRUE(stranger);
    const auto registered = registering(*stranger);
    ASSERT_TRUE(registered.has_value());
    EXPECT_NE(registered->slug, slug);
  }
  EXPECT_EQ(get({url + "/api/v1/info"}).status, 404);

  // The host wakes up (the same settings folder) at the URL its devices know.
  start_host(relay_->relay_address());
  EXPECT_EQ(host_->public_url(), url);
  EXPECT_EQ(get({url + "/api/v1/info"}).status, 200);
}

// Two remote devices on two addresses (127.0.0.2 and 127.0.0.3 are this
// machine's too): the relay tells the host which is which, so a stranger's
// wrong PINs and floods of pairing sessions spend the stranger's own share.
TEST_F(ThroughTheRelay, AStrangersWrongPinsAndSessionsDoNotLockOutAnotherRemoteDevice) {
  start_relay();
  start_host(relay_->relay_address());
  const auto from = [&](const std::string& address, std::vector<std::string> args) {
    args.insert(args.begin(), {"--interface", address});
    return get(std::move(args));
  };
  const auto start_pairing = [&](const std::string& address) {
    const auto started = from(address, {"-X", "POST", api("/shares/" + remote_ + "/pair/start")});
    EXPECT_EQ(started.status, 200) << started.body;
    return nlohmann::json::parse(started.body, nullptr, false).value("pairingId", "");
  };
  const auto confirm = [&](const std::string& address, const std::string& pairing, const std::string& pin,
                           const std::string& forged) {
    const nlohmann::json body{{"pairingId", pairing}, {"pin", pin}, {"clientName", "Device"}};
    const auto answer = from(address, {"-X", "POST", "-H", "content-type: application/json", "-H",
                                       "X-Quillet-Client-Address: " + forged, "--data-binary", body.dump(),
                                       api("/shares/" + remote_ + "/pair/confirm")});
    return std::to_string(answer.status) + " " + answer.body;
  };

  const std::string phone_session = start_pairing("127.0.0.3");
  // The stranger opens sessions past its share (closing only its own) and
  // guesses wrong through its budget (five wrong answers a peer), naming the
  // phone's address as its own.
  for (int n = 0; n < 70; ++n) start_pairing("127.0.0.2");
  for (int guess = 0; guess < 5; ++guess) {
    EXPECT_THAT(confirm("127.0.0.2", start_pairing("127.0.0.2"), "000000", "127.0.0.3"), StartsWith("401 "));
  }
  EXPECT_THAT(confirm("127.0.0.2", start_pairing("127.0.0.2"), host_->pin(), "127.0.0.3"), StartsWith("429 "));
  // The phone pairs with the right PIN in the session it opened first.
  EXPECT_THAT(confirm("127.0.0.3", phone_session, host_->pin(), "127.0.0.2"), StartsWith("200 "));
}

// The host refuses an upload without a token from its head: the stranger
// hears 401 at once, however large the body it announced, and the host's
// line carries only what came before the refusal.
TEST_F(ThroughTheRelay, AnUploadWithoutATokenIsRefusedAtOnceWhateverItAnnounces) {
  start_relay();
  start_host(relay_->relay_address());
  const std::string path = host_->public_url().substr(relay_->public_base().size()) + "/api/v1/shares/" + remote_ +
                           "/files/upload?path=/";
  auto stranger = connect_from("127.0.0.2", relay_->port());
  ASSERT_TRUE(send_all(stranger.get(), "POST " + path +
                                           " HTTP/1.1\r\nHost: relay\r\nContent-Type: multipart/form-data; "
                                           "boundary=b\r\nContent-Length: 10737418240\r\n\r\n" +
                                           std::string(1024 * 1024, 'u')));
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const std::string more = read_some(stranger.get(), 10s);
    if (more.empty() || more == "closed") break;
    answer += more;
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(answer, HasSubstr("connection: close"));
  // The host serves on.
  EXPECT_EQ(get({api("/health")}).status, 200);
}

TEST_F(ThroughTheRelay, TheEventStreamCarriesActivityAsItHappens) {
  // The stream is still open when the relay stops: it has a short grace.
  start_relay({"--shutdown-grace", "1s"});
  start_host(relay_->relay_address());
  const std::string token = pair_by_pin();
  auto stream = ChildProcess::spawn(
      {"curl", "-sS", "-N", "-H", "Authorization: Bearer " + token, api("/shares/" + remote_ + "/events")});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  // Downloads until the stream, once open, shows one.
  std::optional<std::string> line;
  for (int attempt = 0; attempt < 50 && !line; ++attempt) {
    get({"-H", "Authorization: Bearer " + token, api("/shares/" + remote_ + "/files/download?path=/notes.txt")});
    auto read = stream->read_line(200ms);
    if (read && read->starts_with("data: ")) line = *read;
  }
  ASSERT_TRUE(line.has_value());
  const auto event = nlohmann::json::parse(line->substr(6));
  EXPECT_EQ(event.at("kind"), "download");
  EXPECT_EQ(event.at("detail"), "notes.txt");
  EXPECT_EQ(event.at("device"), "Phone");
}

TEST_F(ThroughTheRelay, AHostThatVanishesCutsTheTransferVisibly) {
  start_relay();
  // More than every buffer on the way holds (a sparse file: quick to make).
  constexpr std::uintmax_t kLong = 256ull * 1024 * 1024;
  write_file(remote_dir_ / "long.bin", "");
  fs::resize_file(remote_dir_ / "long.bin", kLong);
  start_host(relay_->relay_address());
  const std::string token = pair_by_pin();
  auto download = ChildProcess::spawn({"curl", "-sS", "--max-time", "30", "--limit-rate", "4M", "-o", "/dev/null",
                                       "-w", "%{http_code} %{size_download}",
                                       api("/shares/" + remote_ + "/media/stream?path=/long.bin&token=" + token)});
  ASSERT_TRUE(download.has_value());
  std::this_thread::sleep_for(700ms);
  host_->kill();
  auto out = download->read_all(30s);
  auto code = download->wait(30s);
  ASSERT_TRUE(out && code);
  EXPECT_NE(*code, 0) << *out;  // curl sees the transfer cut short
  EXPECT_THAT(*out, StartsWith("200 "));
  EXPECT_LT(std::stoull(out->substr(4)), kLong);
  // And the slug is gone with the host.
  EXPECT_EQ(get({api("/health")}).status, 404);
}

TEST_F(ThroughTheRelay, TlsServesTunnelsAndThePublicOnOneListener) {
  const fs::path cert = dir_.path() / "cert.pem";
  const fs::path key = dir_.path() / "key.pem";
  auto made = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(made.has_value() && made->exit_code == 0);
  start_relay({"--tls-cert", cert.string(), "--tls-key", key.string()});
  EXPECT_EQ(relay_->public_base(), "https://" + relay_->listen());
  start_host("wss://" + relay_->listen(), cert);

  const auto health = get({"--cacert", cert.string(), api("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"app":"Quillet","status":"ok","version":"0.1.0"})");
  // Keep-alive over TLS: two requests, one connection.
  const auto twice = run_process({"curl", "-sS", "--cacert", cert.string(), "-o", "/dev/null", "-w",
                                  "[%{http_code} %{num_connects}]", api("/health"), "-o", "/dev/null", "-w",
                                  "[%{http_code} %{num_connects}]", api("/shares")});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->out, "[200 1][200 0]");
  // Plain HTTP on the TLS listener gets nowhere.
  auto plain = curl({relay_->url("/api/tv/pair")});
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->status, 200);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
