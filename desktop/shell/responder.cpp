#include "desktop/shell/responder.hpp"

#include <cstdio>
#include <cstdlib>

#include "desktop/texts.hpp"

namespace quillet::desktop::shell {

Responder::~Responder() {
  if (deliver_) std::exchange(deliver_, nullptr)(std::unexpected(std::string(kNoAnswer)));
}

void Responder::answer(Answer answer) && {
  if (!deliver_) {
    // Only a moved-from Responder gets here: a bug in the caller.
    std::fputs("answer on a Responder that was moved from\n", stderr);
    std::abort();
  }
  std::exchange(deliver_, nullptr)(std::move(answer));
}

}  // namespace quillet::desktop::shell
