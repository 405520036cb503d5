/*
 * Answers the page's dialog, clipboard and notification calls by looking the call's name up in a
 * fixed table and running the row that matches. A row unpacks the JSON arguments into typed
 * values, then passes them with the responder to a plain function that talks to the Shell. The
 * responder is moved along this path, so one place at a time owns the duty to answer: clipboard
 * and notification functions answer before they return, while dialog functions park it in the
 * callback the shell runs later.
 */
#include "desktop/shell_calls.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

using shell::Answer;
using shell::MessageBox;
using shell::MessageKind;
using shell::Responder;
using shell::Shell;

struct ShellCallRow {
  std::string_view name;
  // Takes the responder by value, so a row that ends without answering destroys it, and that fails
  // the call with kNoAnswer.
  std::function<void(Shell&, const CommandArgs&, Responder)> run;
};

// A row whose body gets the responder and the arguments named by `keys`.
template <class... Args>
ShellCallRow shell_call(std::string_view name, std::array<std::string_view, sizeof...(Args)> keys,
                        void (*body)(Shell&, Responder, Args...)) {
  // The argument types are deduced from the body's signature, and each value is read under the key
  // at the same position.
  return ShellCallRow{name, [name, keys, body](Shell& shell, const CommandArgs& args, Responder responder) {
                        auto values = read_arguments<Args...>(args, name, keys);
                        // The body is not run on bad arguments: dialog.ask without a message fails
                        // here and no dialog opens.
                        if (!values) return std::move(responder).fail(std::move(values.error()));
                        std::apply([&](auto&&... value) { body(shell, std::move(responder), std::move(value)...); },
                                   std::move(*values));
                      }};
}

// An empty optional becomes the JSON text null, a string its quoted JSON form. A value that cannot
// be written becomes the error that fails the call.
Answer json_text(const std::optional<std::string>& value) {
  auto text = core::write_json_record(value);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// An absent kind means Info. The match is exact, so "warning" gives Warning while "Warning" is
// refused with an argument error naming the key kind.
std::expected<MessageBox, std::string> message_box(std::string_view call, std::string title, std::string message,
                                                   const std::optional<std::string>& kind) {
  MessageBox box{std::move(title), std::move(message), MessageKind::Info};
  if (!kind || *kind == "info") return box;
  if (*kind == "warning") {
    box.kind = MessageKind::Warning;
  } else if (*kind == "error") {
    box.kind = MessageKind::Error;
  } else {
    return std::unexpected(argument_error(call, "kind", "unknown message kind " + core::write_json(*kind)));
  }
  return box;
}

// The toolkit glue may copy a dialog's callback, so the one-shot responder
// travels behind a shared pointer.
std::shared_ptr<Responder> shared(Responder responder) {
  // Every copy of the callback shares this one Responder: if the last copy goes away unanswered
  // the call fails with kNoAnswer, and a second run of the callback would abort in answer.
  return std::make_shared<Responder>(std::move(responder));
}

void pick_folder(Shell& shell, Responder responder, std::optional<std::string> title) {
  shell.pick_folder(title.value_or(""), [answer = shared(std::move(responder))](auto picked) {
    if (!picked) return std::move(*answer).fail(std::move(picked.error()));
    std::optional<std::string> path;
    // A path is bytes that need not be UTF-8, which JSON text must be. When the user cancels, path
    // stays empty and the answer is null.
    if (*picked) path = core::lossy_utf8((*picked)->native());
    std::move(*answer).answer(json_text(path));
  });
}

void ask(Shell& shell, Responder responder, std::string title, std::string message,
         std::optional<std::string> kind) {
  // The kind is checked while the responder is still held here; once moved into the callback it
  // could no longer be failed from this function.
  auto box = message_box("dialog.ask", std::move(title), std::move(message), kind);
  if (!box) return std::move(responder).fail(std::move(box.error()));
  shell.ask(std::move(*box), [answer = shared(std::move(responder))](std::expected<bool, std::string>&& yes) {
    if (!yes) return std::move(*answer).fail(std::move(yes.error()));
    std::move(*answer).ok(*yes ? "true" : "false");
  });
}

void show_message(Shell& shell, Responder responder, std::string title, std::string message,
                  std::optional<std::string> kind) {
  auto box = message_box("dialog.message", std::move(title), std::move(message), kind);
  if (!box) return std::move(responder).fail(std::move(box.error()));
  shell.show_message(std::move(*box),
                     [answer = shared(std::move(responder))](std::expected<void, std::string> shown) {
                       if (!shown) return std::move(*answer).fail(std::move(shown.error()));
                       std::move(*answer).ok("null");
                     });
}

void write_clipboard(Shell& shell, Responder responder, std::string text) {
  auto written = shell.write_clipboard(text);
  if (!written) return std::move(responder).fail(std::move(written.error()));
  std::move(responder).ok("null");
}

void read_clipboard(Shell& shell, Responder responder) {
  auto text = shell.read_clipboard();
  if (!text) return std::move(responder).fail(std::move(text.error()));
  // A clipboard without text is a result, answered as null, and not a failure.
  std::move(responder).answer(json_text(*text));
}

// Notifications need no permission on this desktop.
void notification_permission(Shell&, Responder responder) {
  // Written through json_text because the answer must be JSON: the word goes out in quotes, not
  // bare.
  std::move(responder).answer(json_text(std::string(kNotificationGranted)));
}

void send_notification(Shell& shell, Responder responder, std::string title, std::string body) {
  // The shell reports nothing back, so the null answer does not tell the page whether the
  // notification was shown.
  shell.notify(title, body);
  std::move(responder).ok("null");
}

// Built on first use and then shared. Keys must stand in the order of the function's parameters:
// swapping "title" and "message" would still compile, since both are strings, and would show them
// in each other's place.
const std::vector<ShellCallRow>& shell_call_table() {
  static const std::vector<ShellCallRow> rows{
      shell_call("dialog.pick_folder", {"title"}, pick_folder),
      shell_call("dialog.ask", {"title", "message", "kind"}, ask),
      shell_call("dialog.message", {"title", "message", "kind"}, show_message),
      shell_call("clipboard.write_text", {"text"}, write_clipboard),
      shell_call("clipboard.read_text", {}, read_clipboard),
      shell_call("notification.permission", {}, notification_permission),
      shell_call("notification.request_permission", {}, notification_permission),
      shell_call("notification.send", {"title", "body"}, send_notification),
  };
  return rows;
}

}  // namespace

std::expected<void, Responder> dispatch_shell_call(Shell& shell, std::string_view name, const CommandArgs& args,
                                                   Responder responder) {
  for (const ShellCallRow& row : shell_call_table()) {
    if (row.name == name) {
      row.run(shell, args, std::move(responder));
      // Success means only that the name was known; a call that failed says so through its
      // responder.
      return {};
    }
  }
  // No row matched, so the responder has not been moved from and the caller can still answer it.
  return std::unexpected(std::move(responder));
}

}  // namespace quillet::desktop
