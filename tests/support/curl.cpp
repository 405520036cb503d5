/*
 * Runs the curl program as a subprocess for tests and turns its output into values they can check.
 * One route, curl(), sends the body and the header dump to temporary files, which leaves standard
 * output free for the status code; the other, run_curl(), adds no output options and returns what
 * curl printed with its exit code. Both build their command line and time limit with the same
 * helpers. Pairing posts twice through curl(), carrying the id from the first answer into the
 * second request.
 */
#include "tests/support/curl.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/syntax.hpp"
#include "tests/support/subprocess.hpp"

namespace quillet::test_support {

namespace {

// A temporary file, removed when dropped.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-curl-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in place, so the pattern must be a mutable
    // string. Only the name is needed, so the descriptor is closed at once; on failure the path
    // stays empty, which callers check.
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ::close(fd);
      path_ = pattern;
    }
  }
  ~TempFile() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }
  // A copy would remove the file while the other object still names it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path path_;
};

// The header lines of the last response in a "-D" dump (an interim 100
// Continue comes first when there was one).
std::vector<std::pair<std::string, std::string>> last_headers(const std::string& dump) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new response, so headers of earlier ones, redirects included,
      // are dropped.
      headers.clear();
      continue;
    }
    // Only the first colon splits: "Host: a:80" becomes "host" and "a:80". The blank line that
    // ends a header block has none and is skipped.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    headers.emplace_back(server::http::lower_ascii(line.substr(0, colon)), std::move(value));
  }
  return headers;
}

// curl with its fixed options, then `own`, then the caller's `args`.
std::vector<std::string> curl_command(const std::vector<std::string>& args, std::vector<std::string> own) {
  // The caller's arguments come last so that their --max-time overrides the 20 seconds here.
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "--noproxy", "*"};
  argv.insert(argv.end(), own.begin(), own.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// How long curl may run: 30 s, or longer when the call gives curl a longer
// --max-time of its own (the last one counts, as for curl).
std::chrono::seconds time_limit(const std::vector<std::string>& args) {
  std::chrono::seconds limit(30);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--max-time") continue;
    int seconds = 0;
    const std::string& value = args[i + 1];
    if (std::from_chars(value.data(), value.data() + value.size(), seconds).ec == std::errc()) {
      // The 10 extra seconds let curl report its own timeout first: 60 gives 70, while 5 gives 15,
      // raised to 30.
      limit = std::max(std::chrono::seconds(30), std::chrono::seconds(seconds + 10));
    }
  }
  return limit;
}

}  // namespace

// The comparison is exact and stored names are lower-cased, so ask in lower case; of repeated
// headers the first is returned.
std::optional<std::string> CurlAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

nlohmann::json json_of(const CurlAnswer& answer) {
  // Invalid JSON fails the test without throwing, and the discarded value is still returned, so
  // callers check its type before reading fields.
  auto value = nlohmann::json::parse(answer.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << answer.body;
  return value;
}

std::string pair_with_pin(const std::string& share_api, const std::string& pin) {
  const auto post = [](const std::string& url, const std::string& body) {
    auto answer = curl({"-X", "POST", "-H", "content-type: application/json", "--data-binary", body, url});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(CurlAnswer{});
  };
  const auto pairing = json_of(post(share_api + "/pair/start", "{}"));
  const nlohmann::json confirm{
      {"pairingId", pairing.is_object() ? pairing.value("pairingId", "") : std::string()},
      {"pin", pin},
      {"clientName", "E2E"}};
  const auto confirmed = post(share_api + "/pair/confirm", confirm.dump());
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  const auto grant = json_of(confirmed);
  return grant.is_object() ? grant.value("token", "") : std::string();
}


std::expected<CurlAnswer, std::string> curl(const std::vector<std::string>& args) {
  TempFile body;
  TempFile head;
  if (body.path().empty() || head.path().empty()) return std::unexpected("cannot make temporary files");
  auto run = run_process(
      curl_command(args, {"-o", body.path().string(), "-D", head.path().string(), "-w", "%{http_code}"}),
      time_limit(args));
  if (!run) return std::unexpected(std::move(run.error()));

  CurlAnswer answer;
  answer.exit_code = run->exit_code;
  // Without a response curl prints 000, which gives status 0. A non-zero exit code still comes
  // back as an answer, not as an error.
  std::from_chars(run->out.data(), run->out.data() + run->out.size(), answer.status);
  answer.headers = last_headers(head.contents());
  answer.body = body.contents();
  return answer;
}

std::expected<CurlRun, std::string> run_curl(const std::vector<std::string>& args) {
  TempFile err;
  if (err.path().empty()) return std::unexpected("cannot make a temporary file");
  auto child = ChildProcess::spawn(curl_command(args, {}), err.path());
  if (!child) return std::unexpected(std::move(child.error()));
  const auto limit = time_limit(args);
  // Output is read before waiting, because a child blocked on a full pipe would never exit. Each
  // step gets the whole limit, so together they may take twice as long.
  auto out = child->read_all(limit);
  if (!out) return std::unexpected(std::move(out.error()));
  auto code = child->wait(limit);
  if (!code) return std::unexpected(std::move(code.error()));
  return CurlRun{*code, std::move(*out), err.contents()};
}

}  // namespace quillet::test_support
