#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file_descriptor.hpp"

// File access that stays inside a share while other programs change it.
//
// A path checked as text and then opened again can be redirected between
// the two lookups (a folder swapped for a link). Here every lookup starts
// at the share's root descriptor and the kernel itself keeps it beneath
// that root (openat2 with RESOLVE_BENEATH): links that stay inside the share
// work, anything that would leave it fails. What a lookup found is then used
// through its descriptor, never through the path text again.
namespace quillet::core {

// The share's root folder, opened as a descriptor to resolve beneath. A root
// that is gone, or is no longer a folder, is NotFound; one that ends in a
// link loop is PathEscape; any other failure to open it is Io.
std::expected<FileDescriptor, CoreError> open_share_root(const std::filesystem::path& root);

// Opens the client's path `relative` beneath `root` with open(2) `flags`
// (O_CLOEXEC and O_NOCTTY are added), links followed while they stay inside.
// Leaving the share (by "..", a link or a link loop) is PathEscape; a
// missing entry, or a name below something that is not a folder, NotFound.
std::expected<FileDescriptor, CoreError> open_beneath(int root, std::string_view relative, int flags);

// open_beneath for a thread that must not wait for a disk: the share's root
// and `relative` beneath it are opened with openat2 and RESOLVE_CACHED, so
// the kernel answers from its lookup cache alone or refuses, and with
// RESOLVE_BENEATH. Only an opened file is an answer; nullopt for everything
// else (names not cached, a link that leaves the root or is absolute, any
// error, a kernel without openat2), for open_beneath to decide.
std::optional<FileDescriptor> open_beneath_cached(const std::filesystem::path& root, std::string_view relative,
                                                  int flags);

// The folder that holds the entry `relative` names, opened beneath `root`
// (O_PATH), and the entry's own name in it, so that the entry itself (a
// link, perhaps) can be changed with the *at calls without following it.
// The root itself has no parent: an empty name, and `folder` is the root.
// A folder that is not there is Io (ENOENT): nothing can be put in it.
struct EntryInFolder {
  FileDescriptor folder;
  std::string name;
};
std::expected<EntryInFolder, CoreError> open_parent_beneath(int root, std::string_view relative);

// True when the two descriptors are open on the same file.
bool same_file(int a, int b);

// Where the folder `folder` (beneath `root`) lies now, as a path below the
// root: empty for the root itself.
std::expected<std::filesystem::path, CoreError> place_below_root(int root, int folder);

// True when the link text `target`, read from a link placed in the folder
// `place` below the root, names something beneath the root by its text
// alone ("..", absolute forms). Links inside the target are checked again
// wherever it is used.
bool link_stays_beneath(const std::filesystem::path& root_path, const std::filesystem::path& place,
                        std::string_view target);

// Removes the entry `name` of `folder`: a folder with all it holds, walked
// by descriptors without following any link (a link is removed, never
// entered). An entry already gone is Io (ENOENT).
std::expected<void, CoreError> remove_tree_at(int folder, const std::string& name);

}  // namespace quillet::core
