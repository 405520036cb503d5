/*
 * Swaps the process umask for a narrower one while a single atomic remembers the mask it replaced.
 * The two apply functions use that remembered mask to set, by chmod, the mode bits a file or
 * folder would have had without the narrowing. Before a narrowing, and after a restore, they
 * change nothing.
 */
#include "core/creation_mask.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

namespace quillet::core {

namespace {

// -1 while the mask was never narrowed.
std::atomic<int> starting_mask{-1};

}  // namespace

void narrow_creation_mask(mode_t narrowed) {
  const mode_t starting = ::umask(narrowed);
  int expected = -1;
  // Narrowed twice, the first starting mask stays the one to keep.
  starting_mask.compare_exchange_strong(expected, static_cast<int>(starting));
}

void restore_creation_mask() {
  const int starting = starting_mask.exchange(-1);
  if (starting >= 0) ::umask(static_cast<mode_t>(starting));
}

std::optional<mode_t> starting_creation_mask() {
  const int starting = starting_mask.load();
  if (starting < 0) return std::nullopt;
  return static_cast<mode_t>(starting);
}

bool apply_starting_mask(int fd, mode_t requested) {
  const auto starting = starting_creation_mask();
  if (!starting) return true;
  // With 0666 requested and a starting mask of 022 this sets 0644, whatever the narrowed mask left
  // at creation.
  return ::fchmod(fd, requested & ~*starting & 07777) == 0;
}

bool apply_starting_mask_at(int folder_fd, const char* name, mode_t requested) {
  const auto starting = starting_creation_mask();
  if (!starting) return true;
  return ::fchmodat(folder_fd, name, requested & ~*starting & 07777, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace quillet::core
