#pragma once

#include <filesystem>

// Shows a saved file to the user: the desktop's file manager with the file
// selected (org.freedesktop.FileManager1.ShowItems on the session bus), or,
// when no file manager answers there, the folder opened with xdg-open
// (started with an argument vector and left running). Failures are ignored.
namespace quillet::desktop::join {

void reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace quillet::desktop::join
