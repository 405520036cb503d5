// tests/tools/command_fixture as the later tests use it: a subprocess fed one
// JSON line per call, answering one line per call, against real settings in
// its environment's configuration folder and a real running host.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/file_descriptor.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// The fixture with its stdin on a named pipe that the test writes line by line.
class FixtureProcess {
 public:
  FixtureProcess(const std::filesystem::path& dir, const std::vector<std::string>& options) {
    const auto input = dir / "input";
    ::mkfifo(input.c_str(), 0600);
    // Opened for reading and writing first, so that the child's open for
    // reading does not wait for a writer; closing it is the end of input.
    input_ = core::FileDescriptor(::open(input.c_str(), O_RDWR | O_CLOEXEC));
    std::vector<std::string> argv{QUILLET_COMMAND_FIXTURE};
    argv.insert(argv.end(), options.begin(), options.end());
    auto child = test_support::ChildProcess::spawn(argv, dir / "fixture.log", input);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
  }

  // Sends one line and answers the next line of output as JSON.
  nlohmann::json call(const std::string& line) {
    const std::string sent = line + "\n";
    EXPECT_EQ(::write(input_.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    auto answer = child_->read_line(30s);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return nlohmann::json::parse(answer.value_or("null"), nullptr, false);
  }
  void close_input() { input_.reset(); }
  test_support::ChildProcess& child() { return *child_; }

 private:
  std::optional<test_support::ChildProcess> child_;
  core::FileDescriptor input_;
};

class CommandFixtureTest : public ::testing::Test {
 protected:
  test_support::DesktopHost host_;  // settings, folders and the port; its own manager stays stopped
  test_support::TempDir dir_;
};

TEST_F(CommandFixtureTest, AnswersHostStatusStartAndStopAgainstRealSettings) {
  host_.save(host_.settings({host_.share("Docs")}));
  const auto record = dir_.path() / "record";
  FixtureProcess fixture(dir_.path(), {"--dialogs", R"([{"kind":"ask","yes":true}])", "--record", record});

  const auto stopped = fixture.call(R"({"id":1,"cmd":"host_status"})");
  EXPECT_EQ(stopped.at("id"), 1);
  EXPECT_EQ(stopped.at("ok"), true);
  EXPECT_EQ(stopped.at("value").at("running"), false);
  EXPECT_EQ(stopped.at("value").at("hostName"), "Test Host");
  EXPECT_EQ(stopped.at("value").at("shares")[0].at("name"), "Docs");

  const auto started = fixture.call(R"({"id":2,"cmd":"start_host","args":{}})");
  EXPECT_EQ(started.at("id"), 2);
  EXPECT_EQ(started.at("value").at("running"), true);
  EXPECT_THAT(started.at("value").at("pin").get<std::string>(), MatchesRegex("[0-9]{6}"));
  EXPECT_TRUE(host_.serving());
  EXPECT_EQ(fixture.call(R"({"id":3,"cmd":"host_status"})").at("value").at("running"), true);

  const auto stop = fixture.call(R"({"id":"four","cmd":"stop_host"})");
  EXPECT_EQ(stop.at("id"), "four");
  EXPECT_EQ(stop.at("value").at("running"), false);
  EXPECT_EQ(stop.at("value").at("hostName"), "");
  EXPECT_TRUE(host_.refusing());

  EXPECT_EQ(fixture.call(R"({"id":5,"cmd":"open_url","args":{"url":"https://example.test/"}})").dump(),
            R"({"id":5,"ok":true,"value":null})");
  EXPECT_EQ(fixture.call(R"({"id":6,"shell":"dialog.ask","args":{"title":"Remove?","message":"Sure?"}})").dump(),
            R"({"id":6,"ok":true,"value":true})");
  EXPECT_EQ(fixture.call(R"({"id":7,"cmd":"Host_status"})").dump(),
            R"({"error":"unknown command `Host_status`","id":7,"ok":false})");
  const auto unreadable = fixture.call("not json");
  EXPECT_EQ(unreadable.at("id"), nullptr);
  EXPECT_EQ(unreadable.at("ok"), false);

  fixture.close_input();
  EXPECT_EQ(fixture.child().wait(15s), 0);
  EXPECT_EQ(test_support::read_file(record),
            "{\"kind\":\"open_uri\",\"detail\":\"https://example.test/\"}\n"
            "{\"kind\":\"dialog\",\"detail\":\"ask: Remove?\"}\n");
}

TEST_F(CommandFixtureTest, SigtermEndsAHostingFixtureWithZero) {
  host_.save(host_.settings({host_.share("Docs")}));
  FixtureProcess fixture(dir_.path(), {});
  EXPECT_EQ(fixture.call(R"({"id":1,"cmd":"start_host"})").at("value").at("running"), true);
  ASSERT_TRUE(host_.serving());
  fixture.child().signal(SIGTERM);
  EXPECT_EQ(fixture.child().wait(15s), 0);
  EXPECT_TRUE(host_.refusing());
}

}  // namespace
}  // namespace quillet::desktop
