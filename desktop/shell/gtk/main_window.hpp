#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

// The window "main": the web view showing the app page. Closing it only
// hides it. The view leaves the app scheme for nothing: a new-window request
// for an http(s) address goes to the default application, every other new
// window is refused, and so is a main-frame navigation to another scheme.
namespace quillet::desktop::shell {

class MainWindow {
 public:
  using OpenExternal = std::function<void(const std::string& uri)>;

  // `automation` creates the view for WebKitWebDriver's session.
  MainWindow(WebKitWebContext* context, WebKitUserContentManager* content, bool automation,
             OpenExternal open_external);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Starts loading the app page and shows the window.
  void start();

 private:
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  GtkWindow* window_;
  WebKitWebView* view_;
  OpenExternal open_external_;
};

}  // namespace quillet::desktop::shell
