#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/file_contents.hpp"
#include "tests/support/scoped_env.hpp"

// PATH with a recording xdg-open first, and no session bus, for as long as
// it lives: showing a download (the join client's) reaches nothing of this
// machine, and the test reads what would have been opened.
namespace quillet::test_support {

class RecordingOpener {
 public:
  explicit RecordingOpener(const std::filesystem::path& dir)
      : record_(dir / "opened"),
        path_("PATH", (dir / "bin").string() + ":" + std::getenv("PATH")),
        bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {
    write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_.string() + "'\n");
    std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  }
  // The arguments of the last xdg-open, one a line; empty before any.
  std::string opened() const { return read_file(record_).value_or(""); }

 private:
  std::filesystem::path record_;
  ScopedEnv path_;
  ScopedEnv bus_;
};

}  // namespace quillet::test_support
