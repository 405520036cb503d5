#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Temporary folders for tests and fuzz harnesses.
namespace quillet::test_support {

// A folder that exists, with the few things tests do in one: name an entry,
// write a file (making the folders above it), make a folder or a link, read
// a file back.
class Folder {
 public:
  explicit Folder(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path path(std::string_view relative) const { return path_ / relative; }

  std::filesystem::path write(std::string_view relative, std::string_view content = {}) const;
  std::filesystem::path folder(std::string_view relative) const;
  void link(const std::filesystem::path& target, std::string_view relative) const;
  // The whole file; empty when it cannot be read.
  std::string read(std::string_view relative) const;
  // A folder mode 0700 that is not this user's: made here, owned by
  // "nobody", when the tests run as root (who owns the root folder, and
  // may find it 0700); the root folder otherwise.
  std::filesystem::path someone_elses_folder(std::string_view relative) const;

 protected:
  Folder() = default;
  std::filesystem::path path_;
};

// A fresh folder "<prefix>-XXXXXX" under `base` (the system's temporary
// folder unless told), in canonical form so that it can serve as a share
// root or hold some, removed with everything in it at the end. Throws
// std::system_error when it cannot be made: nothing a test does with it
// could mean anything then.
class TempDir : public Folder {
 public:
  explicit TempDir(std::string_view prefix = "quillet-test",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace quillet::test_support
