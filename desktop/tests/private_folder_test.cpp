// Folders only the user may enter: made so, tightened when an earlier
// version left them open, and refused when they are not the user's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/private_folder.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(PrivateFolder, IsMadeOrTightenedAndOnlyAFolderOfTheUsersOwnCounts) {
  test_support::TempDir root;
  const fs::path made = root.path() / "data" / "quillet" / "web-data";
  ASSERT_TRUE(make_private_folder(made));
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_TRUE(is_private_folder(made));

  // Left open by an earlier version, with files and folders in it: the
  // folder is closed, and so is what it holds; a link in it is not followed.
  const fs::path open = root.path() / "open";
  fs::create_directories(open / "localstorage");
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((open / "localstorage").c_str(), 0775), 0);
  std::ofstream(open / "localstorage" / "hosts") << "saved";
  ASSERT_EQ(::chmod((open / "localstorage" / "hosts").c_str(), 0644), 0);
  const fs::path outside = root.path() / "outside";
  std::ofstream(outside) << "not ours to change";
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  fs::create_symlink(outside, open / "outside");
  EXPECT_FALSE(is_private_folder(open));
  ASSERT_TRUE(make_private_folder(open));
  EXPECT_EQ(mode_of(open), 0700u);
  EXPECT_EQ(mode_of(open / "localstorage"), 0700u);
  EXPECT_EQ(mode_of(open / "localstorage" / "hosts"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_TRUE(is_private_folder(open));

  // A link to a private folder is not one, and is not made one; nor is a
  // folder of someone else's, nor a file.
  const fs::path link = root.path() / "link";
  fs::create_directory_symlink(made, link);
  EXPECT_FALSE(is_private_folder(link));
  EXPECT_FALSE(make_private_folder(link));
  const fs::path foreign = root.someone_elses_folder("foreign");
  EXPECT_FALSE(is_private_folder(foreign));
  EXPECT_FALSE(make_private_folder(foreign));
  std::ofstream(root.path() / "file") << "x";
  EXPECT_FALSE(make_private_folder(root.path() / "file"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
