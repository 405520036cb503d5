#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file_descriptor.hpp"

namespace quillet::server::handlers {

// One uploaded file while its bytes arrive. They go to a file of no name in
// the target folder where the file system offers one (else of a temporary
// name no upload or route can produce), which takes its final name only
// once it is whole and synced: no half-written file ever stands under any
// name a user sees, and whatever ends the upload early (a fault, a client
// that leaves, a full disk, the host stopping, the process dying) leaves
// nothing behind. Every call blocks: run them on the blocking pool.
class IncomingFile {
 public:
  // A file to become `name` in the open folder `folder`. What stands at
  // `name` now is noted: a link is refused (PathEscape), whether it leads
  // out of the share or not, and so is a folder (EISDIR).
  static std::expected<IncomingFile, core::CoreError> create(std::shared_ptr<const core::FileDescriptor> folder,
                                                             std::string name);

  IncomingFile(IncomingFile&&) noexcept;
  IncomingFile& operator=(IncomingFile&&) = delete;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  // Removes the file unless it was placed.
  ~IncomingFile();

  // Appends `bytes`, and starts writing what came since the last start
  // to the disk every kUploadWritebackStride bytes. A full disk is Io with
  // ENOSPC (or EDQUOT).
  std::expected<void, core::CoreError> write(std::string_view bytes);
  std::uint64_t size() const { return size_; }

  // Syncs the file and gives it its name. A file that stood at the name
  // when the upload began is replaced in one rename, and passes its
  // permission bits on; anything else found there now (a file that appeared
  // meanwhile, a link) is never replaced: Io with EEXIST, or PathEscape for
  // a link.
  std::expected<void, core::CoreError> place();

 private:
  struct Found {
    dev_t device;
    ino_t inode;
  };
  IncomingFile(std::shared_ptr<const core::FileDescriptor> folder, std::string name, core::FileDescriptor fd,
               std::optional<std::string> temporary, std::optional<Found> at_start);
  int folder() const { return folder_->get(); }
  std::expected<void, core::CoreError> name_temporarily();
  std::expected<void, core::CoreError> take_free_name();

  std::shared_ptr<const core::FileDescriptor> folder_;
  std::string name_;
  core::FileDescriptor fd_;
  // The temporary name, once the file has one (and until it is placed).
  std::optional<std::string> temporary_;
  std::optional<Found> at_start_;
  std::uint64_t size_ = 0;
  // Bytes up to here are on their way to the disk.
  std::uint64_t written_back_ = 0;
};

}  // namespace quillet::server::handlers
