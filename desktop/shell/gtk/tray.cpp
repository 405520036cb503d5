/*
 * Writes the icon file, builds a two-item menu and shows both through an app indicator. The menu
 * items call straight into the function objects stored in the Tray, so those members must live as
 * long as the menu does. The icon is written before the indicator that refers to it is created.
 */
#include "desktop/shell/gtk/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "desktop/texts.hpp"

namespace quillet::desktop::shell {

namespace {

constexpr const char* kTrayId = "main";
constexpr const char* kIconResource = "/app/morvane/quillet/shell/icons/128x128.png";

// The host looks the icon up by name in the folder the item names.
void write_icon(const std::filesystem::path& folder) {
  // When the resource is missing no file is written, and the constructor carries on with the menu
  // and the indicator.
  GBytes* bytes = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The file's base name must equal the icon name given to the indicator, which is kAppIdentifier
  // in both places.
  const std::string path = (folder / (std::string(kAppIdentifier) + ".png")).string();
  g_file_set_contents(path.c_str(), data, static_cast<gssize>(size), nullptr);
  g_bytes_unref(bytes);
}

// `action` is kept as a bare pointer and called on each activation, so it must outlive the item.
GtkWidget* menu_item(const std::string_view text, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  g_signal_connect(item, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
                   action);
  return item;
}

}  // namespace

Tray::Tray(const std::filesystem::path& icon_folder, std::function<void()> show, std::function<void()> quit)
    : show_(std::move(show)), quit_(std::move(quit)) {
  write_icon(icon_folder);
  menu_ = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes this object an owner, which the
  // destructor's unref relies on.
  g_object_ref_sink(menu_);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), menu_item(kShowItem, &show_));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), menu_item(kQuitItem, &quit_));
  gtk_widget_show_all(menu_);

  AppIndicator* indicator = app_indicator_new_with_path(kTrayId, std::string(kAppIdentifier).c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_folder.c_str());
  app_indicator_set_title(indicator, std::string(kProductName).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = G_OBJECT(indicator);
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    // Destroying takes the menu apart, while our own reference keeps the memory valid until the
    // unref.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

}  // namespace quillet::desktop::shell
