#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.hpp"

// The SQLite file that keeps the slug leases across restarts of the relay.
// It is read whole when the relay starts; from then on the leases live in
// memory (SlugLeases), and every change is written here by a thread of its
// own. So no registration, and no public request waiting for the registry,
// ever waits for the disk: a slow disk, or another program holding the
// file, only delays the writes. Changes to one slug are merged while they
// wait (at most one write per slug is pending), so what waits is bounded by
// the number of leases.
namespace quillet::relay {

class LeaseFile {
 public:
  struct Row {
    std::string slug;
    std::string key_hash;
    std::int64_t expires = 0;  // seconds since the epoch
  };

  // How long a failed write waits before it is tried again.
  static constexpr std::chrono::seconds kRetryWait{1};

  // Opens (or creates) the file, its folder too, and reads the leases that
  // run past `now` into `rows` (the others are deleted).
  static std::expected<std::unique_ptr<LeaseFile>, std::string> open(const std::filesystem::path& file,
                                                                     std::int64_t now, std::vector<Row>& rows);
  LeaseFile(const LeaseFile&) = delete;
  LeaseFile& operator=(const LeaseFile&) = delete;
  // Writes what still waits (one attempt), then ends the thread.
  ~LeaseFile();

  // The lease on `row.slug` becomes `row`.
  void put(Row row);
  // The lease on `slug` is gone.
  void erase(std::string slug);
  // Whether the last write failed (it is tried again every kRetryWait).
  bool failing() const { return failing_; }
  // Waits until every change made so far is in the file; false when a
  // write failed first.
  bool flush();

 private:
  explicit LeaseFile(core::sqlite::Database db);
  void run();
  // One transaction with every change of `batch`; the error when it failed.
  std::optional<std::string> write(const std::map<std::string, std::optional<Row>>& batch);

  core::sqlite::Database db_;  // the writer thread's alone once it runs
  std::mutex mutex_;           // guards what follows
  std::condition_variable changed_;
  // By slug: the row to keep, or nothing for a lease that is gone.
  std::map<std::string, std::optional<Row>> pending_;
  std::uint64_t changes_ = 0;  // changes made
  std::uint64_t written_ = 0;  // changes in the file
  std::uint64_t failures_ = 0;  // writes that failed
  bool stopping_ = false;
  std::atomic<bool> failing_{false};
  std::thread writer_;
};

}  // namespace quillet::relay
