// The app scheme's paths: the page's files in the bundle, nothing above it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/shell/gtk/app_scheme.hpp"

namespace quillet::desktop::shell {
namespace {
namespace QUILLET_SOURCE_ID {

// Encoded dots must be refused just as plain ones are, so "/%2E%2E/shell/bridge_world.js" gives no
// resource, while "%20" in a file name becomes a space. Empty segments, a trailing slash and a
// missing leading slash are refused too; only "/" and the empty path stand for index.html.
TEST(PageResourcePath, MapsRequestPathsIntoThePagesBundle) {
  struct Case {
    std::string request;
    std::optional<std::string> resource;
  };
  const Case cases[] = {
      {"/", "/app/morvane/quillet/ui/index.html"},
      {"", "/app/morvane/quillet/ui/index.html"},
      {"/main.js", "/app/morvane/quillet/ui/main.js"},
      {"/node_modules/@fontsource/a%20b.woff2", "/app/morvane/quillet/ui/node_modules/@fontsource/a b.woff2"},
      {"/../shell/bridge_world.js", std::nullopt},
      {"/%2E%2E/shell/bridge_world.js", std::nullopt},
      {"/a/./b.js", std::nullopt},
      {"/a//b.js", std::nullopt},
      {"/folder/", std::nullopt},
      {"main.js", std::nullopt},
  };
  // The streamed request names the failing row.
  for (const Case& c : cases) EXPECT_EQ(page_resource_path(c.request), c.resource) << c.request;
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop::shell
