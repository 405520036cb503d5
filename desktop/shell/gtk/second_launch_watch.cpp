/*
 * Collects messages from later launches without blocking the main loop. One GLib source accepts
 * connections, and each accepted connection gets a source of its own that feeds its reader until
 * the message is complete. finish then drops the connection and calls back.
 */
#include "desktop/shell/gtk/second_launch_watch.hpp"

#include <glib-unix.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/file_descriptor.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop::shell {

namespace {
// Later launches talk one at a time; more at once than this are let go.
constexpr std::size_t kMostConnections = 8;
}  // namespace

// Held by unique_ptr, so the address given to GLib stays valid when the vector grows.
struct SecondLaunchWatch::Connection {
  SecondLaunchWatch* watch;
  core::FileDescriptor fd;
  LaunchMessageReader reader{kSecondLaunchMessageLimit};
  guint source = 0;
};

SecondLaunchWatch::SecondLaunchWatch(int listener, std::function<void(std::string)> on_message)
    : listener_(listener), on_message_(std::move(on_message)) {
  source_ = g_unix_fd_add(listener_, G_IO_IN, on_listener, this);
}

SecondLaunchWatch::~SecondLaunchWatch() {
  g_source_remove(source_);
  // The sources hold raw pointers to the connections, so they go before the vector frees those.
  for (const auto& connection : connections_) g_source_remove(connection->source);
}

gboolean SecondLaunchWatch::on_listener(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<SecondLaunchWatch*>(data);
  for (;;) {
    core::FileDescriptor accepted(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted) break;
    // With eight open, a ninth is accepted and closed at once; `continue` keeps emptying the
    // backlog until accept4 fails.
    if (self->connections_.size() >= kMostConnections) continue;
    auto connection = std::make_unique<Connection>(Connection{self, std::move(accepted)});
    connection->source = g_unix_fd_add(connection->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       on_connection, connection.get());
    self->connections_.push_back(std::move(connection));
  }
  return G_SOURCE_CONTINUE;
}

gboolean SecondLaunchWatch::on_connection(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  if (!connection->reader.read_available(fd)) return G_SOURCE_CONTINUE;
  connection->watch->finish(connection);
  return G_SOURCE_REMOVE;
}

void SecondLaunchWatch::finish(Connection* connection) {
  // Taken out first, because the erase destroys the reader along with the connection.
  std::string message = connection->reader.message();
  std::erase_if(connections_, [connection](const auto& held) { return held.get() == connection; });
  on_message_(std::move(message));
}

}  // namespace quillet::desktop::shell
