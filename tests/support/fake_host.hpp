#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/subprocess.hpp"

// The join client's Python peers (desktop/join/tests/*.py, whose folder the
// binary gets as QUILLET_JOIN_TEST_DIR), and fake_host.py as another host
// that answers what a real one never does (hangs, cut or slow bodies, any
// status).
namespace quillet::test_support {

// Starts one of the Python peers of these tests (`script` in this folder,
// run with Debian's python3), which prints "port N" once it listens. Sets
// `child` and answers N, or fails the test and answers nothing.
inline std::string start_peer(std::optional<ChildProcess>& child, const std::string& script,
                              const std::vector<std::string>& args,
                              const std::optional<std::filesystem::path>& stderr_file = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(QUILLET_JOIN_TEST_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = ChildProcess::spawn(argv, stderr_file);
  if (!started) {
    ADD_FAILURE() << started.error();
    return "";
  }
  child.emplace(std::move(*started));
  const auto line = child->read_line(std::chrono::seconds(10));
  if (!line || !line->starts_with("port ")) {
    ADD_FAILURE() << script << " did not start: " << line.value_or(line.error());
    return "";
  }
  return line->substr(5);
}

class FakeHost {
 public:
  explicit FakeHost(const std::vector<std::string>& mode)
      : base_("http://127.0.0.1:" + start_peer(child_, "fake_host.py", mode)) {}

  const std::string& base() const { return base_; }

  // The connections and requests seen so far (waits `quiet` for each more).
  std::vector<nlohmann::json> seen(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    while (child_) {
      auto line = child_->read_line(quiet);
      if (!line) break;
      lines_.push_back(nlohmann::json::parse(*line));
    }
    return lines_;
  }
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    for (const auto& line : seen()) {
      if (line.contains("target")) out.push_back(line);
    }
    return out;
  }
  std::size_t connections() {
    std::size_t count = 0;
    for (const auto& line : seen()) count += line.contains("connection") ? 1 : 0;
    return count;
  }

 private:
  std::optional<ChildProcess> child_;  // first: base_ starts it
  std::string base_;
  std::vector<nlohmann::json> lines_;
};

// How long `work` takes.
template <class F>
std::chrono::milliseconds timed(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace quillet::test_support
