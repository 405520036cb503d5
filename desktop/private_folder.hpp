#pragma once

#include <filesystem>

// Folders of the program's own (the configuration folder with its logs,
// which holds passwords and tokens; the single-instance folder) are made
// readable by the user alone.
namespace quillet::desktop {

// Creates `folder` mode 0700 (missing ancestors with the usual mode). True
// when it exists as a folder afterwards, made now or before.
bool create_private_folder(const std::filesystem::path& folder);

}  // namespace quillet::desktop
