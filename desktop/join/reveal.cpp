#include "desktop/join/reveal.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/join/glib_error.hpp"
#include "desktop/join/texts.hpp"

namespace quillet::desktop::join {

namespace {

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct TextDeleter {
  void operator()(gchar* text) const { g_free(text); }
};

// True when a file manager on the session bus took the call. A connection
// of our own, closed again, so nothing of it outlives the call; without a
// session bus address nothing is tried (no autolaunch).
bool show_over_dbus(const std::filesystem::path& file) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* raw_error = nullptr;
  const std::unique_ptr<GDBusConnection, ObjectDeleter> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!bus) return false;
  const std::unique_ptr<gchar, TextDeleter> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  if (!uri) return false;
  const gchar* uris[] = {uri.get(), nullptr};
  raw_error = nullptr;
  const std::unique_ptr<GVariant, VariantDeleter> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerCallTimeoutMs,
      nullptr, &raw_error));
  error.reset(raw_error);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return reply != nullptr;
}

// xdg-open on the folder, not waited for: GLib's spawn without
// G_SPAWN_DO_NOT_REAP_CHILD detaches it through an intermediate child, gives
// it /dev/null for its standard streams and closes our other descriptors.
void open_folder(const std::filesystem::path& folder) {
  std::string program(kFolderOpener);
  std::string target = folder.string();
  gchar* argv[] = {program.data(), target.data(), nullptr};
  g_spawn_async(nullptr, argv, nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void reveal_in_file_manager(const std::filesystem::path& file) {
  if (show_over_dbus(file)) return;
  open_folder(file.parent_path());
}

}  // namespace quillet::desktop::join
