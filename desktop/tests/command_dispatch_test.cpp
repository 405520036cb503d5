// dispatch_command with a recording answer channel: exact names, the
// argument rules in row order, a body that never runs after an argument
// error, async commands that leave the main thread free, and open_url.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/new_share.hpp"
#include "desktop/shell/headless_shell.hpp"
#include "desktop/texts.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recorded_answers.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using shell::Answer;

// Drives a CommandDispatcher on the headless shell's main thread and compares each answer as a
// line of text. Small handlers are added to the real command table, so a test can see how
// arguments were bound, which pool ran a body and whether it ran at all. call() takes a responder,
// dispatches, and returns the number under which answers_ keeps the answer. The slow handlers
// share one global gate, which the test fixture shuts before each test and opens after it.
std::string shown(const std::optional<Answer>& answer) {
  if (!answer) return "no answer";
  // The first `*` opens the optional (an answer came), the second the expected (it was a value).
  // The value is JSON text, so a string keeps its quotes: `value "a remote"`.
  return *answer ? "value " + **answer : "error " + answer->error();
}

// Bodies of test rows shaped like the table's own: each answers the
// arguments it got, so that a test sees what the row read.
std::expected<std::string, std::string> scope_like(CommandContext&, std::string id, bool remote) {
  return id + (remote ? " remote" : " local");
}
std::expected<std::string, std::string> qr_like(CommandContext&, std::string url, std::string pin,
                                                std::optional<std::string> share_id,
                                                std::optional<std::string> share_name,
                                                std::optional<std::string> host_name) {
  // A dash stands for an absent argument; a missing key and an explicit null both arrive here as
  // nullopt.
  auto or_absent = [](const std::optional<std::string>& text) { return text.value_or("-"); };
  return url + " " + pin + " " + or_absent(share_id) + " " + or_absent(share_name) + " " + or_absent(host_name);
}
std::expected<std::string, std::string> media_like(CommandContext&, std::string base, std::string share,
                                                   std::optional<std::string> token) {
  return base + " " + share + " " + token.value_or("-");
}
std::expected<std::string, std::string> download_like(CommandContext&, std::string, std::string,
                                                      std::string token, std::string, std::string) {
  // The brackets make an empty token visible: `token []` means the key was there with an empty
  // value, which the row accepts, unlike a missing key.
  return "token [" + token + "]";
}
std::expected<std::string, std::string> add_like(CommandContext&, NewShare share) { return share.path; }
// Writes config.db: it must not exist after an argument error.
std::expected<void, std::string> saving(CommandContext&, std::string name, bool) {
  auto path = core::config_db_path();
  if (!path) return std::unexpected(path.error().message());
  core::Config config = core::default_config();
  config.host_name = name;
  // Having no value to give, a successful save is answered as `null`.
  if (auto saved = core::save_config(config, *path); !saved) return std::unexpected(saved.error().message());
  return {};
}

// A slow async command: it ends when the test lets it.
struct SlowGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::size_t waiting = 0;  // bodies inside, waiting for the gate
  // The gate stays open after this, so bodies that arrive later pass straight through until
  // close() is called.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  std::size_t inside() {
    std::lock_guard lock(mutex);
    return waiting;
  }
} slow_gate;
std::expected<bool, std::string> slow(CommandContext&) {
  std::unique_lock lock(slow_gate.mutex);
  ++slow_gate.waiting;
  // Waiting gives up the mutex, so further bodies can enter and be counted while this one sleeps.
  // The predicate also covers a release() that came before the body got here.
  slow_gate.changed.wait(lock, [] { return slow_gate.open; });
  --slow_gate.waiting;
  return true;
}

std::vector<CommandRow> rows_with_test_rows() {
  using enum CommandKind;
  // Test rows go into a local copy beside the real ones, so `host_status` and `open_url` run
  // through the same dispatcher.
  std::vector<CommandRow> rows = command_table();
  // Keys are matched by position to the handler's parameters after the context: `id` fills the
  // string, `remote` the bool. Reordering one list without the other changes what a body reads.
  rows.push_back(command("test_scope", Async, {"id", "remote"}, scope_like));
  rows.push_back(command("test_qr", Sync, {"url", "pin", "shareId", "shareName", "hostName"}, qr_like));
  rows.push_back(command("test_media", Async, {"base", "share", "token"}, media_like));
  rows.push_back(command("test_download", Async, {"base", "share", "token", "path", "filename"}, download_like));
  rows.push_back(command("test_add", Async, {"share"}, add_like));
  rows.push_back(command("test_save", Async, {"name", "remote"}, saving));
  // The same body is registered under two kinds, so a difference between `test_slow` and
  // `test_waiting` comes from where they run.
  rows.push_back(command("test_slow", Async, {}, slow));
  rows.push_back(command("test_waiting", Blocking, {}, slow));
  return rows;
}

class DispatchTest : public ::testing::Test {
 protected:
  // The gate is global and the previous test's TearDown left it open; without this a slow body
  // would finish at once.
  void SetUp() override { slow_gate.close(); }
  // A failed case must not leave the command pool waiting on the slow body.
  void TearDown() override { slow_gate.release(); }

  // Dispatches on the headless shell's main thread, as the shell would, and
  // waits for the dispatch (not the answer) to end. An unknown name is
  // failed with the shell's own text.
  std::size_t call(std::string_view name, CommandArgs args = CommandArgs()) {
    // Taken on the test's thread before dispatching, so that responders and next_ advance in step.
    auto responder = answers_.responder();
    const std::size_t number = next_++;
    std::promise<void> dispatched;
    // Capturing locals by reference works because call() does not return until the promise is set
    // at the end of this task.
    shell_.post_to_main([&] {
      // For an unknown name the error carries the responder back, still unanswered, so the caller
      // can fail it.
      if (auto done = dispatcher_.dispatch_command(name, std::move(args), std::move(responder)); !done) {
        std::move(done.error()).fail(unknown_command_error(name));
      }
      dispatched.set_value();
    });
    dispatched.get_future().wait();
    return number;
  }
  std::string answer_of(std::string_view name, std::string_view args) {
    return shown(answers_.answer(call(name, CommandArgs::json(std::string(args)))));
  }

  test_support::RecordedAnswers answers_;  // outlives every responder
  test_support::DesktopHost host_;
  shell::HeadlessShell shell_;
  std::vector<CommandRow> rows_ = rows_with_test_rows();
  // Built from the shell, the manager and the rows, so it must be declared after them; it is then
  // also destroyed before them.
  CommandDispatcher dispatcher_{shell_, host_.manager(), rows_};
  // Matches the numbering in answers_ only while call() is the one place in a test that takes
  // responders.
  std::size_t next_ = 0;
};

TEST_F(DispatchTest, NamesAreComparedExactly) {
  EXPECT_THAT(shown(answers_.answer(call("host_status"))), ::testing::StartsWith("value {\"running\":false"));
  for (std::string_view name : {"Host_status", " host_status", "host_status ", "HOST_STATUS", ""}) {
    EXPECT_EQ(shown(answers_.answer(call(name))), "error " + unknown_command_error(name)) << name;
  }
}

TEST_F(DispatchTest, ArgumentsAreReadInRowOrderByTheirRules) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string answer;
  };
  // Columns count from 1 to the last character of the offending value. In
  // `{"id":"a","remote":"true"}` the string "true" fills columns 20 to 25, hence column 25. The
  // array given for `share` shows that a struct may also be read from its fields in order.
  const std::vector<Case> cases = {
      {"test_scope", R"({"id":"a","remote":true})", R"(value "a remote")"},
      {"test_scope", R"({"id":"a"})",
       "error invalid argument `remote` of command `test_scope`: command test_scope is missing the required "
       "key `remote`"},
      {"test_scope", R"({"id":"a","remote":"true"})",
       "error invalid argument `remote` of command `test_scope`: invalid type: string \"true\", expected a "
       "boolean at line 1 column 25"},
      // Both fail; `id` comes first in the row.
      {"test_scope", R"({"remote":"true"})",
       "error invalid argument `id` of command `test_scope`: command test_scope is missing the required key "
       "`id`"},
      {"test_qr", R"({"url":"u","pin":"123456"})", R"(value "u 123456 - - -")"},
      {"test_qr", R"({"url":"u","pin":"1","shareId":null,"hostName":"H"})",
       R"(value "u 1 - - H")"},
      {"test_media", R"({"base":"b","share":"s"})", R"(value "b s -")"},
      {"test_download", R"({"base":"b","share":"s","token":"","path":"p","filename":"f"})",
       R"(value "token []")"},
      {"test_download", R"({"base":"b","share":"s","path":"p","filename":"f"})",
       "error invalid argument `token` of command `test_download`: command test_download is missing the "
       "required key `token`"},
      {"test_add", R"({"share":"/srv"})",
       "error invalid argument `share` of command `test_add`: invalid type: string \"/srv\", expected struct "
       "NewShare at line 1 column 15"},
      {"test_add", R"({"share":["/srv",null,null,true]})", R"(value "/srv")"},
      {"open_url", R"([])",
       "error invalid argument `url` of command `open_url`: command open_url is missing the required key `url`"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_of(c.command, c.args), c.answer) << c.command << " " << c.args;
}

TEST_F(DispatchTest, ABodyNeverRunsAfterAnArgumentError) {
  EXPECT_THAT(answer_of("test_save", R"({"name":"Den","remote":"yes"})"),
              ::testing::StartsWith("error invalid argument `remote`"));
  // The bytes spell arguments that would be valid as JSON, so the refusal is due to their being
  // raw.
  EXPECT_THAT(shown(answers_.answer(call("test_save", CommandArgs::raw("{\"name\":\"Den\",\"remote\":true}")))),
              ::testing::HasSubstr("raw bytes"));
  // Checked after both answers are in, when a body that had wrongly run would have left the file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(host_.home().config_db()));
  // The counter-check: with good arguments the same row does write the file, so its absence above
  // means something.
  EXPECT_EQ(answer_of("test_save", R"({"name":"Den","remote":true})"), "value null");
  EXPECT_EQ(host_.saved().host_name, "Den");
}

TEST_F(DispatchTest, AnAsyncCommandLeavesTheMainThreadFree) {
  // Returns although the body is held at the gate, because call() waits for the dispatch alone.
  const std::size_t slow_call = call("test_slow");
  const std::size_t status_call = call("host_status");
  // host_status is sync: its answer is there once its dispatch returned.
  EXPECT_EQ(answers_.answers_of(status_call), 1u);
  // Does not depend on timing: the gate is still shut, so this body cannot have finished.
  EXPECT_EQ(answers_.answers_of(slow_call), 0u);
  slow_gate.release();
  EXPECT_EQ(shown(answers_.answer(slow_call)), "value true");
  // The call dispatched second is answered first.
  EXPECT_EQ(answers_.order(), (std::vector<std::size_t>{status_call, slow_call}));
  EXPECT_EQ(answers_.answers_of(slow_call), 1u);
}

// Commands that wait on other machines (a host that never answers) run on
// the blocking pool: up to its limit at once, more than the command pool
// has threads, and the command pool stays free for the others.
TEST_F(DispatchTest, WaitingCommandsNeverHoldTheCommandPool) {
  // Without this margin, reaching the limit below would not show that the bodies run outside the
  // command pool.
  static_assert(kBlockingCommandLimit > kCommandThreads);
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < kBlockingCommandLimit + 2; ++i) waiting.push_back(call("test_waiting"));
  // Bodies start on other threads after their dispatch has returned, so the count has to be
  // polled.
  EXPECT_TRUE(test_support::eventually([] { return slow_gate.inside() == kBlockingCommandLimit; }))
      << slow_gate.inside() << " bodies run at once";
  // Answered while the gate is still shut, so an async command gets a thread despite all the
  // waiting ones.
  EXPECT_EQ(answer_of("test_scope", R"({"id":"s","remote":true})"), "value \"s remote\"");
  EXPECT_EQ(slow_gate.inside(), kBlockingCommandLimit) << "the two beyond the limit wait their turn";
  for (const std::size_t number : waiting) EXPECT_EQ(answers_.answers_of(number), 0u);
  slow_gate.release();
  // The two queued calls find the gate already open when their turn comes, so one release is
  // enough for the whole list.
  for (const std::size_t number : waiting) {
    EXPECT_EQ(shown(answers_.answer(number)), "value true");
    EXPECT_EQ(answers_.answers_of(number), 1u);
  }
}

TEST_F(DispatchTest, StartAndStopAnswerTheHostStatus) {
  host_.save(host_.settings({host_.share("Docs")}));
  // The first value() opens the optional, the second the expected; a missing or failed answer
  // throws and fails the test.
  const auto started = nlohmann::json::parse(answers_.answer(call("start_host")).value().value());
  EXPECT_EQ(started.at("running"), true);
  EXPECT_TRUE(host_.serving());
  const auto stopped = nlohmann::json::parse(answers_.answer(call("stop_host")).value().value());
  EXPECT_EQ(stopped.at("running"), false);
  EXPECT_EQ(stopped.at("hostName"), "");
  // Thirty characters reach just into the `hostName` key: 6 for `value `, 16 for
  // `{"running":true,` and 8 for `"hostNam`.
  EXPECT_EQ(answer_of("start_host", "{}").substr(0, 30), R"(value {"running":true,"hostNam)");
  EXPECT_EQ(nlohmann::json::parse(answers_.answer(call("reconnect_remote")).value().value()).at("running"),
            true);
}

TEST_F(DispatchTest, OpenUrlOpensOnlyWebAddresses) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://example.test/a?b=c", true}, {"http://example.test", true}, {"http://", true},
      {"HTTP://example.test", false},       {"Https://example.test", false}, {" http://example.test", false},
      {"", false},                          {"ftp://example.test", false},   {"/relative/path", false},
      {"file:///etc/passwd", false},        {"javascript:alert(1)", false},  {"httpx://example.test", false},
  };
  for (const Case& c : cases) {
    const std::string answer = answer_of("open_url", nlohmann::json{{"url", c.url}}.dump());
    EXPECT_EQ(answer, c.opened ? "value null" : "error " + std::string(kOnlyHttpUrls)) << c.url;
  }
  std::vector<std::string> opened;
  // Shows that refused addresses did not reach the shell, and that accepted ones arrived unchanged
  // and in order.
  for (const auto& event : shell_.events()) {
    if (event.kind == "open_uri") opened.push_back(event.detail);
  }
  EXPECT_THAT(opened, ::testing::ElementsAre("https://example.test/a?b=c", "http://example.test", "http://"));

  // An address that passes the scheme rule can still fail to open; the shell's own text then
  // becomes the answer.
  shell_.fail_open_uri("no application for https");
  EXPECT_EQ(answer_of("open_url", R"({"url":"https://example.test"})"), "error no application for https");
}

TEST(ResponderTest, AnswersExactlyOnce) {
  test_support::RecordedAnswers answers;
  {
    // Goes out of scope unused, and its destruction has to send the kNoAnswer error so that a
    // caller is not left waiting.
    auto dropped = answers.responder();
    auto moved = answers.responder();
    // The moved-from responder is destroyed in the same scope and must stay silent, or call 1
    // would count two answers.
    shell::Responder taken(std::move(moved));
    std::move(taken).ok("1");
  }
  EXPECT_EQ(shown(answers.answer(0)), "error " + std::string(kNoAnswer));
  EXPECT_EQ(shown(answers.answer(1)), "value 1");
  EXPECT_EQ(answers.answers_of(0), 1u);
  EXPECT_EQ(answers.answers_of(1), 1u);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
