/*
 * Checks each event against a process-wide filter and hands those that pass to the installed
 * sinks. The registry keeps sinks and filter behind one shared mutex: logging calls read under a
 * shared lock, while changes to either take it exclusively. write() copies the sink list and
 * releases the lock before delivery, so a sink may still receive an event just after its
 * registration has ended. Sinks may be called from several threads at once, hence the mutex in
 * both sinks defined here.
 */
#include "core/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <shared_mutex>

#include "core/rfc3339.hpp"

namespace quillet::core::log {
namespace {

// One above the highest level, so the test `level >= threshold` fails even for Error.
constexpr int kOff = static_cast<int>(Level::Error) + 1;

std::optional<int> parse_threshold(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff}};
  for (auto [name, value] : kNames) {
    // Sizes are compared first because std::equal takes its length from `text` alone. Only the
    // input is folded, by setting bit 0x20: 'W' (0x57) becomes 'w' (0x77).
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return (a | 0x20) == b; })) {
      return value;
    }
  }
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A directive for "a::b" applies to "a::b" and "a::b::c", never to "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct Registry {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  // The environment is read once, when the registry is first used; later changes to the variable
  // have no effect.
  Filter filter = Filter::from_env();
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value cast from outside the enumerators.
  return "INFO";
}

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// The default stays off until a bare level sets it: "net=debug" alone silences everything outside
// "net", while "info, net=debug" gives default 2 and "net" 1. A repeated bare level overrides the
// earlier one.
std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto item = trim_ascii(directives.substr(0, comma));
    // npos is handled apart because npos + 1 wraps to 0, which would keep the same text and loop
    // forever.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_threshold(item);
      if (level) {
        filter.default_threshold_ = *level;
      } else {
        // A bare target enables everything below it, as "target=trace".
        filter.directives_.push_back({std::string(item), 0});
      }
      continue;
    }
    auto target = trim_ascii(item.substr(0, eq));
    auto level = parse_threshold(trim_ascii(item.substr(eq + 1)));
    if (target.empty() || !level) {
      return std::unexpected("invalid log directive: " + std::string(item));
    }
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

Filter Filter::from_env(std::string_view fallback) {
  if (const char* value = std::getenv(kEnvVar); value != nullptr) {
    if (auto parsed = parse(value)) return *parsed;
  }
  return parse(fallback).value_or(Filter{});
}

// With "a=warn,a::b=debug", target "a::b::c" matches both and takes the longer one's threshold 1,
// so Debug passes; "a::x" gets 3 and Debug is dropped.
bool Filter::enabled(Level level, std::string_view target) const {
  int threshold = default_threshold_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    // Later directives of equal length win, as when a filter is extended.
    if (covers(d.target, target) && (!matched || d.target.size() >= best)) {
      threshold = d.threshold;
      best = d.target.size();
      matched = true;
    }
  }
  return static_cast<int>(level) >= threshold;
}

SinkRegistration::SinkRegistration(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sinks.push_back(sink_);
}

SinkRegistration& SinkRegistration::operator=(SinkRegistration&& other) noexcept {
  if (this != &other) {
    // `old` takes the current sink and unregisters it at the end of this block. The incoming sink
    // is already in the registry, so only its ownership moves.
    SinkRegistration old(std::move(*this));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

SinkRegistration::~SinkRegistration() {
  // Default-constructed and moved-from registrations own nothing.
  if (!sink_) return;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // Entries match by pointer identity. sink_ still holds a reference, so the sink is never
  // destroyed while the registry is locked.
  std::erase(r.sinks, sink_);
}

SinkRegistration add_sink(std::shared_ptr<Sink> sink) { return SinkRegistration(std::move(sink)); }

void set_filter(Filter filter) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return !r.sinks.empty() && r.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    if (r.sinks.empty() || !r.filter.enabled(level, target)) return;
    // The copied shared_ptrs keep each sink alive through delivery, even if it is unregistered
    // meanwhile.
    sinks = r.sinks;
  }
  // Sinks run outside the registry lock so a slow sink never blocks others
  // from registering, and a sink may itself log.
  Event event{std::chrono::system_clock::now(), level, std::string(target), std::string(message),
              std::move(fields)};
  for (const auto& sink : sinks) sink->write(event);
}

namespace {

// Control characters are escaped so that outside text (a file name, a
// header) can never start a forged line of its own.
void append_escaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Unsigned, because a signed char would make UTF-8 bytes negative and the `< 0x20` test would
  // escape them.
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        // Two hex digits, high nibble first: 0x1b becomes "\x1b".
        if (c < 0x20 || c == 0x7f) {
          line += "\\x";
          line += kHex[c >> 4];
          line += kHex[c & 0xf];
        } else {
          line += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string format_line(const Event& event) {
  std::string line = format_rfc3339_or_empty(event.at);
  line += ' ';
  line += level_name(event.level);
  line += ' ';
  line += event.target;
  line += ": ";
  append_escaped(line, event.message);
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_escaped(line, f.value);
  }
  return line;
}

void MemorySink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> MemorySink::events() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so callers can iterate it while other threads keep logging.
  return events_;
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void StreamSink::write(const Event& event) {
  auto line = format_line(event);
  // The newline joins the buffer before the single fwrite, and the lock spans write and flush, so
  // lines from different threads do not mix within this sink.
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

}  // namespace quillet::core::log
