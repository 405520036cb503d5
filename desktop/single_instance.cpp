/*
 * Decides whether this launch becomes the running instance or passes its message to the one
 * already there. An exclusive lock on a file settles the question; the socket beside it only
 * carries messages. The lock is therefore taken before the socket file is touched, and the winner
 * keeps both descriptors open in PrimaryInstance. The loser connects, writes its folder and
 * arguments and closes, and the winner collects those bytes with LaunchMessageReader.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "desktop/private_folder.hpp"

namespace quillet::desktop {

namespace {

using core::FileDescriptor;
namespace fs = std::filesystem;

// Reads errno, so call it directly after the call that failed, before another one can overwrite
// it.
std::string errno_text(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path and its closing NUL must both fit in sun_path, hence >= and not >: with a 108-byte
  // array, 107 characters is the longest path accepted.
  if (text.size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Call only while holding the lock. The unlink must come before bind, which fails when a file
// already exists at the path.
std::expected<FileDescriptor, std::string> listen_on(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  // Holding the lock, any socket file here is one a dead instance left.
  ::unlink(path.c_str());
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(errno_text("cannot create socket", path));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(socket.get(), 8) != 0) {
    return std::unexpected(errno_text("cannot listen on", path));
  }
  return socket;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that would
    // end the process. A send may take only part of the data, so the loop goes on with the rest.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Each attempt uses a fresh socket and any connect failure is retried every 50 ms. The deadline is
// checked after an attempt, so even a connect_time of zero tries once. Returning closes the
// socket, which is how the reader learns that the message is complete.
std::expected<void, std::string> hand_over(const fs::path& path, std::string_view message,
                                           std::chrono::milliseconds connect_time) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  const auto deadline = std::chrono::steady_clock::now() + connect_time;
  for (;;) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(errno_text("cannot create socket", path));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (!send_all(socket.get(), message)) return std::unexpected(errno_text("cannot write to", path));
      return {};
    }
    // The first instance holds the lock but may not listen yet.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(errno_text("cannot reach the running instance at", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::optional<fs::path> single_instance_folder() {
  const auto absolute = [](const char* variable) -> std::optional<fs::path> {
    const char* value = std::getenv(variable);
    // An empty value is refused as well, since its first character is the terminating NUL.
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
  };
  // The runtime folder as the session made it: one that others may enter
  // (or put a link in place of the lock into) is not ours to change.
  if (auto runtime = absolute("XDG_RUNTIME_DIR"); runtime && is_private_folder(*runtime)) return runtime;
  std::optional<fs::path> cache = absolute("XDG_CACHE_HOME");
  if (!cache) {
    const auto home = absolute("HOME");
    if (!home) return std::nullopt;
    cache = *home / ".cache";
  }
  // A folder made before, by us or not: only one of ours, kept from others.
  const fs::path folder = *cache / "quillet" / "run";
  if (!make_private_folder(folder)) return std::nullopt;
  return folder;
}

// The kernel drops a flock when its last descriptor closes, also after a crash, so a leftover lock
// file does not block the next launch.
std::expected<InstanceRole, std::string> claim_single_instance(const fs::path& folder, std::string_view identifier,
                                                               std::string_view message,
                                                               std::chrono::milliseconds connect_time) {
  const fs::path lock_path = folder / (std::string(identifier) + ".lock");
  const fs::path socket_path = folder / (std::string(identifier) + ".sock");
  // Never through a link put in its place: the lock is this file itself.
  FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!lock) return std::unexpected(errno_text("cannot open", lock_path));
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    auto listener = listen_on(socket_path);
    // Returning here closes the lock as well, so a launch that cannot listen does not keep others
    // out.
    if (!listener) return std::unexpected(listener.error());
    return PrimaryInstance{std::move(lock), std::move(*listener), socket_path};
  }
  // EWOULDBLOCK means that another process holds the lock; any other error says nothing about a
  // running instance.
  if (errno != EWOULDBLOCK) return std::unexpected(errno_text("cannot lock", lock_path));
  auto sent = hand_over(socket_path, message, connect_time);
  if (!sent) return std::unexpected(sent.error());
  return HandedOver{};
}

// Folder "/home/u" with arguments "a" and "b" gives "/home/u|a|b"; without arguments it is the
// folder alone.
std::string second_launch_message(const fs::path& working_folder, const std::vector<std::string>& arguments) {
  std::string message = working_folder.string();
  for (const std::string& argument : arguments) {
    message += '|';
    message += argument;
  }
  return message;
}

bool LaunchMessageReader::read_available(int fd) {
  char buffer[4096];
  for (;;) {
    // Checked before each read, so a full message ends the reading even if the peer keeps sending.
    if (message_.size() >= limit_) return true;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      // Cuts the last piece to fit: with a limit of 10 and 8 bytes held, a read of 5 adds 2.
      message_.append(buffer, std::min(static_cast<std::size_t>(got), limit_ - message_.size()));
      continue;
    }
    if (got == 0) return true;
    if (errno == EINTR) continue;
    // With nothing more to read for now the result is false, and the caller should call again once
    // fd is readable; the bytes so far stay in message_.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace quillet::desktop
