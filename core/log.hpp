#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Structured logging: events with a level, a target (a module path such as
// "quillet_server::handlers"), a message and named fields. A filter of
// directives decides which events reach the installed sinks.
namespace quillet::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  std::chrono::system_clock::time_point at;
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field called `name`, or nullptr.
  const std::string* field(std::string_view name) const;
};

// Directives separated by commas: a bare level ("info") sets the default, and
// "target=level" sets the level of a target and everything below it in the
// `::` hierarchy; the longest matching target wins. "off" silences.
class Filter {
 public:
  static constexpr std::string_view kDefault = "info,quillet_server=debug,quillet_desktop_lib=debug";
  static constexpr const char* kEnvVar = "QUILLET_LOG";

  static std::expected<Filter, std::string> parse(std::string_view directives);
  // QUILLET_LOG when set and valid, else `fallback` (which must be valid).
  static Filter from_env(std::string_view fallback = kDefault);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for the default
    int threshold;       // lowest level let through; above Error means off
  };
  std::vector<Directive> directives_;
  int default_threshold_ = static_cast<int>(Level::Error) + 1;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Removes its sink when destroyed.
class SinkRegistration {
 public:
  SinkRegistration() = default;
  explicit SinkRegistration(std::shared_ptr<Sink> sink);
  SinkRegistration(SinkRegistration&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  SinkRegistration& operator=(SinkRegistration&& other) noexcept;
  SinkRegistration(const SinkRegistration&) = delete;
  SinkRegistration& operator=(const SinkRegistration&) = delete;
  ~SinkRegistration();

 private:
  std::shared_ptr<Sink> sink_;
};

// Installs a sink for as long as the returned registration lives.
[[nodiscard]] SinkRegistration add_sink(std::shared_ptr<Sink> sink);
// Replaces the process-wide filter (initially Filter::from_env()).
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Trace, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Error, target, message, std::move(fields));
}

// One line: "<RFC 3339 time> <LEVEL> <target>: <message> name=value …".
std::string format_line(const Event& event);

// Keeps every event in memory; tests read them back.
class MemorySink : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Writes format_line() of each event to a C stream (stdout, stderr).
class StreamSink : public Sink {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}
  void write(const Event& event) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

}  // namespace quillet::core::log
