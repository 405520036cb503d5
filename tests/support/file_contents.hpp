#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Files as tests make and check them.
namespace quillet::test_support {

// `size` bytes in a pattern that repeats only after about 1 MiB, so that a piece
// in the wrong place or a range read from the wrong offset shows.
std::string patterned(std::size_t size);

// Writes a file whole (replacing one that is there), making the folders
// above it; a test fails when it cannot.
void write_file(const std::filesystem::path& path, std::string_view content = {});

// The whole file; nothing when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The names in `folder`, sorted byte by byte; empty when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Sets the modification (and access) time of `path` itself, links not
// followed; a test fails when it cannot.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0);

// The permission bits of a file or folder; 0xFFFFFFFF when it cannot be read.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace quillet::test_support
