#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"

// The desktop program's logging: a file a day in the log folder, written by a
// thread of its own so that no caller ever waits for the disk, and the same
// lines on standard output.
namespace quillet::desktop {

// "zephlet.log.2026-12-14": the file of the UTC day that holds `at`.
std::string daily_log_file_name(std::chrono::system_clock::time_point at);

// Appends lines to the file of the current UTC day in `folder`, switching
// files when the day changes. Lines wait in a queue of at most `limit`
// lines; a line that finds the queue full is dropped, never waited for.
// The file is opened again when a write finds it unopened, so a folder that
// comes back later is used then; a line that cannot be written is lost.
class DailyLogWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t kQueueLimit = 128'000;

  // `clock` tells the writer thread which day a line belongs to.
  explicit DailyLogWriter(std::filesystem::path folder, Clock clock = std::chrono::system_clock::now,
                          std::size_t limit = kQueueLimit);
  DailyLogWriter(const DailyLogWriter&) = delete;
  DailyLogWriter& operator=(const DailyLogWriter&) = delete;
  // Writes what is queued, then ends the thread.
  ~DailyLogWriter();

  // Queues `line` (without its line feed). False when it was dropped.
  bool push(std::string line);
  // Returns once every line queued before the call has been written (or lost).
  void flush();

 private:
  void run();
  void write_line(const std::string& line);

  const std::filesystem::path folder_;
  const Clock clock_;
  const std::size_t limit_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  bool writing_ = false;  // the thread holds lines taken from the queue
  bool ending_ = false;

  // Writer thread only.
  core::FileDescriptor file_;
  std::string file_name_;

  std::thread thread_;
};

// Writes every event to the daily file without colours and to standard
// output, with the level coloured unless `colours` is false.
class DesktopLogSink final : public core::log::Sink {
 public:
  DesktopLogSink(DailyLogWriter& writer, bool colours) : writer_(writer), colours_(colours) {}
  void write(const core::log::Event& event) override;

 private:
  DailyLogWriter& writer_;
  const bool colours_;
  std::mutex stdout_mutex_;
};

// A line as standard output shows it: format_line with the level in colour.
std::string coloured_line(const core::log::Event& event);

// True unless NO_COLOR is set to a non-empty value.
bool stdout_colours_wanted();

// What keeps the logging of the program alive: the writer thread and the
// sink. Dropping it writes what is queued and removes the sink.
struct LoggingGuard {
  std::unique_ptr<DailyLogWriter> writer;
  core::log::SinkRegistration sink;
};

// Installs the program's logging under the configuration folder (its logs/
// folder, created when missing) with the filter of QUILLET_LOG or the
// default, and emits the start event. Without a configuration folder nothing
// is installed and nothing is ever logged.
std::optional<LoggingGuard> install_logging();

}  // namespace quillet::desktop
