#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "desktop/shell/shell.hpp"

// The shell of the real program: GTK's main loop is the main thread, the
// window "main" holds the web view, and the facilities of the page are
// GTK's own (native file chooser, message dialogs, the clipboard) and
// libnotify's.
namespace quillet::desktop::shell {

class GtkShell final : public Shell {
 public:
  // Created on the thread that runs GTK's main loop, after gtk_init.
  explicit GtkShell(GtkWindow* window);
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;
  ~GtkShell() override;

  void post_to_main(std::function<void()> work) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  std::expected<void, std::string> open_uri(const std::string& uri) override;
  void pick_folder(std::string title,
                   std::function<void(std::expected<std::optional<std::filesystem::path>, std::string>)> done)
      override;
  void ask(MessageBox question, std::function<void(std::expected<bool, std::string>)> done) override;
  void show_message(MessageBox message, std::function<void(std::expected<void, std::string>)> done) override;
  std::expected<void, std::string> write_clipboard(const std::string& text) override;
  std::expected<std::optional<std::string>, std::string> read_clipboard() override;
  void notify(const std::string& title, const std::string& body) override;

  // Shows the window, restores it from the minimized state and gives it the
  // focus, in that order.
  void show_main_window();

 private:
  void open_dialog(const MessageBox& box, GtkButtonsType buttons, std::function<void(int response)> done);

  GtkWindow* window_;
  std::thread::id main_thread_;
  bool notifications_ = false;
};

}  // namespace quillet::desktop::shell
