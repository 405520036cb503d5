#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

// An asynchronous runtime: one io_context run by a fixed set of threads.
// The LAN listener, the async commands and each relay attempt run on
// runtimes of their own.
namespace quillet::desktop {

namespace asio = boost::asio;

class Runtime {
 public:
  // Starts `threads` threads (at least one).
  explicit Runtime(unsigned threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and joins its threads; work still queued is
  // destroyed unrun. Must not run on one of the runtime's own threads (it
  // would wait for itself): that aborts the process.
  ~Runtime();

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // True on one of this runtime's threads.
  bool runs_this_thread() { return io_.get_executor().running_in_this_thread(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quillet::desktop
