/*
 * Carries a byte stream from a producer that does not wait for its consumer to a coroutine that
 * reads at its own pace. append() queues bytes in memory or, past the limit, in an unlinked
 * temporary file; read() empties memory first, then the file, and sleeps on a one-shot event when
 * both are empty. One mutex guards the state both sides share, and append(), end() and abort()
 * wake a sleeping read(). Held bytes are handed out before a spool fault or the end is reported,
 * while an abort or close discards them.
 */
#include "server/relay/tunnel_body.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "server/relay/texts.hpp"

namespace quillet::server::relay {

namespace {

// A file of no name in the temporary folder; where the file system has no
// such files, one that is unlinked at once.
core::FileDescriptor open_spool() {
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ignored);
  const std::string place = folder.empty() ? std::string("/tmp") : folder.string();
  const int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return core::FileDescriptor(fd);
  std::string name = place + "/quillet-spool-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return core::FileDescriptor(named);
}

}  // namespace

TunnelBody::TunnelBody(std::size_t memory_limit) : memory_limit_(memory_limit) {}
TunnelBody::~TunnelBody() = default;

// Takes the event out of waiting_ under the lock and fires it after unlocking, so the resumed
// read() does not run into a mutex held here, and the next wait makes a new event. The caller's
// lock is released on return.
void TunnelBody::wake(std::unique_lock<std::mutex>& lock) {
  auto waiting = std::move(waiting_);
  lock.unlock();
  if (waiting) waiting->fire();
}

void TunnelBody::drop_all() {
  memory_.clear();
  memory_bytes_ = 0;
  front_offset_ = 0;
  spool_.reset();
  spool_written_ = spool_read_ = 0;
}

// Under the lock. A spool that fails (its disk full) fails the body.
void TunnelBody::spool(std::string_view bytes) {
  if (!spool_) spool_ = open_spool();
  if (!spool_) {
    fault_ = std::string(texts::kBodySpoolFailed) + std::strerror(errno);
    return;
  }
  while (!bytes.empty()) {
    // A short write moves both the view and the offset: if 60 of 100 bytes go out, the next pass
    // writes 40 at an offset 60 higher.
    const ssize_t n = ::pwrite(spool_.get(), bytes.data(), bytes.size(), static_cast<off_t>(spool_written_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fault_ = std::string(texts::kBodySpoolFailed) + std::strerror(n < 0 ? errno : EIO);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    spool_written_ += static_cast<std::uint64_t>(n);
  }
}

void TunnelBody::append(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  if (ended_ || aborted_ || closed_ || !fault_.empty() || bytes.empty()) return;
  // While spooled bytes are unread, later ones must follow them into the file even if memory has
  // room, or read() would return them out of order. With a limit of 100 and 80 held, 30 more go to
  // the file, and so do the next 10.
  if (spool_written_ == spool_read_ && memory_bytes_ + bytes.size() <= memory_limit_) {
    memory_.emplace_back(bytes);
    memory_bytes_ += bytes.size();
  } else {
    spool(bytes);
  }
  wake(lock);
}

void TunnelBody::end() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  wake(lock);
}

void TunnelBody::abort() {
  std::unique_lock lock(mutex_);
  aborted_ = true;
  drop_all();
  wake(lock);
}

bool TunnelBody::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void TunnelBody::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  drop_all();
}

std::size_t TunnelBody::in_memory() const {
  std::lock_guard lock(mutex_);
  return memory_bytes_;
}

std::uint64_t TunnelBody::spooled() const {
  std::lock_guard lock(mutex_);
  return spool_written_ - spool_read_;
}

asio::awaitable<std::expected<std::size_t, std::string>> TunnelBody::read(std::span<char> into) {
  for (;;) {
    std::shared_ptr<runtime::OneShot> wait;
    {
      std::unique_lock lock(mutex_);
      if (aborted_) co_return std::unexpected(std::string(texts::kBodyAborted));
      if (closed_) co_return std::unexpected(std::string(texts::kBodyClosed));
      if (into.empty()) co_return 0;
      if (!memory_.empty()) {
        const std::string& front = memory_.front();
        const std::size_t n = std::min(into.size(), front.size() - front_offset_);
        std::memcpy(into.data(), front.data() + front_offset_, n);
        front_offset_ += n;
        memory_bytes_ -= n;
        if (front_offset_ == front.size()) {
          memory_.pop_front();
          front_offset_ = 0;
        }
        co_return n;
      }
      if (spool_read_ < spool_written_) {
        // The reader only ever writes past spool_written_, and only this
        // side reads, so the read needs no lock for long: the file is
        // emptied under it, once everything in it has been read.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), spool_written_ - spool_read_));
        const ssize_t n = ::pread(spool_.get(), into.data(), want, static_cast<off_t>(spool_read_));
        if (n <= 0) co_return std::unexpected(std::string(texts::kBodySpoolFailed) + std::strerror(n < 0 ? errno : EIO));
        spool_read_ += static_cast<std::uint64_t>(n);
        if (spool_read_ == spool_written_) {
          // If truncating fails, the offsets stay equal, which still counts as an empty spool, and
          // later writes go on from there.
          if (::ftruncate(spool_.get(), 0) == 0) spool_written_ = spool_read_ = 0;
        }
        co_return static_cast<std::size_t>(n);
      }
      if (!fault_.empty()) co_return std::unexpected(fault_);
      if (ended_) co_return 0;
      // Set under the same lock as the checks above, so an append() that follows finds the event;
      // the local copy keeps it alive after wake() has emptied waiting_.
      if (!waiting_) waiting_ = std::make_shared<runtime::OneShot>();
      wait = waiting_;
    }
    co_await wait->wait();
  }
}

}  // namespace quillet::server::relay
