/*
 * Installs two scripts and a message handler on a WebKit content manager, and answers each message
 * through run_bridge_call. The constructor fills the script templates and adds one to an isolated
 * world and one to the page's own world. A message then reaches on_message, which keeps the reply
 * alive while the command runs and posts the finished envelope to the main thread. The dispatcher
 * and the shell are held by reference, so both must outlive the bridge.
 */
#include "desktop/shell/gtk/page_bridge.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "core/json_record.hpp"
#include "desktop/page_bridge_calls.hpp"
#include "desktop/shell/gtk/app_scheme.hpp"

namespace quillet::desktop::shell {

namespace {

constexpr std::string_view kRequestEvent = "quillet-bridge-request";
constexpr std::string_view kReplyEvent = "quillet-bridge-reply";

// The config and the file prefix are turned into JSON before they are inserted, while the names go
// in as they are.
std::string filled(std::string_view name, const PageConfig& config, const std::string& file_prefix) {
  std::string script = shell_resource_text(name);
  replace_all(script, "@SCHEME@", kAppScheme);
  replace_all(script, "@HANDLER@", kBridgeHandler);
  replace_all(script, "@REQUEST_EVENT@", kRequestEvent);
  replace_all(script, "@REPLY_EVENT@", kReplyEvent);
  replace_all(script, "@CONFIG@", page_config_json(config));
  replace_all(script, "@FILE_PREFIX@", core::write_json(file_prefix));
  return script;
}

// A null `world` selects the page's own script world. The manager keeps its own reference to the
// script, so the one made here is dropped at the end.
void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// The reply and the script context it answers into, held until the call
// has answered (which may be on another thread; the answer is handed to
// the main thread).
struct PendingReply {
  // Both arguments are only lent for the length of the signal, so each gets a reference here that
  // the destructor gives back.
  PendingReply(WebKitScriptMessageReply* taken_reply, JSCValue* value)
      : reply(webkit_script_message_reply_ref(taken_reply)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))) {}
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

}  // namespace

PageBridge::PageBridge(WebKitUserContentManager* manager, CommandDispatcher& dispatcher, Shell& shell,
                       const PageConfig& config, const std::string& file_prefix)
    : manager_(manager), dispatcher_(dispatcher), shell_(shell) {
  g_object_ref(manager_);
  add_script(manager_, filled("bridge_world.js", config, file_prefix), kBridgeWorld);
  add_script(manager_, filled("bridge_page.js", config, file_prefix), nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening. The detail after "::" limits the signal to this handler's name.
  handler_id_ = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kBridgeHandler, kBridgeWorld);
}

PageBridge::~PageBridge() {
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, kBridgeHandler, kBridgeWorld);
  g_signal_handler_disconnect(manager_, handler_id_);
  g_object_unref(manager_);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  auto pending = std::make_shared<PendingReply>(reply, value);
  std::string request;
  // A value that is not a string leaves `request` empty, and the call still goes through
  // run_bridge_call.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    request = text;
    g_free(text);
  }
  Shell& shell = self->shell_;
  // The lambda goes into copyable function objects, so the non-copyable PendingReply is shared;
  // the last copy to go releases it.
  run_bridge_call(request, self->dispatcher_, shell, [pending, &shell](std::string envelope) {
    shell.post_to_main([pending, envelope = std::move(envelope)] {
      JSCValue* answer = jsc_value_new_string(pending->context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer);
      g_object_unref(answer);
    });
  });
  // TRUE tells WebKit the message is handled, even though the reply may come later.
  return TRUE;
}

}  // namespace quillet::desktop::shell
