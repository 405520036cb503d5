#include "core/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quillet::core {

// The next injected word of this thread's innermost override, if any.
bool take_override_word(std::uint32_t& word);

namespace {

thread_local ScopedRandomOverride* current_override = nullptr;

// OpenSSL keeps one DRBG per thread, seeded from the kernel and reseeded on
// its own schedule and after fork. Should it ever fail, the kernel's source
// serves directly; without any secure source there is nothing safe to return.
void secure_bytes(std::span<std::byte> out) {
  constexpr std::size_t kChunk = 1 << 16;  // RAND_bytes takes an int length
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t chunk = std::min(kChunk, out.size() - filled);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + filled), static_cast<int>(chunk)) != 1)
      break;
    filled += chunk;
  }
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::abort();
    }
  }
}

std::uint32_t draw_word() {
  std::uint32_t word;
  if (take_override_word(word)) return word;
  std::array<std::byte, sizeof word> bytes;
  secure_bytes(bytes);
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

}  // namespace

bool take_override_word(std::uint32_t& word) {
  ScopedRandomOverride* active = current_override;
  if (active == nullptr || active->next_ == active->words_.size()) return false;
  word = active->words_[active->next_++];
  return true;
}

ScopedRandomOverride::ScopedRandomOverride(std::vector<std::uint32_t> words)
    : words_(std::move(words)), previous_(current_override) {
  current_override = this;
}

ScopedRandomOverride::~ScopedRandomOverride() { current_override = previous_; }

std::uint32_t uniform_below(std::uint32_t n) {
  if (n <= 1) return 0;
  // 2^32 is not a multiple of n in general: the last (2^32 mod n) words would
  // make the low results more likely, so they are drawn again.
  constexpr std::uint64_t kWords = std::uint64_t{1} << 32;
  const std::uint64_t accepted = kWords - kWords % n;
  for (;;) {
    const std::uint32_t word = draw_word();
    if (word < accepted) return word % n;
  }
}

void random_bytes(std::span<std::byte> out) {
  if (current_override == nullptr || current_override->remaining() == 0) {
    secure_bytes(out);
    return;
  }
  for (std::size_t at = 0; at < out.size(); at += sizeof(std::uint32_t)) {
    std::uint32_t word = draw_word();
    for (std::size_t i = at; i < out.size() && i < at + sizeof word; ++i) {
      out[i] = static_cast<std::byte>(word & 0xFF);
      word >>= 8;
    }
  }
}

}  // namespace quillet::core
