#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/shell.hpp"

// A shell without a window, for tests and command_fixture: a thread of its
// own stands in for the main thread; dialogs answer from a script; what the
// page would have shown or changed (opened addresses, clipboard text,
// notifications, dialogs) is recorded.
namespace quillet::desktop::shell {

// The answer the script gives to one dialog, in the order the dialogs come.
struct DialogStep {
  enum class Kind { PickFolder, Ask, Message };
  Kind kind = Kind::Message;
  std::optional<std::string> folder;  // PickFolder: the folder chosen; none is a cancel
  bool yes = false;                   // Ask: the answer
};

// One thing the shell did, as recorded.
struct ShellEvent {
  std::string kind;    // "open_uri", "clipboard", "notification", "dialog"
  std::string detail;  // the address, the text, "title\nbody", or the dialog's title
};

class HeadlessShell final : public Shell {
 public:
  // `script` answers the dialogs in order; a dialog of another kind than
  // its step, or past the script's end, fails with an error.
  explicit HeadlessShell(std::vector<DialogStep> script = {});
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;
  // Runs what is queued on the main thread, then ends it.
  ~HeadlessShell() override;

  void post_to_main(std::function<void()> work) override;
  // Returns once the main thread has run everything posted before this
  // call. An owner calls it before releasing what those calls use (a
  // command dispatcher): a call that handed its work to another thread can
  // be answered before it has returned on the main thread. Not for the
  // main thread itself.
  void drain();
  bool on_main_thread() const override { return std::this_thread::get_id() == main_.get_id(); }

  std::expected<void, std::string> open_uri(const std::string& uri) override;
  void pick_folder(std::string title,
                   std::function<void(std::expected<std::optional<std::filesystem::path>, std::string>)> done)
      override;
  void ask(MessageBox question, std::function<void(std::expected<bool, std::string>)> done) override;
  void show_message(MessageBox message, std::function<void(std::expected<void, std::string>)> done) override;
  std::expected<void, std::string> write_clipboard(const std::string& text) override;
  std::expected<std::optional<std::string>, std::string> read_clipboard() override;
  void notify(const std::string& title, const std::string& body) override;

  // Makes open_uri fail with `error` from now on (none: succeed again).
  void fail_open_uri(std::optional<std::string> error);
  // Called for each recorded event, on the main thread.
  void on_event(std::function<void(const ShellEvent&)> observer);
  std::vector<ShellEvent> events() const;

 private:
  void record(ShellEvent event);
  // The next step of the script if it is of `kind`, else an error.
  std::expected<DialogStep, std::string> next_step(DialogStep::Kind kind, std::string_view name);
  void run_main();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool ending_ = false;

  std::deque<DialogStep> script_;
  std::optional<std::string> open_uri_error_;
  std::optional<std::string> clipboard_;
  std::function<void(const ShellEvent&)> observer_;
  std::vector<ShellEvent> events_;

  std::thread main_;
};

}  // namespace quillet::desktop::shell
