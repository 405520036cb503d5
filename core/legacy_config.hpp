#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"

// The settings file of older versions, config.toml beside config.db. It is
// only ever read, and only while config.db does not exist.
namespace quillet::core {

// Reads the file at `path`: nothing when it does not exist; CoreError::Io when
// it cannot be read or is not UTF-8; CoreError::TomlDe when its text is not a
// settings record.
std::expected<std::optional<Config>, CoreError> read_legacy_config(const std::filesystem::path& path);

// Turns the text of the file into a Config: the keys of the stored JSON form,
// matched exactly, unknown keys skipped; host_name, port and device_id (id,
// name and path in a share) required. A share may also be written as an array
// of its values in field order. The first fault is CoreError::TomlDe with a
// located report ("TOML parse error at line N, column M", the line, a "^"
// marker, then the message).
std::expected<Config, CoreError> parse_legacy_config(std::string_view text);

}  // namespace quillet::core
