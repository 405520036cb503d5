#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>

// The tray icon "main" with its menu "Show Zephlet" / "Quit Zephlet", as a
// StatusNotifierItem (libayatana-appindicator). Where no tray host runs,
// the library finds none and there is simply no icon.
namespace quillet::desktop::shell {

class Tray {
 public:
  // `icon_folder` receives the icon file the tray host reads.
  Tray(const std::filesystem::path& icon_folder, std::function<void()> show, std::function<void()> quit);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

 private:
  std::function<void()> show_;
  std::function<void()> quit_;
  GtkWidget* menu_ = nullptr;
  GObject* indicator_ = nullptr;
};

}  // namespace quillet::desktop::shell
