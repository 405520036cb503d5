// wifi_name: the parser of nmcli's terse output as a table, and the whole
// command against fake nmcli programs on PATH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/command_table.hpp"
#include "desktop/shell/headless_shell.hpp"
#include "desktop/shell_commands.hpp"
#include "desktop/texts.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;

struct ParseCase {
  std::string output;
  std::optional<std::string> name;
};

TEST(ActiveWifiFromNmcliTest, TakesTheFirstActiveNetworksName) {
  const std::vector<ParseCase> cases = {
      {"yes:Home\n", "Home"},
      {"no:Cafe\nyes:Home\nyes:Other\n", "Home"},
      {"no:Cafe\nno:Library\n", std::nullopt},
      {"", std::nullopt},
      {"yes:\n", std::nullopt},
      {"yes:\nyes:Second\n", "Second"},
      {"yes:Caf\\:e 5\\:G\n", "Caf:e 5:G"},
      {"yes:back\\\\slash\n", "back\\slash"},
      {"yes:Home\r\n", "Home"},
      {"yes:  spaced  \n", "  spaced  "},
      {"yes:Net\xff\n", "Net\xef\xbf\xbd"},
      {"YES:Home\n", std::nullopt},
      {"yes:a:b\n", std::nullopt},  // nmcli escapes every ":", so this is no line of it
      {"yes:Last line without a line feed", "Last line without a line feed"},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(active_wifi_from_nmcli(c.output), c.name) << c.output;
}

// Runs wifi_name with PATH pointing at a folder that holds a fake nmcli.
class WifiNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  void fake_nmcli(const std::string& script) {
    const auto file = bin_.path() / "nmcli";
    test_support::write_file(file, "#!/bin/sh\n" + script);
    ::chmod(file.c_str(), 0755);
  }
  std::optional<std::string> wifi() {
    CommandContext context{shell_, host_.manager()};
    auto name = wifi_name(context);
    EXPECT_TRUE(name.has_value());
    return name.value_or(std::nullopt);
  }

  test_support::TempDir bin_;
  std::string saved_path_;
  test_support::DesktopHost host_;
  shell::HeadlessShell shell_;
};

TEST_F(WifiNameTest, AnswersTheActiveNetworkOfTheTool) {
  const auto args_file = bin_.path() / "args";
  fake_nmcli("printf '%s|' \"$@\" \"$LC_ALL\" > '" + args_file.string() +
             "'\nprintf 'no:Cafe\\nyes:Home \\\\: Net\\n'\n");
  EXPECT_EQ(wifi(), "Home : Net");
  EXPECT_EQ(test_support::read_file(args_file), "-t|-f|ACTIVE,SSID|device|wifi|list|--rescan|no|C|");
}

TEST_F(WifiNameTest, IsNullWhenTheToolFailsIsMissingOrHangs) {
  fake_nmcli("echo 'yes:Home'\nexit 8\n");
  EXPECT_EQ(wifi(), std::nullopt);

  std::filesystem::remove(bin_.path() / "nmcli");
  EXPECT_EQ(wifi(), std::nullopt);

  // A tool that has named an active network and hangs: it would end well
  // only two minutes later, and mark that it had. The time limit ends it
  // first, and kills it: no name, and no mark once the command returns.
  const auto mark = bin_.path() / "outlived";
  fake_nmcli("echo 'yes:Home'\n/bin/sleep 120\necho outlived > '" + mark.string() + "'\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wifi(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWifiToolTimeout);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
