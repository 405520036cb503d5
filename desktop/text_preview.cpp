/*
 * Reads a whole file into a string for preview and turns each refusal into a short message. The
 * path version opens the file and passes its descriptor on; the descriptor version checks type and
 * size from the metadata, reads up to one byte past the limit, then checks the length and the
 * UTF-8.
 */
#include "desktop/text_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/text.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

// Takes its reason from errno, so call it before anything else can change that.
std::unexpected<std::string> io_error() {
  return std::unexpected(core::CoreError::io(std::error_code(errno, std::system_category())).message());
}

}  // namespace

std::expected<std::string, std::string> read_text_preview(const std::filesystem::path& path,
                                                          std::uint64_t limit) {
  // Non-blocking, so that a fifo put in the file's place cannot hold the
  // command; regular files read as usual.
  const core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return io_error();
  return read_text_preview(file.get(), limit);
}

std::expected<std::string, std::string> read_text_preview(int file, std::uint64_t limit) {
  // One byte more than the limit tells a file that grew past it.
  const std::size_t most = static_cast<std::size_t>(limit) + 1;
  std::size_t expected = most;
  struct stat info {};
  if (::fstat(file, &info) == 0) {
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotAFile));
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(std::string(kFileTooLarge));
    // The spare byte lets the last read meet the end of the file without growing the buffer: a
    // 10-byte file gets 11 bytes, reads 10, then 0.
    expected = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::string text(expected, '\0');
  std::size_t got = 0;
  for (;;) {
    // A buffer full at `most` already proves the file too large. Below that it doubles: with a
    // limit of 100 and 10 bytes reported, 11, 22, 44, 88, 101.
    if (got == text.size()) {
      if (text.size() == most) break;
      text.resize(std::min(most, text.size() * 2));
    }
    const ssize_t read = ::read(file, text.data() + got, text.size() - got);
    if (read < 0) {
      if (errno == EINTR) continue;
      return io_error();
    }
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  if (got > limit) return std::unexpected(std::string(kFileTooLarge));
  text.resize(got);
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8));
  return text;
}

}  // namespace quillet::desktop
