// The file routes and the event stream over real sockets: the test host as
// a subprocess on real folders, curl as the client.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/curl.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/serve_fixture_process.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a host process of its own for each test, with a writable Movies share and a read-only
// Music share on empty folders, and pairs one client with Movies. SetUp leaves the token in
// movies_token_, which bearer() puts into requests, and TearDown checks that the host exits with
// 0.
class FilesOverSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    movies_dir_ = dir_.path() / "movies";
    music_dir_ = dir_.path() / "music";
    fs::create_directories(movies_dir_);
    fs::create_directories(music_dir_);
    FixtureOptions options;
    options.pairing_required = true;
    options.shares = {{"Movies", movies_dir_, "local", false, std::nullopt, std::nullopt},
                      {"Music", music_dir_, "remote", true, std::nullopt, std::nullopt}};
    auto started = ServeFixtureProcess::start(QUILLET_SERVE_FIXTURE, options, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    host_.emplace(std::move(*started));
    // The indexes rely on the host listing its shares in the order of the options: 0 is Movies and
    // 1 is Music.
    movies_ = host_->shares()[0].id;
    music_ = host_->shares()[1].id;
    // Comes last, because pair() calls the running host through host_.
    movies_token_ = pair(movies_);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when there may be no host to
    // stop.
    if (!host_) return;
    const auto stopped = host_->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(*stopped, 0) << host_->log();
  }

  CurlAnswer call(const std::string& path, std::vector<std::string> options = {}) {
    options.push_back(host_->url(path));
    auto answer = curl(options);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(CurlAnswer{});
  }
  CurlAnswer send_json(const std::string& method, const std::string& path, const nlohmann::json& body,
                       std::vector<std::string> options = {}) {
    // -X is needed because curl would otherwise send a request with such a body as POST.
    options.insert(options.end(),
                   {"-X", method, "-H", "content-type: application/json", "--data-binary", body.dump()});
    return call(path, std::move(options));
  }
  std::vector<std::string> bearer() const { return {"-H", "Authorization: Bearer " + movies_token_}; }
  std::vector<std::string> bearer_and_pin() const {
    auto options = bearer();
    options.insert(options.end(), {"-H", "x-master-pin: " + host_->pin()});
    return options;
  }
  std::string shares_path(const std::string& id, const std::string& rest) const {
    return "/api/v1/shares/" + id + rest;
  }

  // A token of a new client "E2E" of `share_id`, paired with the host PIN.
  std::string pair(const std::string& share_id) {
    // The start call opens a pairing and returns its id; confirm sends that id back with the PIN
    // and a client name, and its answer holds the token.
    const auto started = send_json("POST", shares_path(share_id, "/pair/start"), nlohmann::json::object());
    const auto confirmed = send_json("POST", shares_path(share_id, "/pair/confirm"),
                                     {{"pairingId", json_of(started).value("pairingId", "")},
                                      {"pin", host_->pin()},
                                      {"clientName", "E2E"}});
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    return json_of(confirmed).value("token", "");
  }

  // Declared before host_, so it is destroyed after it and the folders outlast the process object
  // that serves them.
  TempDir dir_;
  fs::path movies_dir_;
  fs::path music_dir_;
  std::optional<ServeFixtureProcess> host_;
  std::string movies_;
  std::string music_;
  std::string movies_token_;
};

TEST_F(FilesOverSockets, DownloadsStreamTheWholeFileChunked) {
  // 1,048,583 bytes, seven more than a full mebibyte, so a download that sent only whole blocks
  // would come up short.
  const std::string content = patterned((1 << 20) + 7);
  const std::string name = "Clips/holiday video ü.mp4";
  write_file(movies_dir_ / name, content);
  auto options = bearer();
  // --data-urlencode escapes the space and the ü in the value, and --get moves the result into the
  // query string instead of a body.
  options.insert(options.end(), {"--get", "--data-urlencode", "path=" + name});
  const auto answer = call(shares_path(movies_, "/files/download"), options);
  EXPECT_EQ(answer.exit_code, 0);
  EXPECT_EQ(answer.status, 200);
  // Compared with == inside EXPECT_TRUE, so a failure prints the size and not a megabyte of
  // content.
  EXPECT_TRUE(answer.body == content) << answer.body.size() << " bytes";
  EXPECT_EQ(answer.header("content-type"), "video/mp4");
  EXPECT_EQ(answer.header("content-disposition"), "attachment; filename=\"holiday video ü.mp4\"");
  EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(answer.header("content-length").has_value());

  const auto missing = call(shares_path(movies_, "/files/download?path=nothing.txt"), bearer());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found"})");
}

TEST_F(FilesOverSockets, ListsAndChangesAFolderTree) {
  write_file(movies_dir_ / "b.txt", "bee");
  write_file(movies_dir_ / "A" / "inner.txt", "in");

  // The backslash counts as a separator, so one request makes both levels and the answer uses
  // slashes.
  const auto made = send_json("POST", shares_path(movies_, "/folders"), {{"path", "New\\Deep"}}, bearer());
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.body, R"({"created":"/New/Deep"})");
  const auto renamed = send_json("PATCH", shares_path(movies_, "/files/rename"),
                                 {{"from", "b.txt"}, {"to", "New/Deep/c.txt"}}, bearer());
  EXPECT_EQ(renamed.body, R"({"from":"/b.txt","to":"/New/Deep/c.txt"})");
  EXPECT_EQ(read_file(movies_dir_ / "New" / "Deep" / "c.txt"), "bee");

  const auto listing = json_of(call(shares_path(movies_, "/files"), bearer()));
  ASSERT_EQ(listing.at("items").size(), 2u);
  EXPECT_EQ(listing.at("items")[0].at("name"), "A");
  EXPECT_EQ(listing.at("items")[1].at("name"), "New");
  EXPECT_EQ(listing.at("path"), "/");

  const auto no_pin = send_json("DELETE", shares_path(movies_, "/files"), {{"path", "A"}}, bearer());
  EXPECT_EQ(no_pin.status, 403);
  EXPECT_TRUE(fs::exists(movies_dir_ / "A" / "inner.txt"));
  // The same folder as before, now with the PIN and written with outer slashes, of which the
  // answer drops the last. It is removed along with the file inside.
  const auto deleted =
      send_json("DELETE", shares_path(movies_, "/files"), {{"path", "/A/"}}, bearer_and_pin());
  EXPECT_EQ(deleted.body, R"({"deleted":"/A"})");
  EXPECT_FALSE(fs::exists(movies_dir_ / "A"));

  // The read-only share takes no change.
  const auto refused = send_json("POST", shares_path(music_, "/folders"), {{"path", "x"}},
                                 {"-H", "Authorization: Bearer " + pair(music_)});
  // The request carries a token paired for Music, so the refusal comes from the share being
  // read-only and not from a missing token.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"permission denied for this operation"})");
}

// A device following the share sees the download of another the moment it
// is recorded, as one data line.
TEST_F(FilesOverSockets, TheEventStreamShowsADownloadAsItHappens) {
  write_file(movies_dir_ / "report.pdf", "%PDF");
  // -N turns off curl's output buffering; without it a line could sit in curl while the loop below
  // waits.
  auto stream = ChildProcess::spawn({"curl", "-sS", "-N", "-H", "Authorization: Bearer " + movies_token_,
                                     host_->url(shares_path(movies_, "/events"))});
  ASSERT_TRUE(stream.has_value()) << stream.error();

  // The stream is open once its receiver exists; a download before that
  // would be missed, so download until the event shows up.
  std::optional<std::string> line;
  for (int attempt = 0; attempt < 50 && !line; ++attempt) {
    const auto downloaded = call(shares_path(movies_, "/files/download?path=report.pdf"), bearer());
    ASSERT_EQ(downloaded.body, "%PDF");
    // Waits at most 200 ms, so fifty attempts spend about ten seconds here before giving up. Lines
    // without the data prefix are skipped.
    auto read = stream->read_line(200ms);
    if (read && read->starts_with("data: ")) line = *read;
  }
  ASSERT_TRUE(line.has_value());
  // Skips the six characters of the prefix, its space included.
  const auto event = nlohmann::json::parse(line->substr(6));
  EXPECT_EQ(event.at("kind"), "download");
  EXPECT_EQ(event.at("device"), "E2E");
  EXPECT_EQ(event.at("share"), "Movies");
  EXPECT_EQ(event.at("detail"), "report.pdf");
  // nlohmann::json sorts keys when parsing, so the order in which the host wrote them can only be
  // seen in the raw line.
  EXPECT_TRUE(line->starts_with(R"(data: {"at":")")) << *line;
  EXPECT_EQ(stream->read_line(2s).value_or("<none>"), "");  // the empty line that ends the message

  // The host learns that a client has gone only when it writes to it (at
  // the latest with the next keep-alive): two more events, the first of
  // which the dead connection answers with a reset, end the stream, so the
  // host can stop at once.
  stream->signal(SIGKILL);
  // Once curl has exited its socket is closed, so the events of the downloads below go to a
  // connection with no reader.
  ASSERT_TRUE(stream->wait(5s).has_value());
  for (int i = 0; i < 2; ++i) call(shares_path(movies_, "/files/download?path=report.pdf"), bearer());
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
