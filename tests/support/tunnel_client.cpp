/*
 * Gives tests blocking calls over an asynchronous WebSocket stream. connect() opens the socket and
 * shakes hands on the caller's thread, then starts a thread that runs the io_context; from there
 * on reads, writes and the abrupt close run on the stream's strand. The read loop queues messages
 * under a mutex and signals a condition variable, on which receive(), ends_within() and
 * close_frame() wait. send() waits on a future for its own write instead.
 */
#include "tests/support/tunnel_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <future>

namespace quillet::test_support {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Awaited operations give their error as a value instead of throwing it, so the read loop can
// record how the connection ended.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct TunnelClient::Impl {
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws{asio::make_strand(io)};
  std::thread thread;

  // Guards received, ended and close, which the io thread writes and the caller's thread reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> received;
  bool ended = false;
  std::optional<CloseFrame> close;
  beast::websocket::response_type upgrade;

  // After `limit` messages the loop stops with `ended` still false, so a later wait for the end
  // runs into its timeout. A limit of 0 reads nothing at all.
  asio::awaitable<void> read_all(std::optional<std::size_t> limit) {
    beast::flat_buffer buffer;
    for (std::size_t count = 0; !limit || count < *limit; ++count) {
      auto [error, bytes] = co_await ws.async_read(buffer, kAwait);
      // Taken after the await and released at the end of each pass, so the lock is not held while
      // the coroutine is suspended.
      std::lock_guard lock(mutex);
      if (error) {
        // Only a closing handshake brings a code and a reason; after a plain loss of the
        // connection `close` stays empty.
        if (error == beast::websocket::error::closed) {
          const auto& why = ws.reason();
          close = CloseFrame{why.code, std::string(why.reason.data(), why.reason.size())};
        }
        ended = true;
        changed.notify_all();
        co_return;
      }
      const auto data = buffer.cdata();
      received.push_back({ws.got_binary(), std::string(static_cast<const char*>(data.data()), data.size())});
      // async_read appends to the buffer; without this the next message would begin with this
      // one's bytes.
      buffer.consume(buffer.size());
      changed.notify_all();
    }
  }

  void shut() {
    // The stream is not thread-safe, so the close is posted to its strand. It closes the TCP
    // socket without sending a close frame.
    asio::post(ws.get_executor(), [this] { beast::get_lowest_layer(ws).close(); });
  }
};

TunnelClient::TunnelClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelClient::~TunnelClient() {
  impl_->shut();
  impl_->io.stop();
  // The thread runs on the Impl's io_context and must end before the Impl is freed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<TunnelClient>, TunnelClient::Refusal> TunnelClient::connect(std::uint16_t port,
                                                                                          const std::string& target,
                                                                                          std::optional<std::size_t> read_limit,
                                                                                          const std::string& source) {
  auto impl = std::make_unique<Impl>();
  auto& ws = impl->ws;
  boost::system::error_code error;
  auto& socket = beast::get_lowest_layer(ws).socket();
  socket.open(tcp::v4(), error);
  // Port 0 lets the system choose; `source` sets the address the server sees, such as 127.0.0.2.
  if (!error) socket.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0), error);
  if (!error) socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
  if (error) return std::unexpected(Refusal{0, error.message()});
  auto& response = impl->upgrade;
  ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, error);
  // An upgrade declined with 403 gives status 403, while the 0 above means that no connection was
  // made.
  if (error) return std::unexpected(Refusal{static_cast<int>(response.result_int()), error.message()});
  ws.binary(true);
  ws.auto_fragment(false);
  // A relay's message to a host is never larger than this.
  ws.read_message_max(64 * 1024 * 1024);
  // Moving the unique_ptr leaves the Impl where it is, so this pointer holds for the thread and
  // the read loop.
  Impl* raw = impl.get();
  asio::co_spawn(ws.get_executor(), raw->read_all(read_limit), asio::detached);
  raw->thread = std::thread([raw] {
    // Keeps run() from returning when nothing is pending, as after the read limit, so that a later
    // send() is still carried out.
    auto guard = asio::make_work_guard(raw->io);
    raw->io.run();
  });
  return std::unique_ptr<TunnelClient>(new TunnelClient(std::move(impl)));
}

bool TunnelClient::send(std::string bytes, bool binary, std::chrono::milliseconds timeout) {
  Impl* impl = impl_.get();
  auto done = asio::co_spawn(
      impl->ws.get_executor(),
      [impl, bytes = std::move(bytes), binary]() -> asio::awaitable<bool> {
        impl->ws.binary(binary);
        auto [error, written] = co_await impl->ws.async_write(asio::buffer(bytes), kAwait);
        co_return !error;
      },
      asio::use_future);
  // A timeout does not cancel the write, which may still go through; the coroutine holds its own
  // bytes for that.
  if (done.wait_for(timeout) != std::future_status::ready) return false;
  return done.get();
}

std::optional<TunnelClient::Message> TunnelClient::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->received.empty() || impl_->ended; });
  // Messages queued before the end are still handed out after it.
  if (impl_->received.empty()) return std::nullopt;
  Message message = std::move(impl_->received.front());
  impl_->received.pop_front();
  return message;
}

bool TunnelClient::ends_within(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    // Whatever is queued is thrown away at each check, so receive() does not get it later.
    impl_->received.clear();
    return impl_->ended;
  });
}

void TunnelClient::drop() { impl_->shut(); }

std::string TunnelClient::upgrade_header(const std::string& name) const {
  // The handshake filled this in before the io thread started, so it is read without the lock.
  return std::string(impl_->upgrade[name]);
}

std::optional<TunnelClient::CloseFrame> TunnelClient::close_frame() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->ended; });
  return impl_->close;
}

}  // namespace quillet::test_support
