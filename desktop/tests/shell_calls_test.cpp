// The shell calls through the headless shell: dialogs answered by the
// script, the clipboard, notifications, and their argument errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/headless_shell.hpp"
#include "desktop/shell_calls.hpp"
#include "tests/support/recorded_answers.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using shell::DialogStep;
using Kind = shell::DialogStep::Kind;

// Drives dispatch_shell_call against a headless shell and compares each answer, flattened to one
// string, with the expected text. Every test goes through call(), which takes a responder, runs
// the dispatch on the shell's main thread and then reads the answer by its number. Dialogs use up
// the script given to shell_ in order, so the sequence of calls inside a test matters. The shell
// also records events, which the tests compare to see which calls really reached it.
class ShellCallsTest : public ::testing::Test {
 protected:
  // Calls on the shell's main thread and answers what the call answered.
  std::string call(std::string_view name, std::string args = "{}") {
    // One responder is taken per call and next_ counts along with them, so the number picks this
    // call's own answer: the third call in a test reads answer 2. Taking a responder anywhere else
    // would shift the numbers.
    auto responder = answers_.responder();
    const std::size_t number = next_++;
    std::promise<bool> known;
    shell_.post_to_main([&] {
      auto done = dispatch_shell_call(shell_, name, CommandArgs::json(args), std::move(responder));
      known.set_value(done.has_value());
      if (!done) std::move(done.error()).fail("unknown");
    });
    // The posted lambda refers to locals of this function, so this wait keeps them alive until the
    // dispatch has returned. The bool itself is not read: an unknown name is answered through the
    // responder that comes back in the error.
    known.get_future().wait();
    const auto answer = answers_.answer(number);
    if (!answer) return "no answer";
    return *answer ? "value " + **answer : "error " + answer->error();
  }

  test_support::RecordedAnswers answers_;
  shell::HeadlessShell shell_{{DialogStep{Kind::PickFolder, "/home/me/Photos", false},
                               DialogStep{Kind::PickFolder, std::nullopt, false},
                               DialogStep{Kind::Ask, std::nullopt, true}, DialogStep{Kind::Ask, std::nullopt, false},
                               DialogStep{Kind::Message, std::nullopt, false}}};
  std::size_t next_ = 0;
};

TEST_F(ShellCallsTest, DialogsAnswerFromTheScriptInOrder) {
  EXPECT_EQ(call("dialog.pick_folder", R"({"title":"Choose"})"), R"(value "/home/me/Photos")");
  EXPECT_EQ(call("dialog.pick_folder"), "value null");
  EXPECT_EQ(call("dialog.ask", R"({"title":"Remove?","message":"Sure?","kind":"warning"})"), "value true");
  EXPECT_EQ(call("dialog.ask", R"({"title":"Again?","message":"Sure?"})"), "value false");
  // The script's next step is a message box, not a question.
  EXPECT_EQ(call("dialog.ask", R"({"title":"Third","message":"?"})"),
            "error dialog script: expected message, the page opened ask");
  // The mismatched ask left the message step in place, so this call still finds it; the next one
  // meets a script that is used up.
  EXPECT_EQ(call("dialog.message", R"({"title":"Couldn't start sharing","message":"m","kind":"error"})"),
            "value null");
  EXPECT_EQ(call("dialog.message", R"({"title":"More","message":"m"})"),
            "error dialog script: no answer left for message \"More\"");

  // Dialogs that failed are recorded too: seven calls give seven entries although the script holds
  // five steps, and a missing title leaves nothing after the colon.
  std::vector<std::string> dialogs;
  for (const auto& event : shell_.events()) {
    if (event.kind == "dialog") dialogs.push_back(event.detail);
  }
  EXPECT_THAT(dialogs, ::testing::ElementsAre("pick_folder: Choose", "pick_folder: ", "ask: Remove?", "ask: Again?",
                                              "ask: Third", "message: Couldn't start sharing", "message: More"));
}

TEST_F(ShellCallsTest, ArgumentErrorsOpenNoDialog) {
  EXPECT_EQ(call("dialog.ask", R"({"title":"T"})"),
            "error invalid argument `message` of command `dialog.ask`: command dialog.ask is missing the "
            "required key `message`");
  EXPECT_EQ(call("dialog.message", R"({"title":"T","message":"m","kind":"fatal"})"),
            "error invalid argument `kind` of command `dialog.message`: unknown message kind \"fatal\"");
  EXPECT_TRUE(shell_.events().empty());
  // The script's first step is still there to be used, so neither rejected call consumed it.
  EXPECT_EQ(call("dialog.pick_folder"), R"(value "/home/me/Photos")");
}

TEST_F(ShellCallsTest, ClipboardAndNotifications) {
  EXPECT_EQ(call("clipboard.read_text"), "value null");
  EXPECT_EQ(call("clipboard.write_text", R"({"text":"http://10.0.0.2:7391"})"), "value null");
  EXPECT_EQ(call("clipboard.read_text"), R"(value "http://10.0.0.2:7391")");
  EXPECT_EQ(call("notification.permission"), R"(value "granted")");
  EXPECT_EQ(call("notification.request_permission"), R"(value "granted")");
  EXPECT_EQ(call("notification.send", R"({"title":"Network lost","body":"You went offline."})"), "value null");
  EXPECT_EQ(call("notification.send", R"({"title":"No body"})"),
            "error invalid argument `body` of command `notification.send`: command notification.send is "
            "missing the required key `body`");
  EXPECT_EQ(call("dialog.open"), "error unknown");

  // Kinds are not filtered here, so the list also shows that reads, permission calls and the
  // rejected send record nothing.
  std::vector<std::string> recorded;
  for (const auto& event : shell_.events()) recorded.push_back(event.kind + ": " + event.detail);
  EXPECT_THAT(recorded, ::testing::ElementsAre("clipboard: http://10.0.0.2:7391",
                                               "notification: Network lost\nYou went offline."));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
