// Uploads of files far larger than any buffer, over real sockets: the test
// host as a subprocess on real folders, curl (or a raw socket) as the
// client, on the LAN and through the relay service. Files arrive whole and
// byte for byte, the host's memory stays flat, and whatever ends an upload
// early (a client that leaves, a full disk, the host stopping) leaves no
// file behind under any name.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/file_descriptor.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/relay_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/serve_fixture_process.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// What an upload of any size may add to the host's resident memory.
constexpr std::size_t kMemoryGrowthKib = 64 * 1024;

// A file of `size` bytes whose every MiB differs, written in pieces.
void write_big(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block = patterned(kMiB);
  for (std::size_t done = 0; done < size; done += block.size()) {
    const std::string stamp = std::to_string(done);
    std::copy(stamp.begin(), stamp.end(), block.begin());
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  auto cmp = ChildProcess::spawn({"cmp", "-s", a.string(), b.string()});
  return cmp && cmp->wait(60s) == ExitCode{0};
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// The host's open descriptors on files inside `folder`: an upload in
// progress holds one (on a file of no name, or of a temporary one).
std::size_t open_files_in(pid_t pid, const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    const auto target = fs::read_symlink(fd.path(), ignored).string();
    if (target.starts_with(folder.string() + "/")) ++count;
  }
  return count;
}

std::string error_body(std::string_view message) { return nlohmann::json{{"error", message}}.dump(); }

class StreamedUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_dir_ = fs::canonical(dir_.path()) / "docs";
    sources_ = dir_.path() / "sources";
    fs::create_directories(docs_dir_);
    fs::create_directories(sources_);
  }

  void TearDown() override {
    if (host_) {
      const auto stopped = host_->stop();
      EXPECT_TRUE(stopped.has_value()) << (stopped ? "" : stopped.error());
    }
    if (mounted_) ::umount2(docs_dir_.c_str(), MNT_DETACH);
  }

  // Starts `binary` (serve_fixture or relay_host) with the one share Docs.
  void start_host(const std::string& binary, const std::string& scope = "local") {
    FixtureOptions options;
    options.shares = {{"Docs", docs_dir_, scope, false, std::nullopt, std::nullopt}};
    auto started = ServeFixtureProcess::start(binary, options, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    host_.emplace(std::move(*started));
    base_ = host_->public_url().empty() ? host_->url("") : host_->public_url();
    docs_ = host_->shares()[0].id;
    token_ = pair_with_pin(api(""), host_->pin());
    ASSERT_FALSE(token_.empty());
  }

  std::string api(const std::string& rest) const { return base_ + "/api/v1/shares/" + docs_ + rest; }

  CurlAnswer call(const std::string& url, std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--max-time", "300", url});
    auto answer = curl(options);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(CurlAnswer{});
  }


  std::vector<std::string> upload_args(const fs::path& file) const {
    return {"-H", "Authorization: Bearer " + token_, "-H", "Expect:", "-F", "files=@" + file.string()};
  }

  // Uploads `file` with curl, holding the host's memory to the bound.
  void upload_whole(const fs::path& file) {
    const std::size_t before = status_kib(host_->pid(), "VmRSS");
    ASSERT_GT(before, 0u);
    const auto answer = call(api("/files/upload"), upload_args(file));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, nlohmann::json({{"uploaded", {file.filename().string()}}}).dump());
    EXPECT_EQ(names_in(docs_dir_), std::vector<std::string>{file.filename().string()});
    EXPECT_TRUE(same_bytes(file, docs_dir_ / file.filename()));
    const std::size_t peak = status_kib(host_->pid(), "VmHWM");
#ifndef QUILLET_SANITIZED
    EXPECT_LT(peak - std::min(peak, before), kMemoryGrowthKib) << "from " << before << " KiB to " << peak;
#else
    // The sanitizer's allocator keeps freed blocks in quarantine (256 MiB),
    // so resident memory says nothing of what the host holds.
    static_cast<void>(peak);
#endif
  }

  // The upload has ended on the host's side: no descriptor of it is open.
  void expect_nothing_left() {
    EXPECT_TRUE(eventually([&] { return open_files_in(host_->pid(), docs_dir_) == 0; }, 20s))
        << "the host still holds a file in the share";
    EXPECT_TRUE(names_in(docs_dir_).empty());
  }

  TempDir dir_;
  fs::path docs_dir_;
  fs::path sources_;
  std::optional<ServeFixtureProcess> host_;
  std::string base_;
  std::string docs_;
  std::string token_;
  bool mounted_ = false;
};

// Far past the 2 MiB that once bounded every body: 200 MiB goes through
// whole, in flat memory.
TEST_F(StreamedUploads, ALargeFileOnTheLanArrivesWholeInBoundedMemory) {
  start_host(QUILLET_SERVE_FIXTURE);
  const fs::path file = sources_ / "video.mp4";
  write_big(file, 200 * kMiB);
  upload_whole(file);
}

TEST_F(StreamedUploads, AFileThroughTheRelayArrivesWholeInBoundedMemory) {
  // The relay as it starts by default: it sets no bound of its own on a
  // relayed body.
  auto relay = RelayProcess::start(QUILLET_RELAY_BINARY, {}, dir_.path());
  ASSERT_TRUE(relay.has_value()) << relay.error();
  const ScopedEnv relay_url("QUILLET_RELAY_URL", relay->relay_address());
  start_host(QUILLET_RELAY_HOST, "remote");
  ASSERT_FALSE(host_->public_url().empty());
  const fs::path file = sources_ / "photos.zip";
  write_big(file, 40 * kMiB);
  upload_whole(file);
}

// The JSON routes read small records: a big body is refused unread.
TEST_F(StreamedUploads, AMebibyteOfJsonIsRefusedWith413) {
  start_host(QUILLET_SERVE_FIXTURE);
  const fs::path body = sources_ / "big.json";
  write_file(body, "{\"pairingId\":\"" + std::string(kMiB, 'p') + "\",\"pin\":\"1\",\"clientName\":\"x\"}");
  const auto answer = call(api("/pair/confirm"), {"-X", "POST", "-H", "content-type: application/json",
                                                  "--data-binary", "@" + body.string()});
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
}

// A client that leaves in the middle of a file: nothing of it stays, and
// the host goes on serving.
TEST_F(StreamedUploads, AnUploadBrokenOffLeavesNoFile) {
  start_host(QUILLET_SERVE_FIXTURE);
  const std::string boundary = "b0undary";
  const std::string start = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"half.bin\"\r\n\r\n";
  const std::string head = "POST /api/v1/shares/" + docs_ +
                           "/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nContent-Length: " + std::to_string(100 * kMiB) + "\r\n\r\n" + start;
  {
    core::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(host_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(socket.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string piece(kMiB, 'h');
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(::send(socket.get(), piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    ASSERT_TRUE(eventually([&] { return open_files_in(host_->pid(), docs_dir_) == 1; }));
  }  // closed mid-file
  expect_nothing_left();
  const fs::path after = sources_ / "after.txt";
  write_file(after, "still serving");
  EXPECT_EQ(call(api("/files/upload"), upload_args(after)).status, 200);
}

// A full disk answers 507 with a sentence, and gives back all it took.
TEST_F(StreamedUploads, AFullDiskAnswers507AndLeavesNoFile) {
  if (::mount("tmpfs", docs_dir_.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  mounted_ = true;
  start_host(QUILLET_SERVE_FIXTURE);
  struct statvfs empty {};
  ASSERT_EQ(::statvfs(docs_dir_.c_str(), &empty), 0);
  const fs::path file = sources_ / "too-big.bin";
  write_big(file, 20 * kMiB);
  const auto answer = call(api("/files/upload"), upload_args(file));
  EXPECT_EQ(answer.status, 507);
  EXPECT_EQ(answer.body, error_body("There is not enough free space on the host's disk for this upload; nothing "
                                    "of the file was kept."));
  expect_nothing_left();
  struct statvfs after {};
  ASSERT_EQ(::statvfs(docs_dir_.c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, empty.f_bfree);
}

// The host stops while a file arrives that would take far longer than the
// stop lets it: the upload ends, the host exits cleanly, and the file is
// nowhere.
TEST_F(StreamedUploads, AStopDuringAnUploadLeavesNoFile) {
  start_host(QUILLET_SERVE_FIXTURE);
  const fs::path file = sources_ / "slow.bin";
  write_big(file, 64 * kMiB);
  std::vector<std::string> args{"curl", "-sS", "-o", "/dev/null", "--limit-rate", "2M"};
  for (const std::string& arg : upload_args(file)) args.push_back(arg);
  args.push_back(api("/files/upload"));
  auto client = ChildProcess::spawn(args);
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(eventually([&] { return open_files_in(host_->pid(), docs_dir_) == 1; }));
  const auto stopped = host_->stop(60s);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, ExitCode{0}) << host_->log();
  host_.reset();
  EXPECT_TRUE(names_in(docs_dir_).empty());
  client->signal(SIGTERM);
  client->wait(10s);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
