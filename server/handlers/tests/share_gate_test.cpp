/*
 * Checks how a request earns access to a share: first the reading of the bearer token from its
 * headers, then the gate that weighs share, exposure, token and access together. Both are
 * table-driven, with one row per rule, and a row's name becomes the test's name. Gate rows run
 * against a fresh host on which two clients are paired, one per share, so a row can present a
 * token that is valid but belongs elsewhere. A last test takes away a token that worked and
 * expects the gate to refuse it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/handlers/share_gate.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::kLocalShare;
using test_support::kRemoteShare;
using test_support::TestHost;

// An absent token means the headers give no usable bearer token; an empty string means the scheme
// was there with nothing after it. The gate answers these two differently, so the rows must keep
// them apart.
struct TokenCase {
  std::string name;
  http::Headers headers;
  std::optional<std::string> token;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class BearerToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(BearerToken, ReadsTheFirstAuthorizationHeader) {
  EXPECT_EQ(bearer_token(GetParam().headers), GetParam().token);
}

// The scheme must be exactly "Bearer" and a space, while the header's name may have any case.
// Spaces and tabs around the token are cut, so "Bearer \t abc \t" gives "abc" and "Bearer" with
// only spaces gives "". A control byte or a byte above ASCII voids the whole value. The first
// authorization header decides alone: a Basic one hides a valid Bearer one after it.
INSTANTIATE_TEST_SUITE_P(
    ShareGate, BearerToken,
    ::testing::Values(TokenCase{"plain", {{"Authorization", "Bearer abc"}}, "abc"},
                      TokenCase{"header_name_any_case", {{"AUTHORIZATION", "Bearer abc"}}, "abc"},
                      TokenCase{"trimmed", {{"authorization", "Bearer \t abc \t"}}, "abc"},
                      TokenCase{"only_spaces_is_empty", {{"authorization", "Bearer    "}}, ""},
                      TokenCase{"lower_case_scheme", {{"authorization", "bearer abc"}}, std::nullopt},
                      TokenCase{"tab_after_scheme", {{"authorization", "Bearer\tabc"}}, std::nullopt},
                      TokenCase{"other_scheme", {{"authorization", "Basic YTpi"}}, std::nullopt},
                      TokenCase{"byte_above_ascii", {{"authorization", "Bearer ab\xC3\xA9"}}, std::nullopt},
                      TokenCase{"control_byte", {{"authorization", "Bearer ab\x01"}}, std::nullopt},
                      TokenCase{"first_header_wins",
                                {{"authorization", "Basic YTpi"}, {"authorization", "Bearer abc"}},
                                std::nullopt},
                      TokenCase{"none", {{"x-other", "Bearer abc"}}, std::nullopt}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

// Which token a gate case presents.
enum class Token { None, Empty, MadeUp, OfRemote, OfLocal };

// Status and message are the expected refusal; with status 0 the message is not looked at and the
// share's id is compared instead.
struct GateCase {
  std::string name;
  bool pairing_required;
  Exposure exposure;
  std::string share_id;
  Token token;
  Access access;
  std::uint16_t status;  // 0: passes
  std::string message;
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

class GateOrder : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateOrder, FirstFailingCheckAnswers) {
  const GateCase& c = GetParam();
  TestHost host({.pairing_required = c.pairing_required});
  // Both clients exist in every row, whichever token it presents, so a refusal of the other
  // share's token cannot come from that token being unknown to the host.
  const std::string remote_token = host.state().create_client(kRemoteShare, "Phone", "2025-03-01T09:15:02Z");
  const std::string local_token = host.state().create_client(kLocalShare, "Tablet", "2025-03-01T09:15:02Z");
  std::optional<std::string> token;
  switch (c.token) {
    case Token::None:
      break;
    case Token::Empty:
      token = "";
      break;
    case Token::MadeUp:
      // A well-formed string that was never handed out: it passes the reading of the header and
      // can only fail at the lookup.
      token = std::string(64, 'a');
      break;
    case Token::OfRemote:
      token = remote_token;
      break;
    case Token::OfLocal:
      token = local_token;
      break;
  }
  const auto result = authorize_share(host.context(c.exposure), token, c.share_id, c.access);
  if (c.status == 0) {
    // The assertion ends the test on a refusal, so the next line never dereferences a result that
    // holds an error.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->id, c.share_id);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ApiError(c.status, c.message));
  }
}

const std::string kRemote(kRemoteShare);  // read-only
const std::string kLocalId(kLocalShare);    // writable

// Rows that break several rules at once pin the order: an unknown or hidden share answers 404
// before the token is looked at, a bad token 401 before the share's mode, and a write to a
// read-only share 403 last. Turning pairing off drops only the token check; the tunnel still hides
// local shares and read-only still holds.
INSTANTIATE_TEST_SUITE_P(
    ShareGate, GateOrder,
    ::testing::Values(
        GateCase{"unknown_share_before_token", true, Exposure::Lan, "nope", Token::None, Access::Write, 404,
                 "share not found"},
        GateCase{"empty_share_id", false, Exposure::Lan, "", Token::None, Access::Read, 404,
                 "share not found"},
        GateCase{"local_through_tunnel_despite_valid_token", true, Exposure::Tunnel, kLocalId, Token::OfLocal,
                 Access::Read, 404, "share not found"},
        GateCase{"local_through_tunnel_pairing_off", false, Exposure::Tunnel, kLocalId, Token::None,
                 Access::Read, 404, "share not found"},
        GateCase{"remote_through_tunnel", true, Exposure::Tunnel, kRemote, Token::OfRemote, Access::Read, 0,
                 ""},
        GateCase{"missing_token_before_read_only", true, Exposure::Lan, kRemote, Token::None, Access::Write,
                 401, "missing bearer token"},
        GateCase{"empty_token", true, Exposure::Lan, kRemote, Token::Empty, Access::Read, 401,
                 "not paired with this share"},
        GateCase{"made_up_token", true, Exposure::Lan, kLocalId, Token::MadeUp, Access::Read, 401,
                 "not paired with this share"},
        GateCase{"token_of_another_share", true, Exposure::Lan, kLocalId, Token::OfRemote, Access::Read, 401,
                 "not paired with this share"},
        GateCase{"write_to_read_only", true, Exposure::Lan, kRemote, Token::OfRemote, Access::Write, 403,
                 "permission denied for this operation"},
        GateCase{"read_of_read_only", true, Exposure::Lan, kRemote, Token::OfRemote, Access::Read, 0, ""},
        GateCase{"write_to_writable", true, Exposure::Lan, kLocalId, Token::OfLocal, Access::Write, 0, ""},
        GateCase{"pairing_off_no_token", false, Exposure::Lan, kLocalId, Token::None, Access::Write, 0, ""},
        GateCase{"pairing_off_made_up_token", false, Exposure::Lan, kRemote, Token::MadeUp, Access::Read, 0,
                 ""},
        GateCase{"pairing_off_still_read_only", false, Exposure::Lan, kRemote, Token::None, Access::Write,
                 403, "permission denied for this operation"}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

TEST(ShareGate, ForgottenTokenNoLongerPasses) {
  TestHost host;
  const std::string token = host.state().create_client(kLocalShare, "Phone", "2025-03-01T09:15:02Z");
  // Shows that the token passes beforehand, so that the refusal below can only be due to the
  // revocation. The share itself still exists, hence 401 and not 404.
  ASSERT_TRUE(authorize_share(host.context(Exposure::Lan), token, kLocalShare, Access::Read));
  host.state().revoke_share(kLocalShare);
  EXPECT_EQ(authorize_share(host.context(Exposure::Lan), token, kLocalShare, Access::Read).error(),
            ApiError(401, "not paired with this share"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
