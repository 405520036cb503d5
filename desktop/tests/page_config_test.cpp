// What the page gets besides its commands: the policy with the usage
// origin put in or taken out, the config object, and the bridge's envelopes.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "desktop/dispatcher.hpp"
#include "desktop/page_bridge_calls.hpp"
#include "desktop/page_config.hpp"
#include "desktop/shell/headless_shell.hpp"
#include "tests/support/desktop_host.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

// Path and query are dropped, while an explicit port and the brackets of an IPv6 address stay.
// Text that is not an http or https URL gives no origin at all, not an empty one.
TEST(HttpOrigin, KeepsSchemeHostAndPortOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://usage.example.invalid/v1/report?x=1", "https://usage.example.invalid"},
      {"http://127.0.0.1:8125/usage", "http://127.0.0.1:8125"},
      {"https://[::1]:9/", "https://[::1]:9"},
      {"ftp://usage.example.invalid/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http_origin(c.url), c.origin) << c.url;
}

TEST(ContentSecurityPolicy, PutsTheUsageOriginInOrTakesThePlaceholderOut) {
  // The policy ends in a line break, as text read from a file does, and the expected results have
  // none. When the placeholder goes, the blank before it goes too: 'self' {usage-origin}; becomes
  // 'self'; with no gap.
  const std::string policy = "default-src 'self'; connect-src 'self' {usage-origin}; img-src 'self'\n";
  EXPECT_EQ(content_security_policy(policy, "https://usage.example.invalid/report"),
            "default-src 'self'; connect-src 'self' https://usage.example.invalid; img-src 'self'");
  EXPECT_EQ(content_security_policy(policy, ""), "default-src 'self'; connect-src 'self'; img-src 'self'");
  // An address that is not http(s) cannot widen the policy.
  EXPECT_EQ(content_security_policy(policy, "'unsafe-eval' x"),
            "default-src 'self'; connect-src 'self'; img-src 'self'");
}

TEST(PageConfig, IsAJsonObjectWithEscapedValues) {
  EXPECT_EQ(page_config_json({"", "https://zephlet.invalid/"}),
            R"({"usageUrl":"","productUrl":"https://zephlet.invalid/"})");
  // The value holds one bare quote, which has to come out as a backslash and a quote, or it would
  // end the JSON string early.
  EXPECT_EQ(page_config_json({"https://u.invalid/\"x", ""}), R"({"usageUrl":"https://u.invalid/\"x","productUrl":""})");
}

// Runs bridge calls on the shell's main thread, as the page's would be. The destructor drains the
// shell while the members are still alive, because work posted there uses the dispatcher and the
// host.
class BridgeCallTest : public ::testing::Test {
 protected:
  // A call may be answered before it has returned on the main thread.
  ~BridgeCallTest() override { shell_.drain(); }

  // Posts the call to the main thread and blocks the test's own thread until the envelope arrives.
  // After ten seconds without one it returns a text that equals no envelope, so the comparison
  // fails instead of hanging.
  std::string call(const std::string& request) {
    std::promise<std::string> answered;
    shell_.post_to_main([&] {
      // A promise takes one value only, so a second answer to the same call would throw here and
      // not pass unnoticed.
      run_bridge_call(request, dispatcher_, shell_, [&](std::string envelope) { answered.set_value(envelope); });
    });
    auto future = answered.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no answer>";
    return future.get();
  }

  test_support::DesktopHost host_;
  shell::HeadlessShell shell_;
  CommandDispatcher dispatcher_{shell_, host_.manager()};
};

TEST_F(BridgeCallTest, AnswersEveryCallWithOneEnvelope) {
  EXPECT_EQ(call(R"({"kind":"shell","name":"notification.permission","args":{}})"),
            R"({"ok":true,"value":"granted"})");
  EXPECT_EQ(call(R"({"kind":"shell","name":"clipboard.write_text","args":{"text":"hi"}})"),
            R"({"ok":true,"value":null})");
  const std::string status = call(R"({"kind":"command","name":"host_status"})");
  // Only the start is compared, since the rest of the status depends on the host.
  EXPECT_TRUE(status.starts_with(R"({"ok":true,"value":{)")) << status;

  EXPECT_EQ(call(R"({"kind":"command","name":"no_such_command","args":{}})"),
            R"({"ok":false,"error":")" + unknown_command_error("no_such_command") + "\"}");
  // There is no args key here, nor in the host_status call above, so leaving it out does not make
  // a call unreadable; the name is what gets refused.
  EXPECT_EQ(call(R"({"kind":"shell","name":"window.close"})"),
            R"({"ok":false,"error":"unknown shell call `window.close`"})");
  // Empty text, JSON that is not an object, a call without a name and an unknown kind all get the
  // same envelope, so the page has an answer even when nothing could be run.
  for (const std::string unreadable : {"", "[]", R"({"kind":"command"})", R"({"kind":"other","name":"x"})"}) {
    EXPECT_EQ(call(unreadable), R"({"ok":false,"error":"unreadable bridge call"})") << unreadable;
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
