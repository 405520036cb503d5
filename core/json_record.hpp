#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Strict JSON records: a record type gets a description (a JsonRecord
// specialisation listing its members), and one reader and one writer serve
// every described record.
//
//   struct Share { std::string id; std::optional<std::string> token; Mode scope = Mode::Local; };
//   template <> struct quillet::core::JsonRecord<Share> {
//     static constexpr std::string_view name = "Share";  // optional, used in error texts
//     static constexpr auto members = std::tuple{
//         member("id", &Share::id),                   // required
//         member("token", &Share::token),             // std::optional: may be missing or null
//         member("scope", &Share::scope, defaulted),  // may be missing (keeps the value of Share{}), not
//         null
//     };
//   };
//   template <> struct quillet::core::JsonEnum<Mode> {
//     static constexpr std::array values{std::pair{Mode::Local, "local"}, std::pair{Mode::Remote, "remote"}};
//   };
//
// Reading: exactly one JSON value, then only white space; members in any
// order; unknown members skipped whatever their value; a known member twice,
// a missing required member, a value of the wrong type or out of range are
// errors; an array of the member values in declaration order is accepted in
// place of the object (missing trailing members that are not required take
// their defaults); nesting deeper than 128 levels is an error.
//
// Writing: compact, members in declaration order, an absent optional as null
// (or left out when the member is marked skip_when_absent), invalid UTF-8 in
// texts replaced by U+FFFD. Only a path that is not valid UTF-8 makes writing
// fail.
//
// Supported member types: std::string, bool, integers (range-checked), double,
// std::filesystem::path (a JSON string), enums with a JsonEnum table, described
// records, std::optional<T>, std::vector<T> and nlohmann::json (any value).
namespace quillet::core {

enum class JsonErrorKind {
  Syntax,  // not JSON, cut short, trailing data, nested too deeply
  Data,    // well-formed JSON that does not fit the record
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Data;
  // The reader's description followed by " at line N column M" when there is
  // a position: "missing field `host_name` at line 1 column 2".
  std::string message;
  // Where a Data error lies: "pin", "shares[1].id"; empty at the top level
  // and for Syntax errors.
  std::string path;

  // "path: message", or the message alone when the path is empty.
  std::string with_path() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct JsonReadOptions {
  // Stop after the first complete value and ignore whatever follows it.
  bool allow_trailing = false;
};

// Specialise with `static constexpr auto members = std::tuple{member(...), ...};`
// and optionally `static constexpr std::string_view name`.
template <class T>
struct JsonRecord {};

// Specialise with `static constexpr std::array values{std::pair{E::X, "x"}, ...};`
// and optionally `static constexpr std::string_view name`.
template <class E>
struct JsonEnum {};

template <class T>
concept JsonRecordType = requires {
  JsonRecord<T>::members;
};

template <class E>
concept JsonEnumType = std::is_enum_v<E> && requires {
  JsonEnum<E>::values;
};

enum class JsonPresence {
  Required,        // must be present (and, unless std::optional, not null)
  Defaulted,       // may be missing: keeps the value it has in a value-initialised record
  Optional,        // std::optional: missing or null both mean none; written as null
  SkipWhenAbsent,  // as Optional, but left out of the written object when none
};

struct JsonDefaulted {};
inline constexpr JsonDefaulted defaulted{};
struct JsonSkipWhenAbsent {};
inline constexpr JsonSkipWhenAbsent skip_when_absent{};

template <class T, class M>
struct JsonMember {
  std::string_view name;
  M T::*field;
  JsonPresence presence;
};

namespace json_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class U, class A>
inline constexpr bool is_vector<std::vector<U, A>> = true;

template <class T>
inline constexpr bool dependent_false = false;

}  // namespace json_detail

// A member that is required, or, when its type is std::optional, optional.
template <class T, class M>
constexpr JsonMember<T, M> member(std::string_view name, M T::*field) {
  return {name, field, json_detail::is_optional<M> ? JsonPresence::Optional : JsonPresence::Required};
}

template <class T, class M>
constexpr JsonMember<T, M> member(std::string_view name, M T::*field, JsonDefaulted) {
  return {name, field, JsonPresence::Defaulted};
}

template <class T, class M>
constexpr JsonMember<T, M> member(std::string_view name, M T::*field, JsonSkipWhenAbsent) {
  static_assert(json_detail::is_optional<M>, "only a std::optional member can be left out when absent");
  return {name, field, JsonPresence::SkipWhenAbsent};
}

// Reads `text` as one T: a described record, or any other supported type
// (std::vector<Record>, nlohmann::json, ...).
template <class T>
std::expected<T, JsonError> read_json_record(std::string_view text, JsonReadOptions options = {});

// Writes `value` compactly. Fails only for a path that is not valid UTF-8
// ("path contains invalid UTF-8 characters").
template <class T>
std::expected<std::string, JsonError> write_json_record(const T& value);

// Compact text of a generic value: object keys in ascending byte order,
// invalid UTF-8 in texts replaced by U+FFFD. Never fails.
std::string write_json(const nlohmann::json& value);

// ---------------------------------------------------------------------------
// Machinery behind the templates above.

namespace json_detail {

enum class EventKind {
  Null,
  Boolean,
  Integer,   // negative integer
  Unsigned,  // non-negative integer
  Float,     // number with fraction or exponent, or an integer too large for 64 bits
  String,
  StartObject,
  Key,
  EndObject,
  StartArray,
  EndArray,
};

struct Event {
  EventKind kind = EventKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string_view number_text;  // Float: the number as written
  std::string* text = nullptr;   // String and Key; may be moved from
};

struct Step;

// Reads one container value; scalars are read in place by their parent.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual Step on(Event& event) = 0;
  // Adds the segment of the member or element being read now ("name" or
  // "[3]"), if any, to an error's path.
  virtual void append_segment(std::string& /*path*/) const {}
};

// What the reader does after a frame has seen an event.
struct Step {
  enum class Action {
    Stay,     // consumed; the frame goes on
    Pop,      // consumed; the frame's value is complete
    Push,     // a child frame goes on top (and gets the event again when `redeliver`)
    Replace,  // the frame gives way to `frame` (which gets the event again when `redeliver`)
    Fail,
  };
  Action action = Action::Stay;
  std::unique_ptr<Frame> frame;
  bool redeliver = false;
  std::string error;

  static Step stay() { return {}; }
  static Step pop() { return {Action::Pop, nullptr, false, {}}; }
  static Step push(std::unique_ptr<Frame> frame, bool redeliver) {
    return {Action::Push, std::move(frame), redeliver, {}};
  }
  static Step replace(std::unique_ptr<Frame> frame, bool redeliver) {
    return {Action::Replace, std::move(frame), redeliver, {}};
  }
  static Step fail(std::string error) { return {Action::Fail, nullptr, false, std::move(error)}; }
};

// A step of a member or element read in place, seen from its parent: a
// finished value lets the parent go on; a container goes on top of it.
inline Step as_child(Step step) {
  if (step.action == Step::Action::Pop) return Step::stay();
  if (step.action == Step::Action::Replace) step.action = Step::Action::Push;
  return step;
}

void append_key_segment(std::string& path, std::string_view name);
void append_index_segment(std::string& path, std::size_t index);

// Error texts.
std::string invalid_type(const Event& event, std::string_view expected);
std::string invalid_value(const Event& event, std::string_view expected);
std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& allowed);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);

// Readers of the scalar types; Pop on success.
Step read_string(std::string& out, Event& event);
Step read_bool(bool& out, Event& event);
Step read_double(double& out, Event& event);
Step read_path(std::filesystem::path& out, Event& event);

std::unique_ptr<Frame> skip_frame();
std::unique_ptr<Frame> dom_frame(nlohmann::json& out);

// Runs the SAX parse of `text` with `root` reading the top-level value.
std::expected<void, JsonError> parse(std::string_view text, std::unique_ptr<Frame> root,
                                     const JsonReadOptions& options);

template <class T>
std::string record_expected() {
  if constexpr (requires { JsonRecord<T>::name; }) {
    return "struct " + std::string(JsonRecord<T>::name);
  } else {
    return "a record";
  }
}

template <class E>
std::string enum_expected() {
  if constexpr (requires { JsonEnum<E>::name; }) {
    return "enum " + std::string(JsonEnum<E>::name);
  } else {
    return "a string";
  }
}

template <std::integral I>
std::string integer_expected() {
  return (std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
}

template <class T>
inline constexpr std::size_t member_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(JsonRecord<T>::members)>>;

template <class T>
inline constexpr auto member_names =
    std::apply([](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; },
               JsonRecord<T>::members);

template <class T>
inline constexpr auto member_required = std::apply(
    [](const auto&... m) {
      return std::array<bool, sizeof...(m)>{(m.presence == JsonPresence::Required)...};
    },
    JsonRecord<T>::members);

template <class T>
Step read_value(T& out, Event& event);

template <class T, std::size_t... I>
Step read_member_at(T& out, std::size_t index, Event& event, std::index_sequence<I...>) {
  Step step = Step::fail("no such member");
  (void)((index == I ? (step = read_value(out.*(std::get<I>(JsonRecord<T>::members).field), event), true)
                     : false) ||
         ...);
  return step;
}

template <class T>
Step read_member(T& out, std::size_t index, Event& event) {
  return read_member_at(out, index, event, std::make_index_sequence<member_count<T>>{});
}

template <class T>
std::size_t find_member(std::string_view name) {
  for (std::size_t i = 0; i < member_count<T>; ++i) {
    if (member_names<T>[i] == name) return i;
  }
  return member_count<T>;
}

// A record written as an object.
template <class T>
class RecordObjectFrame final : public Frame {
  static constexpr std::size_t kCount = member_count<T>;

 public:
  explicit RecordObjectFrame(T& out) : out_(out) {}

  Step on(Event& event) override {
    switch (state_) {
      case State::Value:
        state_ = State::Key;
        return as_child(read_member(out_, current_, event));
      case State::Skip:
        state_ = State::Key;
        current_ = kCount;
        if (event.kind == EventKind::StartObject || event.kind == EventKind::StartArray) {
          return Step::push(skip_frame(), true);
        }
        return Step::stay();
      case State::Key:
        break;
    }
    if (event.kind == EventKind::EndObject) {
      current_ = kCount;
      for (std::size_t i = 0; i < kCount; ++i) {
        if (member_required<T>[i] && !seen_[i]) return Step::fail(missing_field(member_names<T>[i]));
      }
      return Step::pop();
    }
    if (event.kind != EventKind::Key) return Step::fail(invalid_type(event, record_expected<T>()));
    const std::size_t index = find_member<T>(*event.text);
    if (index == kCount) {
      state_ = State::Skip;
      return Step::stay();
    }
    if (seen_[index]) {
      current_ = kCount;
      return Step::fail(duplicate_field(member_names<T>[index]));
    }
    seen_[index] = true;
    current_ = index;
    state_ = State::Value;
    return Step::stay();
  }

  void append_segment(std::string& path) const override {
    if (current_ < kCount) append_key_segment(path, member_names<T>[current_]);
  }

 private:
  enum class State { Key, Value, Skip };
  T& out_;
  std::array<bool, kCount> seen_{};
  std::size_t current_ = kCount;
  State state_ = State::Key;
};

// A record written as an array of its member values in declaration order.
template <class T>
class RecordArrayFrame final : public Frame {
  static constexpr std::size_t kCount = member_count<T>;

 public:
  explicit RecordArrayFrame(T& out) : out_(out) {}

  Step on(Event& event) override {
    if (event.kind == EventKind::EndArray) {
      in_child_ = false;
      for (std::size_t i = next_; i < kCount; ++i) {
        if (member_required<T>[i]) return Step::fail(invalid_length(next_, expected_length()));
      }
      return Step::pop();
    }
    if (next_ == kCount) {
      in_child_ = false;
      return Step::fail(invalid_length(kCount + 1, expected_length()));
    }
    in_child_ = true;
    current_ = next_++;
    return as_child(read_member(out_, current_, event));
  }

  void append_segment(std::string& path) const override {
    if (in_child_) append_index_segment(path, current_);
  }

 private:
  static std::string expected_length() {
    return record_expected<T>() + " with " + std::to_string(kCount) + " elements";
  }

  T& out_;
  std::size_t next_ = 0;
  std::size_t current_ = 0;
  bool in_child_ = false;
};

template <class V>
class VectorFrame final : public Frame {
 public:
  explicit VectorFrame(V& out) : out_(out) {}

  Step on(Event& event) override {
    if (event.kind == EventKind::EndArray) return Step::pop();
    out_.emplace_back();
    return as_child(read_value(out_.back(), event));
  }

  void append_segment(std::string& path) const override {
    if (!out_.empty()) append_index_segment(path, out_.size() - 1);
  }

 private:
  V& out_;
};

// The top-level value.
template <class T>
class ValueFrame final : public Frame {
 public:
  explicit ValueFrame(T& out) : out_(out) {}
  Step on(Event& event) override { return read_value(out_, event); }

 private:
  T& out_;
};

template <std::integral I>
Step read_integer(I& out, Event& event) {
  if (event.kind == EventKind::Unsigned) {
    if (!std::in_range<I>(event.unsigned_integer))
      return Step::fail(invalid_value(event, integer_expected<I>()));
    out = static_cast<I>(event.unsigned_integer);
    return Step::pop();
  }
  if (event.kind == EventKind::Integer) {
    if (!std::in_range<I>(event.integer)) return Step::fail(invalid_value(event, integer_expected<I>()));
    out = static_cast<I>(event.integer);
    return Step::pop();
  }
  return Step::fail(invalid_type(event, integer_expected<I>()));
}

template <JsonEnumType E>
Step read_enum(E& out, Event& event) {
  if (event.kind != EventKind::String) return Step::fail(invalid_type(event, enum_expected<E>()));
  for (const auto& [value, text] : JsonEnum<E>::values) {
    if (*event.text == std::string_view(text)) {
      out = value;
      return Step::pop();
    }
  }
  std::vector<std::string_view> allowed;
  for (const auto& entry : JsonEnum<E>::values) allowed.emplace_back(entry.second);
  return Step::fail(unknown_variant(*event.text, allowed));
}

// Reads a value whose first event is `event`. Scalars finish at once (Pop);
// containers hand over to a frame (Replace).
template <class T>
Step read_value(T& out, Event& event) {
  if constexpr (is_optional<T>) {
    if (event.kind == EventKind::Null) {
      out.reset();
      return Step::pop();
    }
    return read_value(out.emplace(), event);
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return Step::replace(dom_frame(out), true);
  } else if constexpr (JsonRecordType<T>) {
    if (event.kind == EventKind::StartObject)
      return Step::replace(std::make_unique<RecordObjectFrame<T>>(out), false);
    if (event.kind == EventKind::StartArray)
      return Step::replace(std::make_unique<RecordArrayFrame<T>>(out), false);
    return Step::fail(invalid_type(event, record_expected<T>()));
  } else if constexpr (is_vector<T>) {
    static_assert(!std::same_as<typename T::value_type, bool>,
                  "use std::vector<char> or a record, not vector<bool>");
    if (event.kind == EventKind::StartArray)
      return Step::replace(std::make_unique<VectorFrame<T>>(out), false);
    return Step::fail(invalid_type(event, "a sequence"));
  } else if constexpr (JsonEnumType<T>) {
    return read_enum(out, event);
  } else if constexpr (std::same_as<T, std::string>) {
    return read_string(out, event);
  } else if constexpr (std::same_as<T, bool>) {
    return read_bool(out, event);
  } else if constexpr (std::integral<T>) {
    return read_integer(out, event);
  } else if constexpr (std::same_as<T, double>) {
    return read_double(out, event);
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    return read_path(out, event);
  } else {
    static_assert(dependent_false<T>, "this type has no JSON form");
  }
}

// Appends compact JSON; remembers the first failure.
class Writer {
 public:
  void raw(std::string_view text) { text_ += text; }
  void null() { text_ += "null"; }
  void boolean(bool value) { text_ += value ? "true" : "false"; }
  void signed_integer(std::int64_t value) { text_ += std::to_string(value); }
  void unsigned_integer(std::uint64_t value) { text_ += std::to_string(value); }
  void floating(double value);
  void string(std::string_view value);
  void path(const std::filesystem::path& value);
  void json(const nlohmann::json& value);
  void fail(std::string error) {
    if (!error_) error_ = std::move(error);
  }

  std::expected<std::string, JsonError> finish() &&;

 private:
  std::string text_;
  std::optional<std::string> error_;
};

template <class T>
void write_value(Writer& writer, const T& value);

template <class T>
void write_record(Writer& writer, const T& value) {
  writer.raw("{");
  bool first = true;
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& description) {
          const auto& field = value.*(description.field);
          if constexpr (is_optional<std::remove_cvref_t<decltype(field)>>) {
            if (description.presence == JsonPresence::SkipWhenAbsent && !field) return;
          }
          if (!first) writer.raw(",");
          first = false;
          writer.string(description.name);
          writer.raw(":");
          write_value(writer, field);
        };
        (one(m), ...);
      },
      JsonRecord<T>::members);
  writer.raw("}");
}

template <class T>
void write_value(Writer& writer, const T& value) {
  if constexpr (is_optional<T>) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    writer.json(value);
  } else if constexpr (JsonRecordType<T>) {
    write_record(writer, value);
  } else if constexpr (is_vector<T>) {
    writer.raw("[");
    bool first = true;
    for (const auto& element : value) {
      if (!first) writer.raw(",");
      first = false;
      write_value(writer, element);
    }
    writer.raw("]");
  } else if constexpr (JsonEnumType<T>) {
    for (const auto& [entry, text] : JsonEnum<T>::values) {
      if (entry == value) {
        writer.string(text);
        return;
      }
    }
    writer.fail("enum value without a text");
    writer.null();
  } else if constexpr (std::same_as<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::same_as<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
    writer.signed_integer(value);
  } else if constexpr (std::integral<T>) {
    writer.unsigned_integer(value);
  } else if constexpr (std::same_as<T, double>) {
    writer.floating(value);
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    writer.path(value);
  } else {
    static_assert(dependent_false<T>, "this type has no JSON form");
  }
}

}  // namespace json_detail

template <class T>
std::expected<T, JsonError> read_json_record(std::string_view text, JsonReadOptions options) {
  T value{};
  auto done = json_detail::parse(text, std::make_unique<json_detail::ValueFrame<T>>(value), options);
  if (!done) return std::unexpected(std::move(done.error()));
  return value;
}

template <class T>
std::expected<std::string, JsonError> write_json_record(const T& value) {
  json_detail::Writer writer;
  json_detail::write_value(writer, value);
  return std::move(writer).finish();
}

}  // namespace quillet::core
