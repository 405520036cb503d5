#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/file_descriptor.hpp"
#include "server/http/request_body.hpp"
#include "server/relay/limits.hpp"
#include "server/runtime/one_shot.hpp"

namespace quillet::server::relay {

// The body of a relayed request whose route reads it as it arrives (an
// upload): the tunnel's reader hands over each REQUEST_BODY as it comes,
// and the handler reads at the pace of its disk. The reader never waits
// for the handler, so one slow upload holds up no other request of the
// tunnel: what the handler has not taken yet is kept in memory up to a
// small bound, and beyond it in a spool file of no name in the temporary
// folder, which is emptied whenever the handler has caught up.
class TunnelBody final : public http::RequestBody {
 public:
  explicit TunnelBody(std::size_t memory_limit = kStreamedBodyMemory);
  ~TunnelBody() override;

  // The reader's side; none of them waits. Bytes that come after the end,
  // after an abort or once the handler has stopped reading are dropped.
  void append(std::string_view bytes);
  // REQUEST_END: the body is complete.
  void end();
  // ABORT, a new head under the request's id, or the tunnel's end: the
  // body fails, and the request's answer is not to be sent.
  void abort();
  bool aborted() const;

  // The handler's side.
  asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<char> into) override;
  // The request is answered: nothing more is kept.
  void close();

  // Bytes held for the handler: in memory, and in the spool file.
  std::size_t in_memory() const;
  std::uint64_t spooled() const;

 private:
  void wake(std::unique_lock<std::mutex>& lock);
  void spool(std::string_view bytes);
  void drop_all();

  const std::size_t memory_limit_;
  mutable std::mutex mutex_;
  std::deque<std::string> memory_;  // every byte here came before every spooled one
  std::size_t memory_bytes_ = 0;
  std::size_t front_offset_ = 0;  // of memory_.front(), already read
  core::FileDescriptor spool_;
  std::uint64_t spool_written_ = 0;
  std::uint64_t spool_read_ = 0;
  bool ended_ = false;
  bool aborted_ = false;
  bool closed_ = false;
  std::string fault_;  // the spool could not take more
  std::shared_ptr<runtime::OneShot> waiting_;  // the handler's wait for more
};

}  // namespace quillet::server::relay
