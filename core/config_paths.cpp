#include "core/config_paths.hpp"

#include <cstdlib>
#include <optional>

namespace quillet::core {
namespace {

// An environment variable that holds an absolute path, or nothing.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::expected<std::filesystem::path, CoreError> config_dir() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return *xdg / "quillet";
  // A relative HOME would put the settings wherever the process happens to run.
  if (auto home = absolute_env("HOME")) return *home / ".config" / "quillet";
  return std::unexpected(CoreError::config("cannot determine config directory"));
}

std::expected<std::filesystem::path, CoreError> config_db_path() {
  auto dir = config_dir();
  if (!dir) return dir;
  return *dir / "config.db";
}

}  // namespace quillet::core
