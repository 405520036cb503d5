#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Saving a file of another host's share into the Downloads folder. The body
// is streamed to disk as it arrives, into an unnamed (or hidden temporary)
// file in the Downloads folder, and given its name only once it is complete,
// without ever replacing a file: a failed download leaves nothing behind.
namespace quillet::desktop::join {

// The file name to save under: the last piece after "/" or "\", trimmed of
// white space; "download" when nothing is left or the piece is "." or "..";
// a NUL byte becomes "_".
std::string clean_file_name(std::string_view requested);

// The first of "name", "stem (1).ext" ... "stem (999).ext" that does not
// exist in `folder` (the extension starts at the last "."), or none.
std::optional<std::filesystem::path> free_download_name(const std::filesystem::path& folder,
                                                        const std::string& name);

// "$HOME/Downloads" (USERPROFILE when HOME is not set); none without a home.
std::optional<std::filesystem::path> downloads_folder();

// Shows a saved file to the user; a failure is ignored.
using RevealFile = std::function<void(const std::filesystem::path&)>;

// GET "{base}/api/v1/shares/{share}/files/download?path=..." (every trailing
// "/" of `base` removed; the token as a bearer token when not empty), saved
// as clean_file_name(filename) in the Downloads folder. Answers the saved
// file's full path.
std::expected<std::string, std::string> download_file(const std::string& base, const std::string& share,
                                                      const std::string& token, const std::string& path,
                                                      const std::string& filename, const RevealFile& reveal);

}  // namespace quillet::desktop::join
