// The local file server, asked by the real curl: files inside its roots
// only, links resolved first, the secret and its own Host required, GET and
// HEAD with Range, and the content type by extension.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/file_server.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using test_support::curl;
using test_support::write_file;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is a subfolder of the temporary folder, so a test can place files outside the root
    // that are still removed with it.
    home_ = temp_.path() / "home";
    fs::create_directories(home_ / "Pictures");
    auto started = FileServer::start(home_);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
  }

  test_support::TempDir temp_;
  fs::path home_;
  // Declared last and so destroyed first: the server is gone before its folder is deleted.
  std::unique_ptr<FileServer> server_;
};

TEST_F(FileServerTest, ServesAFileInsideTheRootWithItsTypeAndRanges) {
  const std::string content = test_support::patterned(300'000);
  write_file(home_ / "Pictures" / "a cat ü.png", content);
  const std::string url = server_->url_for(home_ / "Pictures" / "a cat ü.png");
  EXPECT_TRUE(url.starts_with(server_->url_prefix()));
  // The space becomes %20, and ü becomes %C3%BC, the escapes of its two UTF-8 bytes.
  EXPECT_NE(url.find("a%20cat%20%C3%BC.png"), std::string::npos) << url;

  auto whole = curl({url});
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);
  EXPECT_EQ(whole->header("content-type"), "image/png");
  EXPECT_EQ(whole->header("accept-ranges"), "bytes");

  // Both ends of a range are included, so 100000-100009 is ten bytes.
  auto part = curl({"-H", "Range: bytes=100000-100009", url});
  ASSERT_TRUE(part.has_value()) << part.error();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(100000, 10));
  EXPECT_EQ(part->header("content-range"), "bytes 100000-100009/300000");

  // A range without a start asks for the last bytes of the file, here five.
  auto tail = curl({"-H", "Range: bytes=-5", url});
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, content.substr(content.size() - 5));

  auto beyond = curl({"-H", "Range: bytes=400000-", url});
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->header("content-range"), "bytes */300000");

  auto head = curl({"-I", url});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "300000");
  // With -I curl asks by HEAD. A byte of value 1 has no place in header text, so finding one would
  // mean that file content was sent.
  EXPECT_EQ(head->body.find("\x01"), std::string::npos);
}

TEST_F(FileServerTest, RefusesWhatLiesOutsideTheRoot) {
  const fs::path outside = temp_.path() / "outside.txt";
  write_file(outside, "secret");
  write_file(home_ / "inside.txt", "fine");
  // The links differ only in where they end: the first two leave the root, the third stays in it
  // and must be served.
  fs::create_symlink(outside, home_ / "link-out.txt");
  fs::create_symlink(temp_.path(), home_ / "folder-link");
  fs::create_symlink(home_ / "inside.txt", home_ / "link-in.txt");
  fs::create_directory(home_ / "folder");

  struct Case {
    std::string name;
    std::string url;
    int status;
  };
  const std::string prefix = server_->url_prefix();
  // A file that is missing and one that is out of bounds get the same 404, so the answer does not
  // tell whether a path outside exists. In the dot-dot case the slash is written as %2F, and once
  // decoded the path names outside.txt beside the root.
  const Case cases[] = {
      {"inside", server_->url_for(home_ / "inside.txt"), 200},
      {"a link to a file inside", server_->url_for(home_ / "link-in.txt"), 200},
      {"a file outside", server_->url_for(outside), 404},
      {"a link to a file outside", server_->url_for(home_ / "link-out.txt"), 404},
      {"through a link to a folder outside", server_->url_for(home_ / "folder-link" / "outside.txt"), 404},
      {"up and out with dot-dot", prefix + home_.relative_path().string() + "/..%2Foutside.txt", 404},
      {"a folder", server_->url_for(home_ / "folder"), 404},
      {"the root itself", server_->url_for(home_), 404},
      {"a missing file", server_->url_for(home_ / "missing.txt"), 404},
      {"a system file", server_->url_for("/etc/passwd"), 404},
  };
  for (const Case& c : cases) {
    // --path-as-is keeps curl from resolving dot segments itself, so the server gets the path as
    // written.
    auto answer = curl({"--path-as-is", c.url});
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << c.url;
    if (c.status == 404) {
      EXPECT_EQ(answer->body, "") << c.name;
    }
  }
}

// With the configured shares as its roots, the server shows what they
// hold as they are at each request, and nothing else of the home folder;
// a request under another Host name gets nothing.
TEST(FileServerSharesTest, ServesOnlyTheSharesAndOnlyToItsOwnHost) {
  test_support::TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path photos = home / "Photos";
  write_file(photos / "cat.png", "cat");
  write_file(home / ".ssh" / "id_ed25519", "private key");
  // The server may ask for the roots from a thread of its own while the test changes the list, so
  // both sides take this lock.
  std::mutex mutex;
  std::vector<fs::path> shares{photos};
  // The callable returns a copy made under the lock. It refers to mutex and shares, which are
  // declared before the server and so outlive it.
  auto started = FileServer::start([&] {
    std::lock_guard lock(mutex);
    return shares;
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto& server = *started;
  const auto status = [](const std::vector<std::string>& options) {
    auto answer = curl(options);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // 0 is no HTTP status, so a failed request cannot match an expected one.
    return answer ? answer->status : 0;
  };
  const std::string cat = server->url_for(photos / "cat.png");
  EXPECT_EQ(status({cat}), 200);
  EXPECT_EQ(status({server->url_for(home / ".ssh" / "id_ed25519")}), 404);
  // The name has to match in full: even the bare address without a port is refused.
  for (const char* host : {"Host: localhost", "Host: attacker.example:80", "Host: 127.0.0.1"}) {
    EXPECT_EQ(status({"-H", host, cat}), 404) << host;
  }
  {
    std::lock_guard lock(mutex);
    shares.clear();
  }
  // The same URL gave 200 before. No restart is needed for a removed share to stop being served.
  EXPECT_EQ(status({cat}), 404);
}

TEST_F(FileServerTest, AWrongSecretOrMethodGetsNothing) {
  write_file(home_ / "inside.txt", "fine");
  const std::string url = server_->url_for(home_ / "inside.txt");
  const std::string prefix = server_->url_prefix();
  // The prefix ends in a slash, so the search starts one character before it and finds the slash
  // in front of the last segment. The 32 characters after that one are the secret.
  const std::string secret = prefix.substr(prefix.rfind('/', prefix.size() - 2) + 1, 32);
  ASSERT_EQ(secret.size(), 32u) << prefix;

  std::string wrong = url;
  // Replaces one character by a different one, so the wrong secret keeps the right length.
  wrong.replace(wrong.find(secret), 1, secret[0] == '0' ? "1" : "0");
  std::string without = url;
  // The extra character is the slash after the secret, so no empty segment is left in the path.
  without.erase(without.find(secret), secret.size() + 1);
  for (const std::string& refused : {wrong, without}) {
    auto answer = curl({refused});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 404) << refused;
    EXPECT_EQ(answer->body, "");
  }

  auto posted = curl({"-X", "POST", "--data", "x", url});
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 405);
  EXPECT_EQ(posted->header("allow"), "GET, HEAD");

  // Each start draws a secret of its own.
  auto other = FileServer::start(home_);
  ASSERT_TRUE(other.has_value());
  // Only the last segments are compared. The whole prefixes could differ in another part, such as
  // the port, even if the secrets were the same.
  EXPECT_NE((*other)->url_prefix().substr((*other)->url_prefix().rfind('/', (*other)->url_prefix().size() - 2)),
            prefix.substr(prefix.rfind('/', prefix.size() - 2)));
}

// The root must exist when the server starts. A missing one is reported through the result, with a
// message, and no server is returned.
TEST(FileServerStart, AMissingRootIsAnError) {
  test_support::TempDir temp;
  auto started = FileServer::start(temp.path() / "missing");
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("cannot resolve"), std::string::npos) << started.error();
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
