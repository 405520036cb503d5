#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "desktop/dispatcher.hpp"
#include "desktop/page_config.hpp"
#include "desktop/shell/shell.hpp"

// window.quillet in the web view. The native message handler exists only in
// an isolated script world of ours, whose script runs in the top frame of
// the app page alone; the page's world gets window.quillet, which reaches
// that world through same-document events. So the page's own frames (hosts
// on the network, which the policy lets it show) see no handler at all and
// cannot post to it.
namespace quillet::desktop::shell {

inline constexpr const char* kBridgeHandler = "quillet";
inline constexpr const char* kBridgeWorld = "quillet-bridge";

class PageBridge {
 public:
  // Adds the two scripts and the handler to `manager`. `file_prefix` is the
  // file server's URL prefix (convertFileSrc).
  PageBridge(WebKitUserContentManager* manager, CommandDispatcher& dispatcher, Shell& shell,
             const PageConfig& config, const std::string& file_prefix);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;
  ~PageBridge();

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);

  WebKitUserContentManager* manager_;
  CommandDispatcher& dispatcher_;
  Shell& shell_;
  gulong handler_id_ = 0;
};

}  // namespace quillet::desktop::shell
