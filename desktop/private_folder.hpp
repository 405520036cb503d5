#pragma once

#include <filesystem>

// Folders of the program's own (the configuration folder with its logs,
// which holds passwords and tokens; the single-instance folder; the
// window's website data and cache) are made readable by the user alone.
namespace quillet::desktop {

// Creates `folder` mode 0700 (missing ancestors with the usual mode). True
// when it exists as a folder afterwards, made now or before.
bool create_private_folder(const std::filesystem::path& folder);

// Whether `folder` is a folder (not a link to one) of this user's own that
// only they may enter: mode 0700.
bool is_private_folder(const std::filesystem::path& folder);

// Makes `folder` one that only this user may enter: created as
// create_private_folder does, and, made before (by an earlier version, say,
// 0755), tightened to 0700, with the group's and others' rights taken from
// what it holds. Everything in it is then out of others' reach, whatever
// modes its files are made with later. False when it is not a folder of
// this user's own (a link, someone else's), or cannot be tightened.
bool make_private_folder(const std::filesystem::path& folder);

}  // namespace quillet::desktop
