#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillet::server::handlers {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The MIME type for a file extension given without its dot; ASCII letters
// match in any case. nullopt when the table knows none.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

// The Content-Type for a file: the type of its extension, or
// "application/octet-stream" when it has no extension, the extension is not
// valid UTF-8, or no type is known for it.
std::string_view content_type_for(const std::filesystem::path& file);

enum class MediaKind { Video, Image, Audio, Text, File };

// "video", "image", "audio", "text" or "file".
std::string_view media_kind_text(MediaKind kind);

// The media library's kind of a file, from its extension (ASCII letters in any
// case). A file without an extension, or whose extension is not valid UTF-8, is
// MediaKind::File, as is every extension outside the known lists.
MediaKind media_kind(const std::filesystem::path& file);

}  // namespace quillet::server::handlers
