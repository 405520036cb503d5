#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>

// The answer channel of one call from the page: a command of the command
// table or a shell call (dialogs, clipboard, notifications).
namespace quillet::desktop::shell {

// What a call answers with: the JSON text of its result, or an error text
// that fails the call.
using Answer = std::expected<std::string, std::string>;

// The means to answer one call, exactly once. A Responder is move-only and
// answering consumes it (`std::move(responder).answer(...)`), so a second
// answer cannot be written; one that is dropped unanswered (a task thrown
// away at shutdown, a body that threw) fails the call with kNoAnswer, so no
// call stays open. The deliver function runs on the thread that answers
// (any thread); a shell that must reply on its main thread posts there.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;

  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void answer(Answer answer) &&;
  // A result: JSON text.
  void ok(std::string json) && { std::move(*this).answer(Answer(std::move(json))); }
  void fail(std::string error) && { std::move(*this).answer(std::unexpected(std::move(error))); }

 private:
  Deliver deliver_;
};

}  // namespace quillet::desktop::shell
