// Upload, the media list and media streaming over real sockets: the test
// host as a subprocess on real folders, curl as the client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/curl.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/serve_fixture_process.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives uploads, listings and streams against a host that requires pairing, then compares both
// the HTTP answers and the files on disk. The fixture makes a writable and a read-only share plus
// a separate folder for files to send, pairs once with the writable share and keeps that token.
// Tests send requests through call() or upload() and look straight into the share folders, with no
// route in between. Refusals and byte ranges are tables of cases run by parameterised suites. Two
// tests use sparse files to reach sizes and timings that small files cannot, and TearDown() stops
// the host and checks its exit code.
constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

// A file of `size` bytes that takes no room on disk.
bool make_sparse(const fs::path& path, std::uint64_t size) {
  // Growing the empty file with ftruncate leaves a hole that reads as zeros. A file system that
  // cannot hold such a size makes this return false, and the caller decides whether to skip or
  // fail.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return sized;
}

// Gives the compact JSON text that error answers are compared with, with quotes and other special
// characters escaped.
std::string error_body(std::string_view message) { return nlohmann::json{{"error", message}}.dump(); }

class UploadAndMediaOverSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_dir_ = dir_.path() / "docs";
    sealed_dir_ = dir_.path() / "sealed";
    sources_ = dir_.path() / "sources";
    fs::create_directories(docs_dir_);
    fs::create_directories(sealed_dir_);
    fs::create_directories(sources_);
    FixtureOptions options;
    options.pairing_required = true;
    // The order fixes the indexes used for docs_ and sealed_ below. The true flag makes Sealed
    // read-only, and uploads to it are refused.
    options.shares = {{"Docs", docs_dir_, "local", false, std::nullopt, std::nullopt},
                      {"Sealed", sealed_dir_, "local", true, std::nullopt, std::nullopt}};
    auto started = ServeFixtureProcess::start(QUILLET_SERVE_FIXTURE, options, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    host_.emplace(std::move(*started));
    docs_ = host_->shares()[0].id;
    sealed_ = host_->shares()[1].id;
    // Comes last, as it needs the running host's address and PIN and the share's id. The token is
    // for Docs; a test on Sealed pairs for itself.
    token_ = pair_with_pin(host_->url(api(docs_, "")), host_->pin());
  }

  // A host that crashed or ended badly during a test fails it here, with its log. When SetUp()
  // failed before there was a host, nothing is left to stop.
  void TearDown() override {
    if (!host_) return;
    const auto stopped = host_->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(*stopped, 0) << host_->log();
  }

  // Fails the test only when curl could not be run, and then returns an empty answer so the caller
  // can go on. Exit code and status are for the tests to check.
  CurlAnswer call(const std::string& path, std::vector<std::string> options = {}) {
    options.push_back(host_->url(path));
    auto answer = curl(options);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(CurlAnswer{});
  }
  std::vector<std::string> bearer() const { return {"-H", "Authorization: Bearer " + token_}; }
  std::string api(const std::string& id, const std::string& rest) const {
    return "/api/v1/shares/" + id + rest;
  }
  // curl -F for a file of the sources folder, written first.
  std::vector<std::string> file_field(const std::string& name, const std::string& content,
                                      const std::string& extra = "") {
    // The file goes to the sources folder, never into a share, so whatever turns up in a share
    // came through the upload. The extra text is appended to the -F value as it is, for example
    // ";type=image/jpeg" or ";filename=dir/sub/x.txt".
    write_file(sources_ / name, content);
    return {"-F", "files=@" + (sources_ / name).string() + extra};
  }
  // Flattens the fields behind the token header and keeps their order, which is the order of the
  // parts in the body. A query has to bring its own "?".
  CurlAnswer upload(std::vector<std::vector<std::string>> fields, const std::string& query = "") {
    std::vector<std::string> options = bearer();
    for (auto& field : fields) options.insert(options.end(), field.begin(), field.end());
    return call(api(docs_, "/files/upload") + query, options);
  }


  TempDir dir_;
  fs::path docs_dir_;
  fs::path sealed_dir_;
  fs::path sources_;
  std::optional<ServeFixtureProcess> host_;
  std::string docs_;
  std::string sealed_;
  std::string token_;
};

TEST_F(UploadAndMediaOverSockets, CurlFormWithTwoFilesAndAPlainField) {
  const std::string binary = patterned(300'000);
  // The first content holds a line break followed by two dashes, which is how a boundary line
  // begins, so the parser must not end the part there. The plain field has no file name and is
  // neither stored nor reported. The last file is sent as "dir/sub/x.txt" and kept under its last
  // component, x.txt.
  const auto answer = upload({file_field("a.txt", "alpha\r\n--\r\n"),
                              {"-F", "note=hello"},
                              file_field("b.jpg", binary, ";type=image/jpeg"),
                              file_field("c.bin", "deep", ";filename=dir/sub/x.txt")});
  EXPECT_EQ(answer.exit_code, 0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"uploaded":["a.txt","b.jpg","x.txt"]})");
  EXPECT_EQ(read_file(docs_dir_ / "a.txt"), "alpha\r\n--\r\n");
  // Compared inside EXPECT_TRUE so that a failure does not print 300,000 bytes twice.
  EXPECT_TRUE(read_file(docs_dir_ / "b.jpg") == binary);
  EXPECT_EQ(read_file(docs_dir_ / "x.txt"), "deep");
  // The full listing is compared, so a leftover temporary file or a stored "note" would fail the
  // test.
  EXPECT_EQ(names_in(docs_dir_), (std::vector<std::string>{"a.txt", "b.jpg", "x.txt"}));
  const std::string log = host_->log();
  EXPECT_NE(log.find("file uploaded"), std::string::npos) << log;
}

// Uploads had a 2 MiB cap on the whole body, past which a 3 MiB file was
// refused; there is none now, and both files of such a body are stored.
TEST_F(UploadAndMediaOverSockets, ABodyPastTheOldCapStoresEveryFile) {
  // 3 << 20 is 3,145,728 bytes, while 2 MiB is 2,097,152, so this file alone passes the former
  // limit.
  const std::string big = patterned(3 << 20);
  const auto answer = upload({file_field("small.txt", "small"), file_field("big.bin", big)});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"uploaded":["small.txt","big.bin"]})");
  EXPECT_EQ(read_file(docs_dir_ / "small.txt"), "small");
  EXPECT_TRUE(read_file(docs_dir_ / "big.bin") == big);
  // The answer above keeps the order of sending, small before big; the folder listing is in name
  // order.
  EXPECT_EQ(names_in(docs_dir_), (std::vector<std::string>{"big.bin", "small.txt"}));
}

struct CurlUploadCase {
  std::string name;
  std::vector<std::string> options;  // besides the token; "@src" stands for a source file
  int status;
  std::string body;
  std::string content_type;
};

void PrintTo(const CurlUploadCase& c, std::ostream* out) { *out << c.name; }

// The base fixture is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class CurlUploadRefusals : public UploadAndMediaOverSockets,
                           public ::testing::WithParamInterface<CurlUploadCase> {};

TEST_P(CurlUploadRefusals, AnswerWithTheirTexts) {
  const CurlUploadCase& c = GetParam();
  write_file(sources_ / "src", "content");
  std::vector<std::string> options = bearer();
  for (const std::string& option : c.options) {
    // Keeps the "@" and swaps the three letters after it for the real path. In
    // "f=@src;filename=.." the match is at 2: "f=@" stays, the path follows, and the rest resumes
    // at 6 with ";filename=..".
    const auto at = option.find("@src");
    options.push_back(at == std::string::npos
                          ? option
                          : option.substr(0, at + 1) + (sources_ / "src").string() + option.substr(at + 4));
  }
  const auto answer = call(api(docs_, "/files/upload"), options);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  EXPECT_EQ(answer.header("content-type").value_or(""), c.content_type);
  // A refused upload must leave nothing behind, not even an empty file.
  EXPECT_TRUE(names_in(docs_dir_).empty());
}

// The one refusal text here that comes as plain text and not as a JSON error. A missing boundary
// and a body that is not multipart at all both get it.
const std::string kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";

// No name generator is passed, so GoogleTest numbers the cases and their names may contain spaces.
// The "elsewhere" case has a usable header and fails only once the body is parsed, hence the JSON
// error. "a/.." is refused because its last component is "..". Plain fields alone parse well but
// leave no file to store.
INSTANTIATE_TEST_SUITE_P(
    Upload, CurlUploadRefusals,
    ::testing::Values(
        CurlUploadCase{"no boundary",
                       {"-H", "Content-Type: multipart/form-data", "--data-binary", "--x\r\n\r\n--x--\r\n"},
                       400,
                       kInvalidBoundary,
                       "text/plain; charset=utf-8"},
        CurlUploadCase{"not multipart",
                       {"-H", "Content-Type: text/plain", "--data-binary", "hello"},
                       400,
                       kInvalidBoundary,
                       "text/plain; charset=utf-8"},
        CurlUploadCase{
            "a boundary the body does not use",
            {"-H", "Content-Type: multipart/form-data; boundary=elsewhere", "--data-binary",
             "--x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nA\r\n--x--\r\n"},
            400,
            error_body("malformed upload: " + std::string(kMultipartError)),
            "application/json"},
        CurlUploadCase{
            "dot dot", {"-F", "f=@src;filename=.."}, 400, error_body("invalid filename"), "application/json"},
        CurlUploadCase{"ends in dot dot",
                       {"-F", "f=@src;filename=a/.."},
                       400,
                       error_body("invalid filename"),
                       "application/json"},
        CurlUploadCase{"only plain fields",
                       {"-F", "a=1", "-F", "b=2"},
                       400,
                       error_body("no files in upload"),
                       "application/json"}));

TEST_F(UploadAndMediaOverSockets, ALinkAtTheTargetNameIsRefusedAndAFileIsReplaced) {
  // Seen from the share, the link leads to a file beside it that does not exist yet. An ordinary
  // open for writing would follow the link and create that file outside the share.
  fs::create_symlink("../outside-target.txt", docs_dir_ / "dangling.txt");
  const auto refused = upload({file_field("dangling.txt", "through the link?")});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("path escapes the shared folder"));
  EXPECT_FALSE(fs::exists(dir_.path() / "outside-target.txt"));
  // The link itself must survive too: refusing is not the same as replacing it with a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(docs_dir_ / "dangling.txt"));

  write_file(docs_dir_ / "Notes" / "todo.txt", "old and long content");
  // %2FNotes decodes to /Notes, and the leading slash means the root of the share.
  const auto replaced = upload({file_field("todo.txt", "new")}, "?path=%2FNotes");
  EXPECT_EQ(replaced.status, 200);
  // The new content is shorter than the old, so a file overwritten without being cut would still
  // show the old tail.
  EXPECT_EQ(read_file(docs_dir_ / "Notes" / "todo.txt"), "new");
  EXPECT_EQ(names_in(docs_dir_ / "Notes"), std::vector<std::string>{"todo.txt"});
}

TEST_F(UploadAndMediaOverSockets, AReadOnlyShareTakesNoUpload) {
  // Pairs with Sealed itself, so the 403 comes from the share being read-only and not from a token
  // of another share.
  std::vector<std::string> options{"-H", "Authorization: Bearer " + pair_with_pin(host_->url(api(sealed_, "")), host_->pin())};
  const auto field = file_field("a.txt", "a");
  options.insert(options.end(), field.begin(), field.end());
  const auto answer = call(api(sealed_, "/files/upload"), options);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, error_body("permission denied for this operation"));
  EXPECT_TRUE(names_in(sealed_dir_).empty());
}

TEST_F(UploadAndMediaOverSockets, TheMediaListOfATreeWithTheTokenInTheQuery) {
  // The tree covers the edges of the listing: extensions in upper case, a hidden file, a file
  // inside a hidden folder, and a link to a folder.
  write_file(docs_dir_ / "a.mp3", "aaa");
  write_file(docs_dir_ / "B.MP3", "b");
  write_file(docs_dir_ / "sub" / "c.JPG", "cc");
  write_file(docs_dir_ / ".hidden.txt", "h");
  write_file(docs_dir_ / ".cache" / "d.txt", "dddd");
  fs::create_directory_symlink(docs_dir_ / "sub", docs_dir_ / "linked");

  const auto refused = call(api(docs_, "/media"));
  EXPECT_EQ(refused.status, 401);
  // --get moves the encoded data into the query string of a GET request, which is how the token
  // gets there without a header.
  const auto answer = call(api(docs_, "/media"), {"--get", "--data-urlencode", "token=" + token_});
  EXPECT_EQ(answer.status, 200);
  // With exceptions turned off, bad JSON gives a discarded value that is not an object, so the
  // next check fails and shows the body.
  const auto list = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(list.is_object()) << answer.body;
  std::vector<std::string> seen;
  for (const auto& item : list.at("items")) {
    seen.push_back(item.at("path").get<std::string>() + " " + item.at("type").get<std::string>());
  }
  // Paths sort by byte value: "." before "B" before "a". The hidden file is left out, yet the file
  // in the hidden folder is listed. The link to a folder appears as a plain "file" and is not
  // entered, so c.JPG shows up once.
  EXPECT_EQ(seen, (std::vector<std::string>{"/.cache/d.txt text", "/B.MP3 audio", "/a.mp3 audio",
                                            "/linked file", "/sub/c.JPG image"}));
}

struct CurlRangeCase {
  std::string name;
  std::vector<std::string> options;
  int status;
  std::string content_range;  // empty: none
  // Start and length mark the slice of the test content that the body must equal. The 416 cases
  // leave both at 0, and they are not read there.
  std::size_t start = 0;
  std::size_t length = 0;
};

void PrintTo(const CurlRangeCase& c, std::ostream* out) { *out << c.name; }

class CurlRanges : public UploadAndMediaOverSockets, public ::testing::WithParamInterface<CurlRangeCase> {};

TEST_P(CurlRanges, FollowTheRangeRules) {
  const CurlRangeCase& c = GetParam();
  const std::string content = patterned(1000);
  write_file(docs_dir_ / "Music" / "track 01.flac", content);
  std::vector<std::string> options = c.options;
  // Curl encodes the space in the file name, and --get puts path and token into the query.
  options.insert(options.end(), {"--get", "--data-urlencode", "path=/Music/track 01.flac", "--data-urlencode",
                                 "token=" + token_});
  const auto answer = call(api(docs_, "/media/stream"), options);
  EXPECT_EQ(answer.exit_code, 0);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.header("content-range").value_or(""), c.content_range);
  // A refused range has no body, and its Content-Range gives only the file's size, so the slice
  // checks below do not apply.
  if (c.status == 416) {
    EXPECT_EQ(answer.body, "");
    return;
  }
  // Expected on the whole file as well as on parts, so a client learns from a plain request that
  // it may seek.
  EXPECT_EQ(answer.header("accept-ranges"), "bytes");
  EXPECT_EQ(answer.header("content-length"), std::to_string(c.length));
  // The length is known before sending, so the body must not be chunked.
  EXPECT_FALSE(answer.header("transfer-encoding").has_value());
  EXPECT_TRUE(answer.body == content.substr(c.start, c.length)) << answer.body.size() << " bytes";
}

// Both ends of a range count: 100-199 is 100 bytes. An end past the file is clamped, so 900-5000
// gives 900-999, and a suffix longer than the file gives all of it, still as 206. A start at 1000
// is already past the last byte, 999. Backwards ranges, several ranges and units other than bytes
// are all answered with 416.
INSTANTIATE_TEST_SUITE_P(
    Media, CurlRanges,
    ::testing::Values(CurlRangeCase{"whole", {}, 200, "", 0, 1000},
                      CurlRangeCase{"from zero", {"-r", "0-"}, 206, "bytes 0-999/1000", 0, 1000},
                      CurlRangeCase{"middle", {"-r", "100-199"}, 206, "bytes 100-199/1000", 100, 100},
                      CurlRangeCase{"end clamped", {"-r", "900-5000"}, 206, "bytes 900-999/1000", 900, 100},
                      CurlRangeCase{"suffix", {"-r", "-100"}, 206, "bytes 900-999/1000", 900, 100},
                      CurlRangeCase{"long suffix", {"-r", "-5000"}, 206, "bytes 0-999/1000", 0, 1000},
                      CurlRangeCase{"to the last byte", {"-r", "500-999"}, 206, "bytes 500-999/1000", 500, 500},
                      CurlRangeCase{"the last byte", {"-r", "999-999"}, 206, "bytes 999-999/1000", 999, 1},
                      CurlRangeCase{"one byte", {"-r", "0-0"}, 206, "bytes 0-0/1000", 0, 1},
                      CurlRangeCase{"past the end", {"-r", "1000-"}, 416, "bytes */1000"},
                      CurlRangeCase{"backwards", {"-r", "10-5"}, 416, "bytes */1000"},
                      CurlRangeCase{"two ranges", {"-r", "0-99,200-299"}, 416, "bytes */1000"},
                      CurlRangeCase{"another unit", {"-H", "Range: items=0-5"}, 416, "bytes */1000"}));

TEST_F(UploadAndMediaOverSockets, ARangeAtTheEndOfAnEightGibibyteSparseFile) {
  // 8,589,934,592 bytes, more than 32 bits can count, so a narrowed offset or length anywhere on
  // the way would show.
  constexpr std::uint64_t kSize = 8ull << 30;
  if (!make_sparse(docs_dir_ / "huge.mkv", kSize)) GTEST_SKIP() << "no sparse 8 GiB file here";
  {
    // Opened without O_TRUNC, which would throw away the size that was just set.
    const int fd = ::open((docs_dir_ / "huge.mkv").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end!", 4, static_cast<off_t>(kSize - 4)), 4);
    ::close(fd);
  }
  auto options = bearer();
  // The four bytes written above start at 8589934588, so a range from 8589934590 holds the last
  // two, "d!".
  options.insert(options.end(), {"-r", "8589934590-"});
  const auto tail = call(api(docs_, "/media/stream?path=huge.mkv"), options);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.header("content-range"), "bytes 8589934590-8589934591/8589934592");
  EXPECT_EQ(tail.body, "d!");

  auto head = bearer();
  // -I sends a HEAD request, which checks the full length without moving 8 GiB.
  head.push_back("-I");
  const auto whole = call(api(docs_, "/media/stream?path=huge.mkv"), head);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "8589934592");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
}

// Content-Length goes out first; a file that ends early must show as a
// broken transfer, never as a complete body.
TEST_F(UploadAndMediaOverSockets, AFileThatShrinksMidStreamEndsShortOfItsLength) {
  constexpr std::uint64_t kSize = 64ull << 20;
  const fs::path file = docs_dir_ / "shrinking.mp4";
  ASSERT_TRUE(make_sparse(file, kSize));
  const fs::path out = dir_.path() / "received.bin";
  // Curl runs in the background here, because the file has to change during the transfer. At 4 MiB
  // a second, 64 MiB takes about 16 seconds, which leaves time to shrink it.
  auto client = ChildProcess::spawn({"curl", "-sS", "--max-time", "60", "--limit-rate", "4M", "-o",
                                     out.string(), "-H", "Authorization: Bearer " + token_,
                                     host_->url(api(docs_, "/media/stream?path=shrinking.mp4"))});
  ASSERT_TRUE(client.has_value()) << client.error();
  // The length is announced and some bytes are through before the file shrinks.
  const auto received = [&] {
    // Until curl creates the output file, its size cannot be read. The error code turns that into
    // 0 instead of an exception.
    std::error_code ec;
    const auto size = fs::file_size(out, ec);
    return ec ? 0 : size;
  };
  // Waits up to 10 seconds, 400 times 25 ms, and stops at the first bytes received.
  for (int wait = 0; wait < 400 && received() == 0; ++wait) std::this_thread::sleep_for(25ms);
  // Shrinking before the stream has begun would only announce a smaller length and end in a
  // complete transfer.
  ASSERT_GT(received(), 0u);
  // Cuts the file to 1 MiB, so the announced 64 MiB can no longer be read from it.
  fs::resize_file(file, 1 << 20);
  const auto exit_code = client->wait(60s);
  ASSERT_TRUE(exit_code.has_value()) << exit_code.error();
  EXPECT_EQ(*exit_code, 18);  // curl: partial file
  EXPECT_LT(fs::file_size(out), kSize);
}

TEST_F(UploadAndMediaOverSockets, StreamRefusals) {
  write_file(docs_dir_ / "folder" / "x.txt", "x");
  // The file exists outside the share, so the answer to "../secret.txt" must be a refusal and not
  // "not found".
  write_file(dir_.path() / "secret.txt", "secret");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // With no path at all, the answer is the same as for a folder. A repeated path is refused as
  // well, and its empty body here means that the text is not compared.
  for (const Case& c : {Case{"", 400, error_body("path is not a file")},
                        Case{"?path=folder", 400, error_body("path is not a file")},
                        Case{"?path=nope.mp3", 404, error_body("not found")},
                        Case{"?path=..%2Fsecret.txt", 403, error_body("path escapes the shared folder")},
                        Case{"?path=a&path=b", 400, ""}}) {
    const auto answer = call(api(docs_, "/media/stream" + c.query), bearer());
    EXPECT_EQ(answer.status, c.status) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.query;
    }
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
