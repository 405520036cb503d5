#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// What the desktop needs of the application shell: its main thread, opening
// an address with the default application, and the facilities the page uses
// (dialogs, clipboard, notifications). The GTK shell shows the real window;
// the headless shell stands in for it in tests and command_fixture.
namespace quillet::desktop::shell {

enum class MessageKind { Info, Warning, Error };

// A message box or a yes/no question.
struct MessageBox {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Queues `work` to run on the main thread, after what is queued there now.
  // Any thread may call it.
  virtual void post_to_main(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;

  // Opens `uri` with the system's default application for it, without a
  // shell or a console. The error is the launcher's text. Any thread:
  // open_external launches from its command's own worker thread.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;

  // Dialogs, each modal to the window. Main thread; `done` runs once, on the
  // main thread, when the user has answered (or the dialog failed: an error
  // text).
  virtual void pick_folder(std::string title,
                           std::function<void(std::expected<std::optional<std::filesystem::path>, std::string>)>
                               done) = 0;
  virtual void ask(MessageBox question, std::function<void(std::expected<bool, std::string>)> done) = 0;
  virtual void show_message(MessageBox message, std::function<void(std::expected<void, std::string>)> done) = 0;

  // Clipboard text. Main thread.
  virtual std::expected<void, std::string> write_clipboard(const std::string& text) = 0;
  virtual std::expected<std::optional<std::string>, std::string> read_clipboard() = 0;

  // A desktop notification; one that cannot be shown is dropped. Main thread.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace quillet::desktop::shell
