#pragma once

#include <sys/stat.h>

#include "core/creation_mask.hpp"

// The window program's file-creation mask for a test's while: the process
// starts from `starting` and narrows to 077 as the window does; the mask
// the test had comes back afterwards. The mask is the whole process's, so
// nothing else of the test may create files meanwhile.
namespace quillet::test_support {

class NarrowedCreationMask {
 public:
  explicit NarrowedCreationMask(mode_t starting) : before_(::umask(starting)) { core::narrow_creation_mask(077); }
  ~NarrowedCreationMask() {
    core::restore_creation_mask();
    ::umask(before_);
  }
  NarrowedCreationMask(const NarrowedCreationMask&) = delete;
  NarrowedCreationMask& operator=(const NarrowedCreationMask&) = delete;

 private:
  const mode_t before_;
};

// A path's permission bits.
inline mode_t mode_of(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace quillet::test_support
