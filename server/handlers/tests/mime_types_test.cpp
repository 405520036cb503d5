/*
 * Checks how a file name is turned into a content type and into a media kind, mostly with tables
 * of names run through parameterised tests. content_type_for takes a name or a path and falls back
 * to a generic type, mime_type_for_extension takes the bare extension and gives nullopt when it
 * knows none, and media_kind sorts a name into a family such as audio or text. MediaKindListTest
 * ties the lookups together: for the same extension, the kind and the content type have to agree.
 */
#include "server/handlers/mime_types.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::string_literals;

// The name is a std::string because some rows hold bytes that are not valid UTF-8. The expected
// type is a view, which is fine for the string literals used here, as they live as long as the
// program.
struct ContentTypeCase {
  std::string file;
  std::string_view expected;
};

// PrintToString puts the name in quotes and escapes odd bytes, so a trailing space or an invalid
// byte can be seen in a failure message.
void PrintTo(const ContentTypeCase& c, std::ostream* out) { *out << testing::PrintToString(c.file); }

class ContentTypeTest : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypeTest, FollowsTheExtension) {
  const ContentTypeCase& c = GetParam();
  EXPECT_EQ(content_type_for(c.file), c.expected) << c.file;
}

// The last extension counts, in any letter case: archive.tar.gz goes by gz. A dot in a folder's
// name does not count, so dir.mp4/notes has no extension, and neither does .bashrc, whose dot
// starts the name. The match is exact otherwise: "photo.jpg " ends in a space and is not a jpg.
INSTANTIATE_TEST_SUITE_P(
    Files, ContentTypeTest,
    testing::Values(ContentTypeCase{"notes.txt", "text/plain"}, ContentTypeCase{"index.html", "text/html"},
                    ContentTypeCase{"Index.HTML", "text/html"}, ContentTypeCase{"photo.JPG", "image/jpeg"},
                    ContentTypeCase{"photo.jPeG", "image/jpeg"}, ContentTypeCase{"logo.svg", "image/svg+xml"},
                    ContentTypeCase{"song.mp3", "audio/mpeg"}, ContentTypeCase{"song.flac", "audio/flac"},
                    ContentTypeCase{"clip.mp4", "video/mp4"}, ContentTypeCase{"clip.webm", "video/webm"},
                    ContentTypeCase{"clip.mkv", "video/x-matroska"},
                    // A transport stream, which the seed list files under a translation format.
                    ContentTypeCase{"recording.TS", "video/mp2t"}, ContentTypeCase{"phone.3gp", "video/3gpp"},
                    ContentTypeCase{"report.pdf", "application/pdf"},
                    ContentTypeCase{"data.json", "application/json"},
                    ContentTypeCase{"archive.tar.gz", "application/gzip"},
                    ContentTypeCase{"config.yml", "application/yaml"},
                    // Source text, where the seed list has an unrelated XML format.
                    ContentTypeCase{"main.rs", "text/plain"},
                    // The first of the types the seed list gives for the extension.
                    ContentTypeCase{"run.sh", "application/x-sh"},
                    ContentTypeCase{"/music/live.set/track.ogg", "audio/ogg"},
                    // No extension, a hidden file, a bare dot, an unknown or
                    // non-UTF-8 extension: the generic type.
                    ContentTypeCase{"README", "application/octet-stream"},
                    ContentTypeCase{".bashrc", "application/octet-stream"},
                    ContentTypeCase{"file.", "application/octet-stream"},
                    ContentTypeCase{"..", "application/octet-stream"},
                    ContentTypeCase{"data.unknownext", "application/octet-stream"},
                    ContentTypeCase{"dir.mp4/notes", "application/octet-stream"},
                    ContentTypeCase{"picture.\xFFjpg"s, "application/octet-stream"},
                    ContentTypeCase{"photo.jpg ", "application/octet-stream"},
                    ContentTypeCase{"photo.JP\xC3\x89G"s, "application/octet-stream"}));

// The dot has to be gone already, since ".png" finds nothing. A miss is nullopt and not the
// generic type, so a caller has to bring its own fallback.
TEST(MimeTypeForExtension, LooksUpWithoutTheDotInAnyLetterCase) {
  EXPECT_EQ(mime_type_for_extension("png"), "image/png");
  EXPECT_EQ(mime_type_for_extension("PNG"), "image/png");
  EXPECT_EQ(mime_type_for_extension("Md"), "text/markdown");
  // The first and last rows of the table are reachable.
  EXPECT_EQ(mime_type_for_extension("%"), "application/x-trash");
  EXPECT_EQ(mime_type_for_extension("zst"), "application/zstd");
  EXPECT_EQ(mime_type_for_extension(""), std::nullopt);
  EXPECT_EQ(mime_type_for_extension(".png"), std::nullopt);
  EXPECT_EQ(mime_type_for_extension("nosuchext"), std::nullopt);
}

struct KindCase {
  MediaKind kind;
  // Without the dot; the test puts "x." in front.
  std::vector<std::string> extensions;
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << media_kind_text(c.kind); }

class MediaKindListTest : public testing::TestWithParam<KindCase> {};

// Every extension of the media library's lists, in upper and lower case;
// streamed audio, video and images must also be sent with a type of their family.
TEST_P(MediaKindListTest, ClassifiesEveryListedExtension) {
  const KindCase& c = GetParam();
  // For audio, video and images the text of the kind is also the first part of the MIME type:
  // "video" gives "video/", which video/mp4 starts with.
  const std::string family = std::string(media_kind_text(c.kind)) + "/";
  for (const std::string& extension : c.extensions) {
    std::string upper = extension;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and a plain char may be negative.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(media_kind("x." + extension), c.kind) << extension;
    EXPECT_EQ(media_kind("x." + upper), c.kind) << upper;
    if (c.kind != MediaKind::Text) {
      EXPECT_TRUE(content_type_for("x." + extension).starts_with(family))
          << extension << " -> " << content_type_for("x." + extension);
    } else {
      // Types of text files need not start with text/: sh has application/x-sh and json has
      // application/json. So the check is just that a type other than the generic one is found.
      EXPECT_NE(content_type_for("x." + extension), kOctetStream) << extension;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MediaKindListTest,
    testing::Values(
        KindCase{MediaKind::Video, {"mp4", "m4v", "mov", "mkv", "avi", "mpg", "3gp", "webm", "mpeg", "ts"}},
        KindCase{MediaKind::Image, {"jpg", "png", "gif", "bmp", "tif", "jpeg", "webp", "heic", "tiff"}},
        KindCase{MediaKind::Audio, {"mp3", "wav", "m4a", "aac", "ogg", "aif", "flac", "opus", "aiff"}},
        KindCase{MediaKind::Text,
                 {"c",    "h",    "md",   "rs",   "js",   "py",   "go",   "rb",   "kt",    "cc",      "cs",
                  "sh",   "txt",  "log",  "csv",  "tsv",  "xml",  "yml",  "ini",  "cfg",   "rtf",     "mjs",
                  "tsx",  "jsx",  "php",  "cpp",  "hpp",  "zsh",  "htm",  "css",  "sql",   "text",    "json",
                  "yaml", "toml", "conf", "java", "bash", "html", "scss", "dart", "swift", "markdown"}}),
    [](const testing::TestParamInfo<KindCase>& info) {
      // Names the test after its kind. GoogleTest needs these names to be unique within the suite,
      // so a second row for the same kind would clash; add extensions to the existing row instead.
      return std::string(media_kind_text(info.param.kind));
    });

struct FileKindCase {
  std::string file;
  // The text and not the enum value, so the rows also pin down the spelling that media_kind_text
  // gives.
  std::string_view kind;
};

void PrintTo(const FileKindCase& c, std::ostream* out) { *out << testing::PrintToString(c.file); }

class MediaKindTest : public testing::TestWithParam<FileKindCase> {};

TEST_P(MediaKindTest, ComesFromTheLastExtension) {
  const FileKindCase& c = GetParam();
  EXPECT_EQ(media_kind_text(media_kind(c.file)), c.kind) << c.file;
}

// A leading dot starts the name and not an extension, so .mp3 is a plain file while .hidden.txt is
// text. song.mp3.part goes by part, and movie.mp4/inside has no extension of its own. Having a
// MIME type is not enough for a kind: a pdf has one and is still "file". In the last row the
// literal is split because a 3 right after \x81 would be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Files, MediaKindTest,
    testing::Values(FileKindCase{"notes", "file"}, FileKindCase{"archive.tar.gz", "file"},
                    FileKindCase{"main.C", "text"}, FileKindCase{"README.MD", "text"},
                    FileKindCase{"clip.TS", "video"}, FileKindCase{"B.MP3", "audio"},
                    FileKindCase{"sub/c.JPG", "image"}, FileKindCase{"paper.pdf", "file"},
                    FileKindCase{"letter.doc", "file"}, FileKindCase{"bundle.zip", "file"},
                    FileKindCase{".hidden.txt", "text"}, FileKindCase{".mp3", "file"},
                    FileKindCase{"track.", "file"}, FileKindCase{"song.mp3.part", "file"},
                    FileKindCase{"movie.mp4/inside", "file"}, FileKindCase{"x.m\xFFp3"s, "file"},
                    FileKindCase{"x.mp3 ", "file"},
                    FileKindCase{"x.MP\xC3\x81"
                                 "3"s,
                                 "file"}));

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
