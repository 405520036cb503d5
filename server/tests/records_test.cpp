/*
 * Checks the fixed text forms of the server's records: the stored words for permissions and
 * pending statuses, and the JSON that to_json builds. The permission and JSON tests walk tables of
 * cases and stream a label into each expectation, so a failure names its row. No state is shared
 * between the tests.
 */
#include <gtest/gtest.h>

#include "server/records.hpp"

namespace quillet::server {
namespace {
namespace QUILLET_SOURCE_ID {

TEST(PermissionText, StoredTextsMapBothWays) {
  struct Case {
    std::string_view stored;
    Permission loaded;
  };
  const Case cases[] = {
      {"full", Permission::Full},
      {"upload_only", Permission::UploadOnly},
      {"read_only", Permission::ReadOnly},
      // Anything else reads as the narrowest permission.
      {"FULL", Permission::ReadOnly},
      {"", Permission::ReadOnly},
      {"admin", Permission::ReadOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_from_text(c.stored), c.loaded) << c.stored;
  }
  // The way back starts from the enum, so a value whose text reads as another permission fails
  // here.
  for (Permission p : {Permission::ReadOnly, Permission::UploadOnly, Permission::Full}) {
    EXPECT_EQ(permission_from_text(permission_text(p)), p);
  }
  // Fixes the spelling that gets written; the round trip alone does not show it.
  EXPECT_EQ(permission_text(Permission::UploadOnly), "upload_only");
}

TEST(PendingStatusText, Texts) {
  EXPECT_EQ(pending_status_text(PendingStatus::Pending), "pending");
  EXPECT_EQ(pending_status_text(PendingStatus::Approved), "approved");
  EXPECT_EQ(pending_status_text(PendingStatus::Denied), "denied");
}

TEST(RecordJson, DeclaredOrderAndEscapes) {
  struct Case {
    std::string name;
    std::string json;
    std::string expected;
  };
  // The expected texts are raw strings, so \" and \n in them are a backslash plus a character,
  // while the input holds a real quote and line feed. Key order counts, because whole strings are
  // compared.
  const Case cases[] = {
      {"event with quote and line feed",
       to_json(ActivityEvent{"2025-03-01T09:15:02.25Z", "download", "Phone", "Photos", "say \"hi\"\nbye"}),
       R"({"at":"2025-03-01T09:15:02.25Z","kind":"download","device":"Phone","share":"Photos",)"
       R"("detail":"say \"hi\"\nbye"})"},
      {"device", to_json(Device{"Phone", "Photos", "2025-03-01T09:15:02Z", true, false}),
       R"({"name":"Phone","share":"Photos","lastSeen":"2025-03-01T09:15:02Z","online":true,"readOnly":false})"},
      {"pending request", to_json(PendingRequestInfo{"00042", "Tablet", "id-1", "", true}),
       R"({"code":"00042","clientName":"Tablet","shareId":"id-1","shareName":"","readOnly":true})"},
      {"transfer", to_json(Transfer{"a.txt", "Phone", "Photos", "down", "2025-03-01T09:15:02Z"}),
       R"({"name":"a.txt","device":"Phone","share":"Photos","direction":"down","at":"2025-03-01T09:15:02Z"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, c.expected) << c.name;
    // An escaped line feed is two ordinary characters, so each record has to stay on one line.
    EXPECT_EQ(c.json.find('\n'), std::string::npos) << c.name;
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server
