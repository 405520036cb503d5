#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Random numbers for codes, tokens and ids. Every draw comes from the calling
// thread's own cryptographically secure generator (OpenSSL's per-thread DRBG,
// seeded and reseeded from the operating system); no lock is shared between
// threads.
namespace quillet::core {

// A value from 0 to n-1, every value equally likely (rejection sampling, no
// modulo bias). A bound of 0 is treated as 1 and gives 0.
std::uint32_t uniform_below(std::uint32_t n);

// Fills `out` with random bytes.
void random_bytes(std::span<std::byte> out);

// Test seam: while an override lives, the calling thread's raw 32-bit draws
// are taken from `words` in order, before the real generator is used again.
// uniform_below consumes one word per attempt (so a word that the rejection
// step refuses is visible); random_bytes consumes one word per four bytes,
// low byte first. Overrides nest; other threads are not affected.
class ScopedRandomOverride {
 public:
  explicit ScopedRandomOverride(std::vector<std::uint32_t> words);
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

  // Words not drawn yet.
  std::size_t remaining() const { return words_.size() - next_; }

 private:
  friend bool take_override_word(std::uint32_t& word);
  std::vector<std::uint32_t> words_;
  std::size_t next_ = 0;
  ScopedRandomOverride* previous_;
};

}  // namespace quillet::core
