#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The first instance's ear for later launches: accepts on the single-
// instance socket from GLib's main loop and hands each complete message to
// its callback, on the main thread.
namespace quillet::desktop::shell {

class SecondLaunchWatch {
 public:
  // `listener` (non-blocking) stays owned by the caller and must outlive this.
  SecondLaunchWatch(int listener, std::function<void(std::string message)> on_message);
  SecondLaunchWatch(const SecondLaunchWatch&) = delete;
  SecondLaunchWatch& operator=(const SecondLaunchWatch&) = delete;
  ~SecondLaunchWatch();

  struct Connection;

 private:
  static gboolean on_listener(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_connection(gint fd, GIOCondition condition, gpointer connection);
  void finish(Connection* connection);

  int listener_;
  std::function<void(std::string)> on_message_;
  guint source_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace quillet::desktop::shell
