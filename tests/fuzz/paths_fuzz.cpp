// Resolving a client's path inside a share, on a small fixed tree made once
// under the temporary folder:
//
//   share/          the share's root
//     a.txt  sub/b.txt  sub/deeper/  "C:"  "dir with space/"
//     in -> sub            self -> .          abs_in -> <share>/sub
//     out -> ../outside    secret -> ../outside/sentinel
//     abs_out -> <outside>   twin -> ../share2  dangling -> missing  loop -> loop
//   share2/x.txt    a sibling whose name starts like the share's
//   outside/sentinel  outside/dir/
//
// FuzzInput: the relative path, as a client sends it.
//
// Invariants: an accepted path is the root followed by plain names (no
// ".", "..", empty or separator-bearing component, no NUL); with its links
// resolved it stays inside the share and is never the sentinel; the
// existing form accepts only what the plain form accepts, and only what
// exists.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/paths.hpp"
#include "tests/support/fuzz_input.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
using test_support::fuzz_fail;
using test_support::FuzzInput;
using test_support::TempDir;
namespace {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() : folder_("quillet-paths-fuzz") {
    fuzz_check(!folder_.path().empty(), "cannot make a temporary folder");
    const fs::path base = folder_.path();
    root_ = base / "share";
    outside_ = base / "outside";
    sentinel_ = outside_ / "sentinel";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(root_ / "C:");
    fs::create_directories(root_ / "dir with space");
    fs::create_directories(base / "share2");
    fs::create_directories(outside_ / "dir");
    std::ofstream(root_ / "a.txt") << "a";
    std::ofstream(root_ / "sub" / "b.txt") << "b";
    std::ofstream(base / "share2" / "x.txt") << "x";
    std::ofstream(sentinel_) << "outside the share";
    fs::create_directory_symlink("sub", root_ / "in");
    fs::create_directory_symlink(".", root_ / "self");
    fs::create_directory_symlink(root_ / "sub", root_ / "abs_in");
    fs::create_directory_symlink("../outside", root_ / "out");
    fs::create_symlink("../outside/sentinel", root_ / "secret");
    fs::create_directory_symlink(outside_, root_ / "abs_out");
    fs::create_directory_symlink("../share2", root_ / "twin");
    fs::create_symlink("missing", root_ / "dangling");
    fs::create_symlink("loop", root_ / "loop");
  }

  const fs::path& root() const { return root_; }
  const fs::path& sentinel() const { return sentinel_; }

 private:
  TempDir folder_;
  fs::path root_;
  fs::path outside_;
  fs::path sentinel_;
};

const Tree& tree() {
  static const Tree made;
  return made;
}

bool within(const fs::path& inner, const fs::path& root) {
  return std::mismatch(root.begin(), root.end(), inner.begin(), inner.end()).first == root.end();
}

void check_accepted(const fs::path& resolved, const Tree& t) {
  const std::string text = resolved.native();
  const std::string prefix = t.root().native();
  fuzz_check(text == prefix || text.starts_with(prefix + "/"), "an accepted path outside the root");
  fuzz_check(text.find('\0') == std::string::npos, "an accepted path with a NUL");
  std::string_view names(text);
  names.remove_prefix(prefix.size());
  while (!names.empty()) {
    fuzz_check(names.front() == '/', "an accepted path that is not root and names");
    names.remove_prefix(1);
    const std::string_view name = names.substr(0, names.find('/'));
    fuzz_check(!name.empty() && name != "." && name != "..", "an accepted path with a dot or empty name");
    fuzz_check(name.find('\\') == std::string_view::npos, "an accepted path with a backslash in a name");
    names.remove_prefix(name.size());
  }
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(resolved, ec);
  // A name longer than the file system allows can neither exist nor lead
  // anywhere; whatever is done with it fails.
  if (ec == std::errc::filename_too_long) return;
  fuzz_check(!ec, "an accepted path that cannot be made canonical");
  fuzz_check(within(real, t.root()), "an accepted path whose links lead out of the share");
  fuzz_check(real != t.sentinel(), "an accepted path that names the sentinel");
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  const Tree& t = tree();
  const std::string_view relative(reinterpret_cast<const char*>(data), size);

  const auto resolved = quillet::core::resolve_in_share(t.root(), relative);
  if (resolved) check_accepted(*resolved, t);
  const auto existing = quillet::core::resolve_existing_in_share(t.root(), relative);
  if (existing) {
    fuzz_check(resolved && *existing == *resolved, "the existing form accepts what the plain form refuses");
    std::error_code ec;
    fuzz_check(std::filesystem::exists(*existing, ec), "an existing entry that does not exist");
  } else if (resolved) {
    fuzz_check(existing.error().kind() == quillet::core::CoreError::Kind::NotFound,
          "an accepted path refused by the existing form for another reason than absence");
  } else {
    fuzz_check(existing.error() == resolved.error(), "the two forms refuse differently");
  }
  return 0;
}
