#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {

// Points XDG_CONFIG_HOME and HOME at a fresh temporary folder for as long as
// it lives, so that settings and state databases land there; the earlier
// values come back afterwards. Set it up before starting threads that read
// the environment, and let them end before it goes.
class ConfigHome {
 public:
  ConfigHome() : xdg_(saved("XDG_CONFIG_HOME")), home_(saved("HOME")) {
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "home");
  }
  ~ConfigHome() {
    restore("XDG_CONFIG_HOME", xdg_);
    restore("HOME", home_);
  }
  ConfigHome(const ConfigHome&) = delete;
  ConfigHome& operator=(const ConfigHome&) = delete;

  // The temporary folder (its "config" and "home" folders are the two variables).
  const std::filesystem::path& root() const { return dir_.path(); }
  // Where the settings database lives.
  std::filesystem::path config_db() const { return dir_.path() / "config" / "quillet" / "config.db"; }
  std::filesystem::path state_db() const { return dir_.path() / "config" / "quillet" / "quillet-state.db"; }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  TempDir dir_;
  std::optional<std::string> xdg_;
  std::optional<std::string> home_;
};

}  // namespace quillet::test_support
