#include "desktop/relay_host_secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/codes.hpp"
#include "core/file_descriptor.hpp"
#include "core/random.hpp"
#include "desktop/private_folder.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

using server::relay::HostSecret;

// One secret is made at a time, so that two attempts never make two.
std::mutex secret_creation;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<HostSecret> from_hex(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  HostSecret secret{};
  if (text.size() != 2 * secret.size()) return std::nullopt;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    secret[i] = static_cast<std::byte>(high * 16 + low);
  }
  return secret;
}

std::string failure(std::string_view what, int error) {
  return std::string(what) + std::system_category().message(error);
}

// The secret kept in `file`; nothing when there is no file.
std::expected<std::optional<HostSecret>, std::string> read_secret(const std::filesystem::path& file) {
  core::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<HostSecret>();
    return std::unexpected(failure(kRelaySecretUnreadable, errno));
  }
  // Kept for the user alone, whatever made it.
  ::fchmod(fd.get(), 0600);
  char buffer[128];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got < 0) return std::unexpected(failure(kRelaySecretUnreadable, errno));
  auto secret = from_hex(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (!secret) return std::unexpected(std::string(kRelaySecretDamaged));
  return secret;
}

// Written under a temporary name and linked into place, so the file is
// whole or absent and one made meanwhile by another process is kept.
std::expected<void, std::string> write_secret(const std::filesystem::path& file, const HostSecret& secret) {
  const auto temporary = std::filesystem::path(file.string() + ".new");
  ::unlink(temporary.c_str());
  {
    core::FileDescriptor fd(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(failure(kRelaySecretUnwritable, errno));
    const std::string text = core::hex_encode(secret) + "\n";
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd.get()) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return std::unexpected(failure(kRelaySecretUnwritable, error));
    }
  }
  const int linked = ::link(temporary.c_str(), file.c_str()) == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && linked != EEXIST) return std::unexpected(failure(kRelaySecretUnwritable, linked));
  return {};
}

}  // namespace

std::expected<HostSecret, std::string> relay_host_secret(const std::filesystem::path& folder) {
  const auto file = folder / std::string(kRelayHostSecretFile);
  std::lock_guard lock(secret_creation);
  auto kept = read_secret(file);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) return **kept;
  if (!create_private_folder(folder)) return std::unexpected(failure(kRelaySecretUnwritable, errno));
  HostSecret secret{};
  core::random_bytes(secret);
  if (auto written = write_secret(file, secret); !written) return std::unexpected(std::move(written.error()));
  // Another process may have linked its own first: the kept one holds.
  auto made = read_secret(file);
  if (!made) return std::unexpected(std::move(made.error()));
  if (!*made) return std::unexpected(failure(kRelaySecretUnwritable, ENOENT));
  return **made;
}

}  // namespace quillet::desktop
