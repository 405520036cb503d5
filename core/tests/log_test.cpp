/*
 * Checks how directive text decides which log events pass, and how the events that pass reach
 * registered sinks and become text lines. The directive table and the environment test build
 * filters of their own and ask them directly. The sink test instead replaces the filter that the
 * free logging functions use, so it installs the one from the environment again before it ends.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillet::core::log {
namespace {
namespace QUILLET_SOURCE_ID {

struct FilterCase {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool enabled;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, LongestTargetPrefixWins) {
  const auto& c = GetParam();
  auto filter = Filter::parse(c.directives);
  // Stops the case here on a parse error, because the next line dereferences the result.
  ASSERT_TRUE(filter.has_value()) << filter.error();
  EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
      << c.directives << " " << level_name(c.level) << " " << c.target;
}

// With info,quillet_server=debug,quillet_server::state=error, a Warn from quillet_server::state
// matches a shorter and a longer target; the longer one says error, so the event is dropped, while
// quillet_server::store falls back to debug. Empty text enables nothing, not even errors, and a
// target without a level enables it down to trace.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(
        FilterCase{Filter::kDefault, Level::Debug, "quillet_server::handlers", true},
        FilterCase{Filter::kDefault, Level::Trace, "quillet_server::handlers", false},
        FilterCase{Filter::kDefault, Level::Debug, "quillet_desktop_lib::host", true},
        FilterCase{Filter::kDefault, Level::Debug, "avahi", false},
        FilterCase{Filter::kDefault, Level::Info, "avahi", true},
        // "quillet_server" must not cover a target that merely starts with it.
        FilterCase{Filter::kDefault, Level::Debug, "quillet_serverx", false},
        FilterCase{"info,quillet_server=debug,quillet_server::state=error", Level::Warn,
                   "quillet_server::state", false},
        FilterCase{"info,quillet_server=debug,quillet_server::state=error", Level::Debug,
                   "quillet_server::store", true},
        FilterCase{"warn", Level::Info, "anything", false}, FilterCase{"off", Level::Error, "x", false},
        FilterCase{"error,quillet_server=off", Level::Error, "quillet_server", false},
        FilterCase{"", Level::Error, "x", false},
        FilterCase{"quillet_server", Level::Trace, "quillet_server::x", true},
        FilterCase{"INFO", Level::Info, "x", true}));

// A plain TEST can reuse this suite name because the table above is registered under
// Directives/FilterTest.
TEST(FilterTest, RejectsUnknownLevels) {
  auto filter = Filter::parse("info,quillet_server=loud");
  ASSERT_FALSE(filter.has_value());
  EXPECT_NE(filter.error().find("quillet_server=loud"), std::string::npos);
}

TEST(FilterTest, EnvironmentOverridesTheFallback) {
  ::setenv(Filter::kEnvVar, "error", 1);
  // The fallback would let this Warn through, so a false answer shows that the variable was read.
  EXPECT_FALSE(Filter::from_env().enabled(Level::Warn, "quillet_server"));
  ::setenv(Filter::kEnvVar, "not=a=level", 1);  // invalid: the fallback applies
  EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "quillet_server"));
  ::unsetenv(Filter::kEnvVar);
  EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "quillet_server"));
}

TEST(LogTest, SinksSeeFilteredEventsWhileRegistered) {
  set_filter(*Filter::parse("info,quillet_server=debug"));
  auto sink = std::make_shared<MemorySink>();
  {
    auto registration = add_sink(sink);
    debug("quillet_server::state", "kept", {{"error", "disk full"}});
    debug("other", "dropped");
    // Info from the same target passes, so the event above was lost to its level and not to its
    // target.
    EXPECT_TRUE(enabled(Level::Info, "other"));
  }
  // The filter lets this through; only the end of the registration keeps it out of the sink.
  info("quillet_server", "after the registration ended");
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "kept");
  EXPECT_EQ(events[0].target, "quillet_server::state");
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), "disk full");
  EXPECT_EQ(events[0].field("missing"), nullptr);
  set_filter(Filter::from_env());
}

TEST(LogTest, FormattedLinesEscapeControlCharacters) {
  // The epoch gives a fixed timestamp. The line feed comes out as a backslash and an n, so one
  // event stays one line whatever its fields hold.
  Event event{std::chrono::system_clock::time_point{}, Level::Warn, "quillet_server::handlers",
              "download", {{"file", "a\nINFO forged\r\x01"}}};
  EXPECT_EQ(format_line(event),
            "1970-01-01T00:00:00Z WARN quillet_server::handlers: download file=a\\nINFO forged\\r\\x01");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core::log
