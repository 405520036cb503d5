// The join client's commands through the real command table
// (tests/tools/command_fixture), against another real host on 127.0.0.1
// whose owner approves through its server state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/fake_host.hpp"
#include "desktop/join/texts.hpp"
#include "desktop/qr_svg.hpp"
#include "desktop/texts.hpp"
#include "tests/support/command_fixture_process.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/qr_scan.hpp"
#include "tests/support/recording_opener.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
namespace ts = quillet::test_support;

using test_support::RecordingOpener;

// Fixture for the join tests: a running host with one share, "Photos", that holds one file. The
// tests act as the joining device through a child process and as the owner through approve() and
// host_.manager().
class JoinCommands : public ::testing::Test {
 protected:
  // The settings are saved before start_host(), so the host comes up with the share already in
  // place. The folder "Trip" and the space in "sea shore.webm" make later paths cross a subfolder
  // and need escaping. A failed ASSERT here ends the set-up and the test body does not run.
  void SetUp() override {
    auto share = host_.share("Photos");
    share_id_ = share.id;
    ts::write_file(host_.folder("Photos") / "Trip" / "sea shore.webm", ts::patterned(250000));
    host_.save(host_.settings({share}));
    ASSERT_TRUE(host_.manager().start_host().has_value());
    ASSERT_TRUE(host_.serving());
  }

  // Unwraps a successful answer. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value. After a failure the caller may go on with a null JSON, on which at() throws,
  // so the test still fails.
  nlohmann::json value(const nlohmann::json& answer) {
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("value", nlohmann::json());
  }
  // Plays the owner's part in this process, without the command table. It gives false when the
  // host is not running, since the pointer is then null, and otherwise what approve_request() says
  // of the code.
  bool approve(const std::string& code) {
    return host_.manager().with_running(
        [&](const RunningHost* running) { return running && running->server->approve_request(code, "now"); });
  }

  // Members are destroyed in reverse order, so the host outlives dir_. The child processes are
  // locals of the tests and end before both. They are given dir_, yet their downloads and token
  // key are looked for under host_.home().
  ts::DesktopHost host_;
  ts::TempDir dir_;
  std::string share_id_;
};

TEST_F(JoinCommands, ListRequestApprovePollBrowseAndDownload) {
  const RecordingOpener opener(dir_.path());
  ts::CommandFixtureProcess fixture(QUILLET_COMMAND_FIXTURE, dir_.path(), {});
  const std::string base = host_.url("");

  // The extra slash checks that a base typed with a trailing one still works. The token is null
  // because nothing has been paired yet.
  const auto shares = value(fixture.command("connect_list_shares", {{"base", base + "/"}}));
  EXPECT_EQ(shares, nlohmann::json::parse(R"([{"id":")" + share_id_ +
                                          R"(","name":"Photos","scope":"local","token":null}])"));

  // The request yields two values with separate uses: requestId is what the client polls with, and
  // code is what the owner approves.
  const auto request =
      value(fixture.command("connect_pair_request", {{"base", base}, {"share", share_id_}, {"clientName", "Laptop"}}));
  const auto args = nlohmann::json{{"base", base}, {"share", share_id_}, {"requestId", request.at("requestId")}};
  // Waiting for approval is a successful answer with a null token, not an error. The same
  // arguments must give a string once the owner has approved.
  EXPECT_EQ(value(fixture.command("connect_pair_poll", args)).at("token"), nullptr);
  ASSERT_TRUE(approve(request.at("code").get<std::string>()));
  const auto approved = value(fixture.command("connect_pair_poll", args));
  ASSERT_TRUE(approved.at("token").is_string()) << approved.dump();
  const std::string token = approved.at("token");

  // With a null relay base the local one is the only candidate, and it must come back unchanged.
  EXPECT_EQ(value(fixture.command("join_pick_base", {{"localBase", base}, {"relayBase", nullptr}})), base);
  const auto media = value(fixture.command("join_media", {{"base", base}, {"share", share_id_}, {"token", token}}));
  ASSERT_EQ(media.size(), 1u) << media.dump();
  EXPECT_EQ(media[0].at("path"), "/Trip/sea shore.webm");
  EXPECT_EQ(media[0].at("size"), 250000);

  // The path goes back just as join_media listed it, with its leading slash and unescaped space.
  // The answer is the full path of the saved file, and the content is compared as well, so a
  // truncated or mangled transfer fails.
  const auto saved = value(fixture.command(
      "connect_download",
      {{"base", base}, {"share", share_id_}, {"token", token}, {"path", media[0].at("path")}, {"filename", "sea shore.webm"}}));
  const fs::path downloads = host_.home().root() / "home" / "Downloads";
  EXPECT_EQ(saved, (downloads / "sea shore.webm").string());
  EXPECT_EQ(ts::read_file(downloads / "sea shore.webm"), ts::patterned(250000));
  // The opener's record is polled because it may be written after the download has been answered.
  // It must hold the folder, not the file, and exactly one line.
  EXPECT_TRUE(ts::eventually([&] { return opener.opened() == downloads.string() + "\n"; })) << opener.opened();

  // A revoked token: the page is told to ask anew.
  host_.manager().with_running([&](const RunningHost* running) { return running->server->revoke_share(share_id_); });
  // The same call with the same token succeeded above, so the revocation alone accounts for the
  // error. value() would not do here, as it expects ok to be true.
  EXPECT_EQ(fixture.command("join_media", {{"base", base}, {"share", share_id_}, {"token", token}}).at("error"),
            "This folder needs to be shared again from your phone.");
}

// The download runs in a user and mount namespace of its own whose
// Downloads folder is a 256 KiB tmpfs; the other host sends without end.
TEST_F(JoinCommands, ADownloadStopsWithAClearSentenceWhenTheDiskIsFull) {
  // The probe uses the same flags as the real call below: -r maps the user to root, which mounting
  // needs, and -m gives a private mount table. Where either is forbidden the test is skipped, not
  // failed.
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces here";
  const fs::path downloads = host_.home().root() / "home" / "Downloads";
  // The mount point has to exist before the shell can mount over it.
  fs::create_directories(downloads);
  ts::FakeHost endless({"endless", "200", ""});
  // The first word after the script becomes $0, here the Downloads folder, and the next becomes
  // $1, the fixture. The && keeps the fixture from starting if the mount fails, since the endless
  // download would then fill the real disk. exec puts the fixture in the shell's place, so it
  // talks to the test directly. The mount disappears with its namespace.
  ts::CommandFixtureProcess fixture(
      "unshare", dir_.path(),
      {"-rm", "sh", "-c", R"(mount -t tmpfs -o size=256k tmpfs "$0" && exec "$1")", downloads.string(),
       QUILLET_COMMAND_FIXTURE});
  const auto answer = fixture.command(
      "connect_download",
      {{"base", endless.base()}, {"share", "s"}, {"token", ""}, {"path", "/big.bin"}, {"filename", "big.bin"}});
  EXPECT_EQ(answer.value("error", ""), join::kDiskFull) << answer.dump();
}

// A protected token must not contain the plain text and must come back whole. Discovery must be
// refused here, so that a test run does not search the real network.
TEST_F(JoinCommands, TokensAreProtectedAndDiscoveryStaysInsideTestNamespaces) {
  const RecordingOpener no_bus(dir_.path());
  ts::CommandFixtureProcess fixture(QUILLET_COMMAND_FIXTURE, dir_.path(), {});
  const auto sealed = value(fixture.command("protect_token", {{"token", "tok-123"}}));
  ASSERT_TRUE(sealed.is_string());
  EXPECT_EQ(sealed.get<std::string>().find("tok-123"), std::string::npos);
  EXPECT_EQ(value(fixture.command("unprotect_token", {{"token", sealed}})), "tok-123");
  // Text that was never protected is returned as it is, so tokens stored in plain form stay
  // usable.
  EXPECT_EQ(value(fixture.command("unprotect_token", {{"token", "legacy"}})), "legacy");
  EXPECT_TRUE(fs::exists(host_.home().root() / "config" / "quillet" / "token-key"));

  const auto discovered = fixture.command("connect_discover_local", nlohmann::json::object());
  EXPECT_EQ(discovered.at("ok"), false);
  EXPECT_NE(discovered.at("error").get<std::string>().find("refused by the fixture"), std::string::npos);
  // A missing base argument must produce an error answer, with the process still there to give it.
  EXPECT_EQ(fixture.command("connect_list_shares", nlohmann::json::object()).at("ok"), false);
}

// Join commands wait on other machines for up to their time-out; however
// many wait at once, the owner's commands still run at once.
TEST_F(JoinCommands, HostsThatNeverAnswerHoldUpNoneOfTheOwnersCommands) {
  ts::FakeHost hanging({"hang"});
  ts::CommandFixtureProcess fixture(QUILLET_COMMAND_FIXTURE, dir_.path(), {});
  // Two more than kCommandThreads: if the polls occupied those threads, all would be taken, two
  // polls would still be queued, and the owner's command would have to wait behind them.
  const std::size_t waiting = kCommandThreads + 2;
  for (std::size_t id = 1; id <= waiting; ++id) {
    // send() does not wait for the answer as command() does, so the polls overlap. Their ids run
    // from 1 to waiting and must stay below the 100 used for the owner's command.
    fixture.send(nlohmann::json{{"id", id},
                                {"cmd", "connect_pair_poll"},
                                {"args", {{"base", hanging.base()}, {"share", "s"}, {"requestId", "r"}}}}
                     .dump());
  }
  // The polls are all on their way (each holds a connection) before the
  // owner asks for the devices.
  ASSERT_TRUE(ts::eventually([&] { return hanging.connections() == waiting; })) << hanging.connections();
  fixture.send(R"({"id":100,"cmd":"list_devices","args":{}})");
  // Each poll ends only at its 8 s time-out: the list comes first.
  EXPECT_EQ(fixture.next_answer(), nlohmann::json::parse(R"({"id":100,"ok":true,"value":[]})"));
  // The polls may finish in any order, so only the error text is checked, not the id. Reading
  // exactly as many answers as there were polls shows that none was lost.
  for (std::size_t i = 0; i < waiting; ++i) {
    const auto answer = fixture.next_answer();
    EXPECT_EQ(answer.value("error", ""), join::kLostConnection) << answer.dump();
  }
}

// The test's pairing service over HTTPS with a certificate of a test CA.
class PairingService {
 public:
  // The base_ initializer does the work: start_peer() fills child_ and returns the port that
  // completes the address. A ttl_seconds of 0 makes sessions that have expired by the time they
  // are polled.
  PairingService(const fs::path& dir, const ts::TestCertificates& certificates, double ttl_seconds)
      : base_("https://127.0.0.1:" + ts::start_peer(child_, "pairing_service.py",
                                                                {certificates.server_cert.string(),
                                                                 certificates.server_key.string(),
                                                                 std::to_string(ttl_seconds)},
                                                                dir / "pairing-service.log")) {}
  const std::string& base() const { return base_; }

 private:
  // Members are initialised in the order of declaration. Were base_ first, child_ would be
  // initialised after start_peer() had filled it, and the running process would be lost.
  std::optional<ts::ChildProcess> child_;  // first: base_ starts it
  std::string base_;
};

// The width attribute of an SVG document.
int svg_width(const std::string& svg) {
  // The first match counts, and the 7 skips width=" itself. For width="222" stoi reads 222 and
  // stops at the closing quote. Without the attribute the result is 0, which fails every check
  // made here.
  const auto at = svg.find("width=\"");
  return at == std::string::npos ? 0 : std::stoi(svg.substr(at + 7));
}

TEST_F(JoinCommands, PairsWithAPhoneThroughThePairingService) {
  const auto certificates = ts::make_test_certificates(dir_.path() / "tls");
  ASSERT_TRUE(certificates.has_value()) << certificates.error();
  PairingService service(dir_.path(), *certificates, 300);
  PairingService expiring(dir_.path(), *certificates, 0);
  const RecordingOpener no_bus(dir_.path());
  // The environment has to be set before the fixture starts, because a child process takes its
  // copy at that moment.
  const ts::ScopedEnv ca("SSL_CERT_FILE", certificates->ca_cert.string());
  // Optional, so that the address can be replaced for the second fixture further down. The
  // trailing slash added here must not show up in the api part of the QR text.
  std::optional<ts::ScopedEnv> url;
  url.emplace("QUILLET_PAIRING_URL", service.base() + "/");
  ts::CommandFixtureProcess fixture(QUILLET_COMMAND_FIXTURE, dir_.path(), {});

  const auto started = value(fixture.command("tv_pair_start", {{"deviceName", "  Den TV "}}));
  const std::string session = started.at("sessionId");
  const std::string code = started.at("code");
  const std::string port = service.base().substr(service.base().rfind(':') + 1);
  // The scanned text shows that the device name is trimmed before it is escaped: "  Den TV "
  // becomes Den%20TV.
  EXPECT_EQ(ts::scan_qr_svg(started.at("qrSvg")),
            "quillet://tvpair?session=" + session + "&code=" + code + "&api=https%3A%2F%2F127.0.0.1%3A" + port +
                "&name=Den%20TV");
  // Modules are whole pixels wide, so the image can overshoot 220 by less than one step. For a
  // side of 45 modules, margin included, a step is 45 pixels, hence the upper bound.
  EXPECT_GE(svg_width(started.at("qrSvg")), 220);
  EXPECT_LT(svg_width(started.at("qrSvg")), 220 + 45);

  const auto args = nlohmann::json{{"sessionId", session}, {"code", code}};
  EXPECT_EQ(value(fixture.command("tv_pair_poll", args)), nlohmann::json::parse(R"({"status":"pending","host":null})"));

  // The phone claims the session with its host record.
  const nlohmann::json host{{"name", "Phone"}, {"localBase", host_.url("")}, {"token", "phone-token"},
                            {"shares", {{{"id", share_id_}, {"name", "Photos"}, {"token", "share-token"}}}}};
  // curl stands in for the phone and talks to the service directly, so the fixture can learn of
  // the claim only by polling.
  const auto claimed = ts::curl({"--cacert", certificates->ca_cert.string(), "-X", "POST", "--data-binary",
                                 nlohmann::json{{"code", code}, {"host", host}}.dump(),
                                 service.base() + "/api/tv/pair/claim"});
  ASSERT_TRUE(claimed.has_value() && claimed->status == 200) << (claimed ? claimed->body : claimed.error());
  const auto poll = value(fixture.command("tv_pair_poll", args));
  // The phone sent neither relayBase nor a scope for the share. The answer fills them in as null
  // and "local", so the page finds every field present.
  EXPECT_EQ(poll, nlohmann::json::parse(R"({"status":"claimed","host":{"name":"Phone","localBase":")" + host_.url("") +
                                        R"(","relayBase":null,"token":"phone-token","shares":[{"id":")" + share_id_ +
                                        R"(","name":"Photos","scope":"local","token":"share-token"}]}})"));
  EXPECT_EQ(value(fixture.command("join_pick_base",
                                  {{"localBase", poll["host"]["localBase"]}, {"relayBase", poll["host"]["relayBase"]}})),
            host_.url(""));
  // Closing its input is how the fixture is told to finish. If it has not ended within 20 seconds,
  // value_or turns that into -1 and the check fails.
  fixture.close_input();
  EXPECT_EQ(fixture.child().wait(std::chrono::seconds(20)).value_or(-1), 0);

  // A session past its time: 410, which is an answer.
  url.emplace("QUILLET_PAIRING_URL", expiring.base());
  // The second fixture gets a folder of its own, apart from the first one's files. It has to be a
  // new process, since the first started with the other service's address.
  fs::create_directories(dir_.path() / "later");
  ts::CommandFixtureProcess later(QUILLET_COMMAND_FIXTURE, dir_.path() / "later", {});
  // No deviceName is passed, and the start must succeed all the same.
  const auto short_lived = value(later.command("tv_pair_start", nlohmann::json::object()));
  EXPECT_EQ(value(later.command("tv_pair_poll", {{"sessionId", short_lived.at("sessionId")},
                                                 {"code", short_lived.at("code")}})),
            nlohmann::json::parse(R"({"status":"expired","host":null})"));
}

TEST_F(JoinCommands, APairingServiceWithoutATrustedCertificateIsRefused) {
  const auto certificates = ts::make_test_certificates(dir_.path() / "tls");
  ASSERT_TRUE(certificates.has_value()) << certificates.error();
  PairingService service(dir_.path(), *certificates, 300);
  const RecordingOpener no_bus(dir_.path());
  // Clears any value inherited from the surrounding environment, which might otherwise vouch for
  // the test CA. The service itself is up, so the refusal comes from the certificate check, and
  // the wording of the error is tested to tell it from a failed connection.
  const ts::ScopedEnv ca("SSL_CERT_FILE", std::nullopt);
  const ts::ScopedEnv url("QUILLET_PAIRING_URL", service.base());
  ts::CommandFixtureProcess fixture(QUILLET_COMMAND_FIXTURE, dir_.path(), {});
  const auto started = fixture.command("tv_pair_start", nlohmann::json::object());
  EXPECT_EQ(started.at("ok"), false);
  EXPECT_THAT(started.at("error").get<std::string>(), ::testing::HasSubstr("certificate"));
}

TEST(PhoneQrCode, ImageSideFollowsThe220PixelRule) {
  // Byte-mode texts that need a 29-module (version 3) and a 37-module
  // (version 5) symbol at level M.
  for (const auto& [text, modules, side] : std::vector<std::tuple<std::string, int, int>>{
           {std::string(40, 'a'), 29, 222}, {std::string(70, 'a'), 37, 225}}) {
    const auto symbol = encode_qr(text);
    ASSERT_TRUE(symbol.has_value()) << symbol.error();
    EXPECT_EQ(symbol->size(), modules);
    // The side is the smallest whole number of pixels per module that reaches 220, with a margin
    // of 4 modules at each edge. 29 + 8 = 37 modules: 5 pixels give 185, too small, so 6 give 222.
    // 37 + 8 = 45 modules: 4 pixels give 180, so 5 give 225.
    EXPECT_EQ(svg_width(qr_svg(*symbol, join::kPhoneQrMinimumPixels)), side);
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
