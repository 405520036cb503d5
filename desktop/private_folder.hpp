#pragma once

#include <filesystem>

// Folders of the program's own (logs, the single-instance lock) live in the
// configuration folder, which holds passwords and tokens: they are made
// readable by the user alone.
namespace quillet::desktop {

// Creates `folder` mode 0700 (missing ancestors with the usual mode). True
// when it exists as a folder afterwards, made now or before.
bool create_private_folder(const std::filesystem::path& folder);

}  // namespace quillet::desktop
