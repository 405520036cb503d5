#include "desktop/shell/gtk/main_window.hpp"

#include <string_view>

#include "core/log.hpp"
#include "desktop/shell/gtk/app_scheme.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop::shell {

namespace {

std::string_view scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

bool is_web_address(std::string_view uri) {
  const auto scheme = scheme_of(uri);
  return scheme == "http" || scheme == "https";
}

const char* request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Every refusal is told in the log, so that one can be waited for; a
// data: address is cut short.
void log_refused(std::string_view what, std::string_view uri) {
  constexpr std::size_t kShownLength = 120;
  core::log::debug(kDesktopLogTarget, what, {{"uri", std::string(uri.substr(0, kShownLength))}});
}

}  // namespace

MainWindow::MainWindow(WebKitWebContext* context, WebKitUserContentManager* content, bool automation,
                       OpenExternal open_external)
    : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      view_(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                         nullptr))),
      open_external_(std::move(open_external)) {
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, std::string(kProductName).c_str());
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry minimum{};
  minimum.min_width = kWindowMinWidth;
  minimum.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/app/morvane/quillet/shell/icons/128x128.png", nullptr)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // A close request hides the window; the page and its timers run on.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // A refused or failed navigation away leaves the page as it was, instead
  // of WebKit's error page in its place.
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer) -> gboolean {
                     return scheme_of(uri ? uri : "") != kAppScheme;
                   }),
                   nullptr);
}

MainWindow::~MainWindow() {
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainWindow::start() {
  webkit_web_view_load_uri(view_, kAppStartUri);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = request_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (is_web_address(uri)) {
        self->open_external_(uri);
      } else {
        log_refused("new window refused", uri);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Frames may show http(s) pages (the policy's frame-src); nothing may
      // navigate to another scheme (about:, file:, data:, a program's own).
      // WebKitGTK does not say here which frame navigates, and an about:
      // page has no response to refuse below, so about:blank is refused for
      // every frame: the page's own frames never load it, and a frame's
      // first empty document is no navigation.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string_view uri = request_uri(webkit_navigation_action_get_request(action));
      if (scheme_of(uri) != kAppScheme && !is_web_address(uri)) {
        log_refused("navigation refused", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Only here does WebKitGTK say whether the main frame is navigating:
      // the page is never replaced by anything but the app scheme's.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const std::string_view uri = request_uri(webkit_response_policy_decision_get_request(response));
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && scheme_of(uri) != kAppScheme) {
        log_refused("navigation refused", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

}  // namespace quillet::desktop::shell
