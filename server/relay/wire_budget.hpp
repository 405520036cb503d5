#pragma once

#include <cstddef>

// Memory that the messages still arriving on many connections share. A
// reader takes its part before it grows its buffers past what every
// connection holds anyway, and gives it back once the message is out, so
// that peers which send most of a large message and never its end cannot
// make the process hold more than the owner of the budget allows.
// Implementations are thread-safe: connections read on many threads.
namespace quillet::server::relay {

class WireBudget {
 public:
  virtual ~WireBudget() = default;
  // False when `bytes` more do not fit: nothing is taken then.
  virtual bool take(std::size_t bytes) = 0;
  virtual void give_back(std::size_t bytes) = 0;
};

}  // namespace quillet::server::relay
