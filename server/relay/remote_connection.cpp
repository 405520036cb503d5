#include "server/relay/remote_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace quillet::server::relay {

struct RemoteConnection::Runtime {
  explicit Runtime(unsigned threads) : io(static_cast<int>(threads)) {}
  boost::asio::io_context io;
  std::vector<std::thread> threads;
};

RemoteConnection::RemoteConnection(std::unique_ptr<Runtime> runtime, RemoteOutcome outcome)
    : runtime_(std::move(runtime)), outcome_(std::move(outcome)) {}

RemoteConnection::RemoteConnection(RemoteConnection&& other) noexcept
    : runtime_(std::move(other.runtime_)), outcome_(std::move(other.outcome_)) {
  other.outcome_.link.reset();
}

std::expected<RemoteConnection, std::string> RemoteConnection::open(std::shared_ptr<ServerState> server,
                                                                     std::string host_name, SessionOptions options,
                                                                     unsigned threads) {
  auto runtime = std::make_unique<Runtime>(std::max(threads, 1u));
  auto done = std::make_shared<std::promise<RemoteOutcome>>();
  auto outcome = done->get_future();
  boost::asio::co_spawn(runtime->io, connect_remote(std::move(server), std::move(host_name), options),
                        [done](std::exception_ptr error, RemoteOutcome result) {
                          if (error) {
                            done->set_exception(error);
                          } else {
                            done->set_value(std::move(result));
                          }
                        });
  // The threads run until the runtime has no work left: at once after a
  // failed attempt, else when the tunnel's last task ends.
  try {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
      runtime->threads.emplace_back([io = &runtime->io] { io->run(); });
    }
  } catch (const std::system_error& error) {
    if (runtime->threads.empty()) return std::unexpected(std::string(error.what()));
    // Fewer threads than asked for still run the attempt.
  }
  RemoteOutcome result;
  try {
    result = outcome.get();
  } catch (const std::exception& error) {
    // Only an allocation failure inside the attempt gets here.
    result.note = error.what();
  }
  return RemoteConnection(std::move(runtime), std::move(result));
}

RemoteConnection::~RemoteConnection() {
  if (!runtime_) return;
  outcome_.link.reset();
  for (auto& thread : runtime_->threads) thread.join();
  // The abort of the link is posted to the runtime; when its threads had
  // already run out of work, it runs here.
  runtime_->io.restart();
  runtime_->io.run();
}

}  // namespace quillet::server::relay
