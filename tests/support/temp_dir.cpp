/*
 * Makes files, folders and links below a root folder, and gives tests a fresh root that is removed
 * with its object.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tests/support/file_contents.hpp"

namespace quillet::test_support {

namespace fs = std::filesystem;

fs::path Folder::write(std::string_view relative, std::string_view content) const {
  const fs::path file = path(relative);
  write_file(file, content);
  return file;
}

fs::path Folder::folder(std::string_view relative) const {
  const fs::path made = path(relative);
  fs::create_directories(made);
  return made;
}

void Folder::link(const fs::path& target, std::string_view relative) const {
  // The target is stored as given: a relative one is resolved from the link's own folder, and one
  // that does not exist still makes a link.
  fs::create_symlink(target, path(relative));
}

std::string Folder::read(std::string_view relative) const { return read_file(path(relative)).value_or(""); }

fs::path Folder::someone_elses_folder(std::string_view relative) const {
  // Giving a folder away takes root's rights; for other users nothing is made and `relative` goes
  // unused.
  if (::geteuid() != 0) return "/";
  constexpr uid_t kNobody = 65534;
  const fs::path made = folder(relative);
  if (::chown(made.c_str(), kNobody, kNobody) != 0 || ::chmod(made.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + made.string());
  }
  return made;
}

TempDir::TempDir(std::string_view prefix, const fs::path& base) {
  std::string pattern = (base / prefix).string() + "-XXXXXX";
  // mkdtemp replaces the six X in place, so `pattern` then names the folder made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // With an error code a failed removal does not throw out of the destructor. Links inside are
  // removed, not followed.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace quillet::test_support
