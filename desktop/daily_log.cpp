/*
 * Takes log events in through DesktopLogSink, which queues the plain line for the file and prints
 * the line to standard output itself. The DailyLogWriter thread swaps the whole queue out under
 * the mutex and writes it unlocked, so callers can go on queuing meanwhile. The mutex guards the
 * queue and the two flags, while the open file and its name belong to the thread alone.
 * install_logging joins the parts and returns the guard that keeps them alive.
 */
#include "desktop/daily_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "core/config_paths.hpp"
#include "core/version.hpp"
#include "desktop/private_folder.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

namespace chrono = std::chrono;

constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(core::log::Level level) {
  switch (level) {
    case core::log::Level::Trace:
      return "\x1b[35m";
    case core::log::Level::Debug:
      return "\x1b[34m";
    case core::log::Level::Info:
      return "\x1b[32m";
    case core::log::Level::Warn:
      return "\x1b[33m";
    case core::log::Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// A write may take only part of the data: if 60 of 100 bytes go out, the loop sends the other 40.
// An interrupting signal just repeats the call.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string daily_log_file_name(chrono::system_clock::time_point at) {
  const chrono::year_month_day day{chrono::floor<chrono::days>(at)};
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

// The thread starts inside this initialiser list; thread_ is declared last so that run() finds
// every other member built.
DailyLogWriter::DailyLogWriter(std::filesystem::path folder, Clock clock, std::size_t limit)
    : folder_(std::move(folder)), clock_(std::move(clock)), limit_(limit), thread_([this] { run(); }) {}

DailyLogWriter::~DailyLogWriter() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool DailyLogWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= limit_) return false;
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

void DailyLogWriter::flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, as the last batch may still be on its way to the file.
  drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void DailyLogWriter::run() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
      wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      // Lines still queued when the end is asked for are written first; the thread leaves only on
      // an empty queue.
      if (queue_.empty()) return;
      batch.swap(queue_);
      writing_ = true;
    }
    for (const std::string& line : batch) write_line(line);
    batch.clear();
  }
}

void DailyLogWriter::write_line(const std::string& line) {
  // The day is that of the writing, so a line queued just before midnight can land in the next
  // day's file.
  std::string name = daily_log_file_name(clock_());
  if (name != file_name_ || !file_) {
    file_.reset();
    file_name_ = std::move(name);
    file_ = core::FileDescriptor(
        ::open((folder_ / file_name_).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file_) return;
  }
  std::string text = line;
  text += '\n';
  // Closing on failure makes the next line open the file anew.
  if (!write_all(file_.get(), text)) file_.reset();
}

std::string coloured_line(const core::log::Event& event) {
  // format_line gives "<time> <LEVEL> <rest>"; only the level is coloured.
  const std::string plain = core::log::format_line(event);
  const std::size_t level_start = plain.find(' ');
  if (level_start == std::string::npos) return plain;
  // With the first space at 24 and a level name of 4 characters, level_end is 29 and characters 25
  // to 28 get the colour.
  const std::size_t level_end = level_start + 1 + core::log::level_name(event.level).size();
  std::string line = plain.substr(0, level_start + 1);
  line += level_colour(event.level);
  line += plain.substr(level_start + 1, level_end - level_start - 1);
  line += kReset;
  line += plain.substr(level_end);
  return line;
}

void DesktopLogSink::write(const core::log::Event& event) {
  // A full queue costs the file this line, but standard output still gets it.
  writer_.push(core::log::format_line(event));
  std::string line = colours_ ? coloured_line(event) : core::log::format_line(event);
  line += '\n';
  std::lock_guard lock(stdout_mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool stdout_colours_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

std::optional<LoggingGuard> install_logging() {
  auto db = core::config_db_path();
  if (!db || !db->has_parent_path()) return std::nullopt;
  // A failure here leaves the writer to try the file at every line.
  const std::filesystem::path folder = db->parent_path() / kLogFolderName;
  if (create_private_folder(db->parent_path())) create_private_folder(folder);

  LoggingGuard guard;
  guard.writer = std::make_unique<DailyLogWriter>(folder);
  core::log::set_filter(core::log::Filter::from_env(core::log::Filter::kDefault));
  // The sink refers to the writer, so it is added after it and, as the guard's later member, is
  // destroyed before it.
  guard.sink = core::log::add_sink(std::make_shared<DesktopLogSink>(*guard.writer, stdout_colours_wanted()));
  core::log::info(kDesktopLogTarget, kStartingLog, {{"version", std::string(core::kVersion)}});
  return guard;
}

}  // namespace quillet::desktop
