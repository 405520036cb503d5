/*
 * Provides the shell's facilities through GTK, GIO and libnotify. The folder chooser and the
 * dialogs return at once and deliver their answer later from the main loop, while opening an
 * address and using the clipboard give their result directly. Callbacks cross the C interfaces as
 * heap objects behind a void pointer, each paired with a function that deletes it. GTK is used on
 * the main thread, and work from other threads gets there through post_to_main.
 */
#include "desktop/shell/gtk/gtk_shell.hpp"

#include <gio/gdesktopappinfo.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

#include "core/creation_mask.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop::shell {

namespace {

// Takes a GError's message and frees it.
std::string take_error(GError* error, std::string_view fallback) {
  // A null error is allowed and gives the fallback; otherwise the error is freed here and the
  // caller must not use it again.
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// The application that opens `uri` by default: the handler of its scheme,
// else the one of what the address names.
GAppInfo* default_handler(const std::string& uri, GError** error) {
  // A file: address with no handler set for its scheme falls through to the handler for the file's
  // type. Only that second lookup can set the error. The caller owns the application returned.
  if (char* scheme = g_uri_parse_scheme(uri.c_str())) {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
    if (app != nullptr) return app;
  }
  GFile* file = g_file_new_for_uri(uri.c_str());
  GAppInfo* app = g_file_query_default_handler(file, nullptr, error);
  g_object_unref(file);
  return app;
}

// Runs in a launched program between fork and exec.
void use_starting_mask(gpointer mask) { ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask))); }

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info:
      return GTK_MESSAGE_INFO;
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  // Reached only by a value outside the three enumerators.
  return GTK_MESSAGE_INFO;
}

// Keeps a callback on the heap so that a signal's data pointer can carry it; the function given at
// connection deletes it with the handler.
template <class Callback>
struct Boxed {
  Callback callback;
};

}  // namespace

// The constructing thread is recorded as the main one, which on_main_thread compares against. The
// result of notify_init decides both whether notify sends anything and whether the destructor
// shuts libnotify down.
GtkShell::GtkShell(GtkWindow* window) : window_(window), main_thread_(std::this_thread::get_id()) {
  notifications_ = notify_init(std::string(kProductName).c_str()) != FALSE;
}

GtkShell::~GtkShell() {
  if (notifications_) notify_uninit();
}

void GtkShell::post_to_main(std::function<void()> work) {
  // Idle sources of one priority run in the order they were added.
  auto* boxed = new std::function<void()>(std::move(work));
  // The main loop runs the work, even when the caller is already on the main thread. The default
  // priority keeps it from waiting behind ordinary events, as usual idle work does.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the work run once and lets GLib call the function that deletes
        // the box.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::expected<void, std::string> GtkShell::open_uri(const std::string& uri) {
  GError* error = nullptr;
  GAppInfo* app = default_handler(uri, &error);
  if (app == nullptr) return std::unexpected(take_error(error, "cannot open " + uri));
  // The launch only reads the list, so a single node on the stack is enough.
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  bool launched = false;
  const auto mask = core::starting_creation_mask();
  // The hook that runs in the child exists only for desktop-file applications, so other handlers,
  // or an unknown mask, take the plain launch. The mask travels as a number inside the pointer,
  // which leaves nothing to free.
  if (mask && G_IS_DESKTOP_APP_INFO(app)) {
    // The program opened for the user makes its files with the user's mask,
    // not with the narrower one of this program (core/creation_mask.hpp).
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                         use_starting_mask, GUINT_TO_POINTER(*mask), nullptr,
                                                         nullptr, &error) != FALSE;
  } else {
    launched = g_app_info_launch_uris(app, &uris, nullptr, &error) != FALSE;
  }
  g_object_unref(app);
  if (!launched) return std::unexpected(take_error(error, "cannot open " + uri));
  return {};
}

void GtkShell::pick_folder(
    std::string title,
    std::function<void(std::expected<std::optional<std::filesystem::path>, std::string>)> done) {
  // The reference made here keeps the chooser alive while it is shown; the response handler drops
  // it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? std::string(kProductName).c_str() : title.c_str(), window_,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  using Done = decltype(done);
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        auto& answer = static_cast<Boxed<Done>*>(data)->callback;
        // Stays empty when the user cancels or the choice has no local path; the caller gets that
        // as a success without a folder, not as an error.
        std::optional<std::filesystem::path> folder;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); path != nullptr) {
            folder = std::filesystem::path(path);
            g_free(path);
          }
        }
        // Dropping the dialog can delete the box that holds the callback, so the callback is moved
        // out first. It runs last, when the chooser has been released.
        auto callback = std::move(answer);
        g_object_unref(dialog);
        callback(std::move(folder));
      }),
      new Boxed<Done>{std::move(done)},
      [](gpointer data, GClosure*) { delete static_cast<Boxed<Done>*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkShell::open_dialog(const MessageBox& box, GtkButtonsType buttons, std::function<void(int)> done) {
  // The message is passed through "%s", so a percent sign in it is shown as text and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(box.kind), buttons, "%s", box.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.empty() ? std::string(kProductName).c_str() : box.title.c_str());
  using Done = std::function<void(int)>;
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        // Destroying the dialog removes the handler and its box, hence the move beforehand; the
        // callback may then open another dialog.
        auto callback = std::move(static_cast<Boxed<Done>*>(data)->callback);
        gtk_widget_destroy(GTK_WIDGET(self));
        callback(response);
      }),
      new Boxed<Done>{std::move(done)},
      [](gpointer data, GClosure*) { delete static_cast<Boxed<Done>*>(data); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

// Only Yes gives true. No and closing the dialog both give false, so a dismissed question counts
// as declined.
void GtkShell::ask(MessageBox question, std::function<void(std::expected<bool, std::string>)> done) {
  open_dialog(question, GTK_BUTTONS_YES_NO,
              [done = std::move(done)](int response) { done(response == GTK_RESPONSE_YES); });
}

void GtkShell::show_message(MessageBox message, std::function<void(std::expected<void, std::string>)> done) {
  // The response is ignored because OK and closing both mean that the message is done with.
  open_dialog(message, GTK_BUTTONS_OK, [done = std::move(done)](int) { done({}); });
}

std::expected<void, std::string> GtkShell::write_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The length is in bytes, and GTK keeps its own copy of the text.
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Leaves the text with a clipboard manager, where one runs, so that it
  // outlives the program.
  gtk_clipboard_store(clipboard);
  return {};
}

std::expected<std::optional<std::string>, std::string> GtkShell::read_clipboard() {
  // GTK runs the main loop while it waits for the clipboard's owner, so other events and posted
  // work can run before this returns. Null means there was no text to be had, which is answered as
  // an empty success.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::optional<std::string>();
  std::string value = text;
  g_free(text);
  return std::optional<std::string>(std::move(value));
}

void GtkShell::notify(const std::string& title, const std::string& body) {
  if (!notifications_) return;
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  // Without a notification service the send fails; the page is not told.
  if (!notify_notification_show(notification, &error) && error != nullptr) g_error_free(error);
  g_object_unref(notification);
}

void GtkShell::show_main_window() {
  // A close request only hides the window, so it may have to be shown again before it can be
  // restored and raised.
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

}  // namespace quillet::desktop::shell
