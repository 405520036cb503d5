#pragma once

#include <filesystem>
#include <string>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {

// Points XDG_CONFIG_HOME and HOME at a fresh temporary folder for as long as
// it lives, so that settings and state databases land there; the earlier
// values come back afterwards. Set it up before starting threads that read
// the environment, and let them end before it goes.
class ConfigHome {
 public:
  ConfigHome()
      : xdg_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        home_("HOME", (dir_.path() / "home").string()) {
    std::filesystem::create_directories(dir_.path() / "home");
  }

  // The temporary folder (its "config" and "home" folders are the two variables).
  const std::filesystem::path& root() const { return dir_.path(); }
  // Where the settings database lives.
  std::filesystem::path config_db() const { return dir_.path() / "config" / "quillet" / "config.db"; }
  std::filesystem::path state_db() const { return dir_.path() / "config" / "quillet" / "quillet-state.db"; }

 private:
  TempDir dir_;
  ScopedEnv xdg_;
  ScopedEnv home_;
};

}  // namespace quillet::test_support
