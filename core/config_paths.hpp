#pragma once

#include <expected>
#include <filesystem>

#include "core/error.hpp"

namespace quillet::core {

// The per-user configuration folder: $XDG_CONFIG_HOME/quillet when that
// variable holds an absolute path, else $HOME/.config/quillet (HOME must be
// absolute too). The environment is read at every call. Without either the
// result is CoreError::Config "cannot determine config directory". Nothing is
// created. The settings database, the server's state database and the log
// folder all live here.
std::expected<std::filesystem::path, CoreError> config_dir();

// config_dir() / "config.db".
std::expected<std::filesystem::path, CoreError> config_db_path();

}  // namespace quillet::core
