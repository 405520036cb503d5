#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// Helpers shared by the fuzz harnesses. Each harness defines the engine's
// entry point,
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
//
// and nothing else, so the same source links with libFuzzer, with an AFL++
// driver or with replay_main.cpp.
namespace quillet::fuzz {

// A broken invariant: says which, then aborts so that every engine records
// the input as a crash.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// The input as text, taken apart from the front. Harnesses frame their
// inputs as lines so that the seed files stay readable.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  bool has(char separator) const { return rest_.find(separator) != std::string_view::npos; }

  // The first byte (0 when there is none).
  unsigned char byte() {
    if (rest_.empty()) return 0;
    const auto first = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return first;
  }

  // The text before the next `separator`, which is consumed; everything
  // that is left when there is none.
  std::string_view until(char separator) {
    const std::size_t end = rest_.find(separator);
    const std::string_view piece = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return piece;
  }

  std::string_view rest() {
    const std::string_view all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes away. Stays empty() when it cannot be made.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (base / std::string(prefix)).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = std::filesystem::canonical(pattern, ec);
    if (ec) path_.clear();
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quillet::fuzz
