#pragma once

#include <cstdint>
#include <filesystem>

// The size of a shared folder as the share cards show it.
namespace quillet::desktop {

struct TreeStats {
  std::uint64_t items = 0;  // entries directly inside the root, links included
  std::uint64_t bytes = 0;  // the lengths of all files in the tree

  friend bool operator==(const TreeStats&, const TreeStats&) = default;
};

// Counts the entries of `root` and adds up the lengths of every file below
// it, walking depth first with a stack of its own (no recursion, no depth
// limit). A symbolic link is counted as an item when it lies in the root
// but is never entered nor added to the bytes. What cannot be opened or
// read is left out; a root that cannot be opened gives 0 and 0.
TreeStats share_tree_stats(const std::filesystem::path& root);

}  // namespace quillet::desktop
