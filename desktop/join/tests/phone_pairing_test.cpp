/*
 * Drives the phone pairing client against a fake HTTP service, covering the link, the choice of
 * service base, the start of a session and its polls. A test that needs an answer gives a FakeHost
 * one canned reply, points QUILLET_PAIRING_URL at it, makes the call and then looks at the result
 * and at the requests the host recorded. The variable belongs to the whole process, so it is held
 * by a scoped object that has to live until the call returns.
 */
#include "desktop/join/phone_pairing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/fake_host.hpp"
#include "tests/support/scoped_env.hpp"

namespace quillet::desktop::join {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::FakeHost;

// QUILLET_PAIRING_URL set to `value` (unset for none) while it lives.
struct PairingUrl : test_support::ScopedEnv {
  explicit PairingUrl(const std::optional<std::string>& value) : ScopedEnv("QUILLET_PAIRING_URL", value) {}
};

// Records the link it is asked to draw.
struct LinkRecorder {
  std::string link;
  // The returned function keeps a pointer to this recorder, so the recorder must outlive it.
  // `link` stays empty until the first drawing, which is how StartFailures can tell that nothing
  // was drawn.
  QrRenderer renderer() {
    return [this](std::string_view text) -> std::expected<std::string, std::string> {
      link = std::string(text);
      return "<svg/>";
    };
  }
};

TEST(PhonePairing, Link) {
  // Each value is percent-encoded by itself: the "&" in the code 12&34 becomes %26, so it cannot
  // start another parameter, and a space becomes %20.
  const std::string start = "quillet://tvpair?session=s%201&code=12%2634&api=https%3A%2F%2Frelay.example";
  // A missing name, an empty one and one of white space only (a no-break space counts) all leave
  // out the name parameter. Other names lose their outer spaces, keep inner ones as %20, and are
  // encoded byte by byte in UTF-8, so ë gives %C3%AB.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, start},
      {"", start},
      {" \t\u00a0", start},
      {"  Living Room TV ", start + "&name=Living%20Room%20TV"},
      {"Zoë", start + "&name=Zo%C3%AB"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(pairing_link("s 1", "12&34", "https://relay.example", name), expected) << name.value_or("(none)");
  }
}

TEST(PhonePairing, ServiceBase) {
  {
    const PairingUrl unset(std::nullopt);
    EXPECT_EQ(pairing_service_base(), "https://relay.quillet.invalid");
    // A relay set through its own variable does not move the pairing service.
    const test_support::ScopedEnv relay("QUILLET_RELAY_URL", "wss://elsewhere.example/x");
    EXPECT_EQ(pairing_service_base(), "https://relay.quillet.invalid");
  }
  // Every trailing slash goes, not just one, while the path before them stays.
  const PairingUrl set(std::string("http://127.0.0.1:9/pairing//"));
  EXPECT_EQ(pairing_service_base(), "http://127.0.0.1:9/pairing");
}

TEST(PhonePairing, StartSendsABarePostAndDrawsTheLink) {
  FakeHost service({"answer", "200", R"({"sessionId":"sess-1","code":"482913","extra":1})"});
  // The extra slash must show up neither in the request target nor as a closing %2F in the link.
  const PairingUrl url(service.base() + "/");
  LinkRecorder recorder;
  const auto started = start_phone_pairing(std::string(" Den "), recorder.renderer());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->sessionId, "sess-1");
  EXPECT_EQ(started->code, "482913");
  EXPECT_EQ(started->qrSvg, "<svg/>");
  // The port differs from run to run, so it is cut from the host's base, after the last colon.
  const std::string encoded_base = "http%3A%2F%2F127.0.0.1%3A" + service.base().substr(service.base().rfind(':') + 1);
  EXPECT_EQ(recorder.link, "quillet://tvpair?session=sess-1&code=482913&api=" + encoded_base + "&name=Den");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/api/tv/pair");
  // The POST is bare: no body, and so no content type either.
  EXPECT_EQ(requests[0]["body"], "");
  EXPECT_FALSE(requests[0]["headers"].contains("content-type")) << requests[0].dump();
}

TEST(PhonePairing, StartFailures) {
  LinkRecorder recorder;
  {
    // The answer lacks `code`, so decoding fails before the renderer is asked for anything.
    FakeHost service({"answer", "200", R"({"sessionId":"sess-1"})"});
    const PairingUrl url(service.base());
    EXPECT_EQ(start_phone_pairing(std::nullopt, recorder.renderer()).error(), "error decoding response body");
    EXPECT_TRUE(recorder.link.empty());
  }
  {
    // The body "{}" would not decode either; the expected text shows that the status is judged
    // first.
    FakeHost service({"answer", "500", "{}"});
    const PairingUrl url(service.base());
    EXPECT_EQ(start_phone_pairing(std::nullopt, recorder.renderer()).error(),
              "pairing service error (500 Internal Server Error)");
  }
  {
    FakeHost service({"answer", "200", R"({"sessionId":"s","code":"c"})"});
    const PairingUrl url(service.base());
    // The renderer's own error text comes back unchanged, even though the service has already
    // answered with a usable session.
    const QrRenderer too_long = [](std::string_view) -> std::expected<std::string, std::string> {
      return std::unexpected(std::string("data too long"));
    };
    EXPECT_EQ(start_phone_pairing(std::nullopt, too_long).error(), "data too long");
  }
  {
    // A service that redirects is answered by its status, never followed.
    FakeHost elsewhere({"answer", "200", R"({"sessionId":"s","code":"c"})"});
    // A 307 asks the client to repeat the same method elsewhere, where a valid answer waits.
    // Following it would make the start succeed, so both the error and the empty request list
    // matter.
    FakeHost service({"redirect", "307", elsewhere.base() + "/api/tv/pair"});
    const PairingUrl url(service.base());
    EXPECT_EQ(start_phone_pairing(std::nullopt, recorder.renderer()).error(),
              "pairing service error (307 Temporary Redirect)");
    EXPECT_EQ(poll_phone_pairing("s", "c").error(), "pairing service error (307 Temporary Redirect)");
    EXPECT_TRUE(elsewhere.requests().empty());
  }
  const PairingUrl nowhere(std::string("ftp://127.0.0.1:1"));
  EXPECT_FALSE(start_phone_pairing(std::nullopt, recorder.renderer()).has_value());
}

TEST(PhonePairing, Polls) {
  {
    // A 410 is a result, not an error: it reads as "expired" without the body being decoded. The
    // query writes a space as "+", unlike the %20 in the link.
    FakeHost service({"answer", "410", "not even json"});
    const PairingUrl url(service.base());
    EXPECT_EQ(poll_phone_pairing("s 1", "c&d").value(), (PairPollResp{"expired", std::nullopt}));
    EXPECT_EQ(service.requests().at(0)["target"], "/api/tv/pair?sessionId=s+1&code=c%26d");
  }
  {
    FakeHost service({"answer", "404", "{}"});
    const PairingUrl url(service.base());
    EXPECT_EQ(poll_phone_pairing("s", "c").error(), "pairing service error (404 Not Found)");
  }
  {
    // Members the phone leaves out take their defaults: no localBase, and the scope "local" for
    // the share.
    FakeHost service({"answer", "200", R"({"status":"claimed","host":{"name":"Phone","relayBase":"https://r/h/p",)"
                                       R"("token":"t","shares":[{"id":"a","name":"Camera"}]}})"});
    const PairingUrl url(service.base());
    const auto claimed = poll_phone_pairing("s", "c");
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    EXPECT_EQ(claimed->status, "claimed");
    ASSERT_TRUE(claimed->host.has_value());
    EXPECT_EQ(claimed->host->relayBase, "https://r/h/p");
    EXPECT_EQ(claimed->host->localBase, std::nullopt);
    EXPECT_EQ(claimed->host->shares, (std::vector<JoinShare>{{"a", "Camera", "local", std::nullopt}}));
  }
  {
    FakeHost service({"answer", "200", R"({"status":"pending"})"});
    const PairingUrl url(service.base());
    EXPECT_EQ(poll_phone_pairing("s", "c").value(), (PairPollResp{"pending", std::nullopt}));
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop::join
