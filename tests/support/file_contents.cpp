/*
 * Builds, writes, reads and inspects files on disk for tests. The functions share no state; failed
 * writes and time changes are reported through gtest expectations, while failed reads come back as
 * a return value.
 */
#include "tests/support/file_contents.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillet::test_support {

namespace fs = std::filesystem;

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 4096 term shifts each 4096-byte block by one; without it the bytes would repeat every
  // 251. Byte 4096 is 248 rather than 247.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4096) % 251);
  return bytes;
}

void write_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  // An error here is dropped because opening the file then fails, which the expectation below
  // reports.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty file still gives an empty string, not nullopt.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals the end and the loop is skipped.
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().native());
  std::ranges::sort(names);
  return names;
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0xFFFFFFFFu;
  // Keeps setuid, setgid and sticky bits too; the result never exceeds 07777, so it cannot equal
  // the failure value.
  return info.st_mode & 07777;
}

}  // namespace quillet::test_support
