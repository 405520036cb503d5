#include "desktop/shell/gtk/program.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/creation_mask.hpp"
#include "core/log.hpp"
#include "desktop/daily_log.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/file_server.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/page_config.hpp"
#include "desktop/private_folder.hpp"
#include "desktop/relay_connector.hpp"
#include "desktop/runtime.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/shell/gtk/app_scheme.hpp"
#include "desktop/shell/gtk/gtk_shell.hpp"
#include "desktop/shell/gtk/main_window.hpp"
#include "desktop/shell/gtk/page_bridge.hpp"
#include "desktop/shell/gtk/second_launch_watch.hpp"
#include "desktop/shell/gtk/tray.hpp"
#include "desktop/texts.hpp"

// The page's and the shell's files (quillet_resources.c, generated).
extern "C" void quillet_resources_register_resource(void);

namespace quillet::desktop::shell {

namespace {

namespace fs = std::filesystem;

// The product's web address handed to the page: a build setting
// (QUILLET_PRODUCT_URL), a placeholder until the product has one.
constexpr std::string_view kProductUrl = QUILLET_PRODUCT_URL;

int stop_startup(std::string_view reason) {
  std::fprintf(stderr, "%s%.*s\n", std::string(kBuildFailed).c_str(), static_cast<int>(reason.size()),
               reason.data());
  return kExitStartupFailed;
}

bool wants_automation(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAutomationFlag) return true;
  }
  return false;
}

std::string working_folder() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return ec ? std::string() : here.string();
}

// Website data (local storage and the like) under the user's data folder,
// so that the page keeps what it stored across restarts. It holds the hosts
// the page joined, and the cache what it showed of them: both folders are
// the user's alone. Folders that cannot be made so (someone else's, a link)
// are not written to; the page then keeps nothing past this run.
WebKitWebContext* new_web_context(bool automation) {
  const fs::path data = fs::path(g_get_user_data_dir()) / "quillet" / "web-data";
  const fs::path cache = fs::path(g_get_user_cache_dir()) / "quillet" / "web-cache";
  WebKitWebsiteDataManager* manager = nullptr;
  if (make_private_folder(data) && make_private_folder(cache)) {
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    core::log::warn(kDesktopLogTarget, "website data cannot be kept private; the page keeps nothing past this run",
                    {{"folder", data.string()}});
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
  return context;
}

// WebKitWebDriver's session drives the one window there is.
void serve_automation(WebKitWebContext* context, WebKitWebView* view) {
  g_signal_connect(context, "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, std::string(kProductName).c_str());
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(session, "create-web-view",
                                      G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
                                        return WEBKIT_WEB_VIEW(view);
                                      }),
                                      view);
                   }),
                   view);
}

std::string file_server_prefix(std::unique_ptr<FileServer>& server) {
  // Only what the owner shares may be shown, as the settings hold it now.
  auto started = FileServer::start([] { return HostManager::share_folders(); });
  if (!started) {
    core::log::warn(kDesktopLogTarget, "local files cannot be shown", {{"error", started.error()}});
    return "";
  }
  server = std::move(*started);
  return server->url_prefix();
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread and before GTK and WebKit start: what WebKit's
  // processes make in the website data folders (local storage, caches),
  // and what every process it launches later makes there, is the user's
  // alone (folders 0700, files 0600), however a backup or a chmod of a
  // parent opens the way to it. What this program makes for others keeps
  // the user's own mask (core/creation_mask.hpp).
  core::narrow_creation_mask(kPrivateCreationMask);
  // A later launch hands over to the running instance before any window,
  // and before logging: it leaves no line in the running one's log.
  std::optional<PrimaryInstance> instance;
  const auto instance_folder = single_instance_folder();
  if (instance_folder) {
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    auto claimed = claim_single_instance(*instance_folder, kAppIdentifier,
                                         second_launch_message(working_folder(), arguments),
                                         kSecondLaunchConnectTime);
    if (!claimed) return stop_startup(claimed.error());
    if (std::holds_alternative<HandedOver>(*claimed)) return kExitOk;
    instance = std::move(std::get<PrimaryInstance>(*claimed));
  }
  std::optional<LoggingGuard> logging = install_logging();
  if (!instance_folder) core::log::warn(kDesktopLogTarget, "no folder for the single-instance lock; starting anyway");

  quillet_resources_register_resource();
  g_set_prgname(std::string(kAppIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return stop_startup("cannot open the display (a graphical session is needed)");
  const bool automation = wants_automation(argc, argv);

  Runtime listener(kListenerThreads);
  HostManager manager(HostManager::Parts{listener.executor(), std::make_shared<RelayConnector>(), nullptr, nullptr});

  WebKitWebContext* context = new_web_context(automation);
  const PageConfig config{usage_url_from_environment(), std::string(kProductUrl)};
  register_app_scheme(context,
                      content_security_policy(shell_resource_text("content_security_policy.txt"), config.usage_url));
  WebKitUserContentManager* content = webkit_user_content_manager_new();

  std::unique_ptr<GtkShell> shell;
  MainWindow window(context, content, automation, [&shell](const std::string& uri) {
    if (auto opened = shell->open_uri(uri); !opened) {
      core::log::warn(kDesktopLogTarget, "cannot open a link", {{"error", opened.error()}});
    }
  });
  shell = std::make_unique<GtkShell>(window.window());
  if (automation) serve_automation(context, window.view());

  CommandDispatcher dispatcher(*shell, manager);
  std::unique_ptr<FileServer> file_server;
  PageBridge bridge(content, dispatcher, *shell, config, file_server_prefix(file_server));

  std::optional<SecondLaunchWatch> second_launches;
  if (instance) {
    second_launches.emplace(instance->listener.get(), [&shell](const std::string&) { shell->show_main_window(); });
  }
  int exit_code = kExitOk;
  Tray tray(instance_folder.value_or(fs::temp_directory_path()), [&shell] { shell->show_main_window(); },
            [&exit_code] {
              exit_code = kExitOk;
              gtk_main_quit();
            });

  // The session's end (SIGTERM) and Ctrl-C where scripts/run started it
  // quit as the tray's "Quit Zephlet" does.
  for (const int number : {SIGTERM, SIGINT}) {
    g_unix_signal_add(number, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  window.start();
  gtk_main();

  // Quitting ends the process as it is: a running host (its listener, the
  // relay, the advertisement) ends with it, and nothing waits for its
  // connections to finish.
  core::log::info(kDesktopLogTarget, "Zephlet quitting");
  if (logging) logging->writer->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(exit_code);
}

}  // namespace quillet::desktop::shell
