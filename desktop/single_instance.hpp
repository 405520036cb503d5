#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/file_descriptor.hpp"

// One instance of the program per user: the first holds an exclusive flock
// on "<identifier>.lock" and listens on the Unix socket "<identifier>.sock"
// beside it; a later launch finds the lock held and sends the first its
// working folder and arguments over the socket instead of starting.
namespace quillet::desktop {

// Where the lock, the socket and the tray's image live: $XDG_RUNTIME_DIR
// when it is an absolute path to a folder of the user's own, mode 0700,
// else the folder "quillet/run" of the user's cache ($XDG_CACHE_HOME, else
// ~/.cache), made 0700 and the user's own. Never the settings folder, which
// holds what is backed up and kept. None when no such folder can be had.
std::optional<std::filesystem::path> single_instance_folder();

// The first instance: the lock (held while the descriptor stays open) and
// the listening socket (non-blocking, close-on-exec).
struct PrimaryInstance {
  core::FileDescriptor lock;
  core::FileDescriptor listener;
  std::filesystem::path socket_path;
};

// A later launch, which has handed its message to the first instance.
struct HandedOver {};

using InstanceRole = std::variant<PrimaryInstance, HandedOver>;

// Takes the lock in `folder`, named after `identifier`. Holding it, a
// socket file left by an instance that died is replaced. Finding it held,
// sends `message` to the instance that holds it, retrying the connection
// for up to `connect_time` while that instance is still starting. Errors:
// the lock file cannot be opened, or the first instance cannot be reached.
std::expected<InstanceRole, std::string> claim_single_instance(
    const std::filesystem::path& folder, std::string_view identifier, std::string_view message,
    std::chrono::milliseconds connect_time);

// The message of a second launch: the working folder, then each argument,
// joined by "|".
std::string second_launch_message(const std::filesystem::path& working_folder,
                                  const std::vector<std::string>& arguments);

// Reads a second launch's message from an accepted connection: what it
// sends until it closes, at most `limit` bytes (the rest is not read).
class LaunchMessageReader {
 public:
  explicit LaunchMessageReader(std::size_t limit) : limit_(limit) {}
  // Reads what `fd` (non-blocking) has now. True once the message is
  // complete: the peer closed, the limit was reached, or reading failed.
  bool read_available(int fd);
  const std::string& message() const { return message_; }

 private:
  std::size_t limit_;
  std::string message_;
};

}  // namespace quillet::desktop
