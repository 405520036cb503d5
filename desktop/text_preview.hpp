#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

// The text of a file for the Files tab's preview.
namespace quillet::desktop {

// The whole content of the file at `path` as text, when it is a regular
// file of at most `limit` bytes holding valid UTF-8 (a byte-order mark and
// line endings stay as they are). The length is checked from the metadata
// before anything is read, and the read stops after `limit` + 1 bytes, so a
// file that grows meanwhile is refused all the same.
// Errors: "file too large to preview", "stream did not contain valid
// UTF-8", "not a file", or the I/O error's own text.
std::expected<std::string, std::string> read_text_preview(const std::filesystem::path& path,
                                                          std::uint64_t limit);
// The same for a file already open for reading.
std::expected<std::string, std::string> read_text_preview(int file, std::uint64_t limit);

}  // namespace quillet::desktop
