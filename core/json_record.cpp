/*
 * Reads JSON by passing nlohmann's SAX callbacks to a stack of frames that fill the result, and
 * turns failures into errors with a position and a member path. parse() feeds the text through a
 * counting iterator to Reader, which wraps values, keys and brackets in Events; deliver() gives
 * each to the top frame and carries out the Step it returns. The value is complete once the stack
 * is empty. Beside this stand the scalar readers, the error texts and the Writer, which appends
 * compact JSON and reports its first failure only in finish().
 */
#include "core/json_record.hpp"

#include <algorithm>
#include <iterator>

#include "core/text.hpp"

namespace quillet::core {

std::string JsonError::with_path() const { return path.empty() ? message : path + ": " + message; }

// An indent of -1 gives one line without spaces, and `false` leaves non-ASCII text unescaped. The
// default error handler would throw on invalid UTF-8 instead of replacing it.
std::string write_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace json_detail {
namespace {

// Counts all containers open at once, including those inside skipped and generic values, because
// Reader::open() counts before a frame sees the event.
constexpr std::size_t kMaxDepth = 128;

// Texts inside error messages: a JSON string, so quotes and control
// characters stay readable and invalid bytes do not leak into the message.
std::string json_text(std::string_view text) { return write_json(nlohmann::json(std::string(text))); }

std::string unexpected(const Event& event) {
  switch (event.kind) {
    case EventKind::Null:
      return "null";
    case EventKind::Boolean:
      return event.boolean ? "boolean `true`" : "boolean `false`";
    case EventKind::Integer:
      return "integer `" + std::to_string(event.integer) + "`";
    case EventKind::Unsigned:
      return "integer `" + std::to_string(event.unsigned_integer) + "`";
    case EventKind::Float:
      // Uses the number as written, so 1.50 appears as 1.50 in the message.
      return "floating point `" + std::string(event.number_text) + "`";
    case EventKind::String:
      return "string " + json_text(*event.text);
    case EventKind::StartObject:
      return "map";
    case EventKind::StartArray:
      return "sequence";
    case EventKind::Key:
      return "key " + json_text(*event.text);
    case EventKind::EndObject:
      return "end of map";
    case EventKind::EndArray:
      return "end of sequence";
  }
  return "value";
}

// Skips one value of any shape.
class SkipFrame final : public Frame {
 public:
  // Must receive the value's opening event itself, or the first closing bracket would take depth_
  // below zero and wrap it. For [1,{}] the depth goes 1, 1, 2, 1, 0, and only the last event pops;
  // a scalar at depth zero pops at once.
  Step on(Event& event) override {
    switch (event.kind) {
      case EventKind::StartObject:
      case EventKind::StartArray:
        ++depth_;
        return Step::stay();
      case EventKind::EndObject:
      case EventKind::EndArray:
        return --depth_ == 0 ? Step::pop() : Step::stay();
      default:
        return depth_ == 0 ? Step::pop() : Step::stay();
    }
  }

 private:
  std::size_t depth_ = 0;
};

// Builds a generic value. A repeated key keeps its last value.
class DomFrame final : public Frame {
 public:
  explicit DomFrame(nlohmann::json& out) : out_(out) {}

  // A scalar that arrives with no container open is the whole value, so the frame pops after it;
  // otherwise it pops when the outermost container closes.
  Step on(Event& event) override {
    switch (event.kind) {
      case EventKind::Key:
        // Kept until the value event that follows. A nested object may overwrite it, since slot()
        // has by then already used it for the outer member.
        key_ = std::move(*event.text);
        return Step::stay();
      case EventKind::EndObject:
      case EventKind::EndArray:
        open_.pop_back();
        return open_.empty() ? Step::pop() : Step::stay();
      case EventKind::StartObject:
        // The empty container is stored in its parent first and its address taken there, so later
        // events fill it in place.
        open_.push_back(&(slot() = nlohmann::json::object()));
        return Step::stay();
      case EventKind::StartArray:
        open_.push_back(&(slot() = nlohmann::json::array()));
        return Step::stay();
      case EventKind::Null:
        slot() = nullptr;
        break;
      case EventKind::Boolean:
        slot() = event.boolean;
        break;
      case EventKind::Integer:
        slot() = event.integer;
        break;
      case EventKind::Unsigned:
        slot() = event.unsigned_integer;
        break;
      case EventKind::Float:
        slot() = event.floating;
        break;
      case EventKind::String:
        slot() = std::move(*event.text);
        break;
    }
    return open_.empty() ? Step::pop() : Step::stay();
  }

 private:
  // Where the next value goes. Pointers into parents stay valid: a parent
  // only grows while none of its children is open.
  nlohmann::json& slot() {
    if (open_.empty()) return out_;
    nlohmann::json& parent = *open_.back();
    // An array grows by one null element that the caller then overwrites; an object hands back the
    // existing entry for a repeated key.
    if (parent.is_array()) return parent.emplace_back();
    return parent[key_];
  }

  nlohmann::json& out_;
  // The containers being filled, outermost first. They belong to the tree under out_; this only
  // points to them.
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

// Counts the bytes the parser has taken from the input, so that errors
// found by the frames can say where reading stopped.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // The count lies outside the iterator, so copies made by the parser all advance the same one.
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* taken_ = nullptr;
};

Event event_of(EventKind kind) {
  Event event;
  event.kind = kind;
  return event;
}

// Accepts the bytes a JSON number can consist of. fail_data() uses it to tell whether the last
// byte taken still belongs to the number.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The SAX handler: returning false from a callback stops the parse. frames_ owns the active
// frames, with the root at the bottom and the one now reading at the back.
class Reader {
 public:
  using json = nlohmann::json;

  Reader(std::string_view text, std::unique_ptr<Frame> root) : text_(text) {
    frames_.push_back(std::move(root));
  }

  // The iterators write through this address, so the Reader must stay in place while they are in
  // use.
  std::size_t* taken() { return &taken_; }
  bool finished() const { return frames_.empty(); }
  std::optional<JsonError>& error() { return error_; }

  bool null() { return scalar(event_of(EventKind::Null)); }
  bool boolean(bool value) {
    Event event = event_of(EventKind::Boolean);
    event.boolean = value;
    return scalar(event);
  }
  bool number_integer(json::number_integer_t value) {
    // Folds zero and positive values into Unsigned, so frames see an Integer event only for
    // negative numbers.
    if (value >= 0) return number_unsigned(static_cast<std::uint64_t>(value));
    Event event = event_of(EventKind::Integer);
    event.integer = value;
    return scalar(event);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Event event = event_of(EventKind::Unsigned);
    event.unsigned_integer = value;
    return scalar(event);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    Event event = event_of(EventKind::Float);
    event.floating = value;
    // A view of the parser's own text, good only during this callback; deliver() is done with it
    // before returning.
    event.number_text = text;
    return scalar(event);
  }
  bool string(json::string_t& value) {
    Event event = event_of(EventKind::String);
    event.text = &value;
    return scalar(event);
  }
  // Required by the SAX interface; JSON text has no binary values.
  bool binary(json::binary_t& /*value*/) { return fail_data("binary values are not JSON"); }
  bool key(json::string_t& value) {
    Event event = event_of(EventKind::Key);
    event.text = &value;
    return deliver(event);
  }
  bool start_object(std::size_t /*size*/) { return open(EventKind::StartObject); }
  bool start_array(std::size_t /*size*/) { return open(EventKind::StartArray); }
  bool end_object() { return close(EventKind::EndObject); }
  bool end_array() { return close(EventKind::EndArray); }

  bool parse_error(std::size_t position, const std::string& last_token, const json::exception& error) {
    // Once the root frame has popped, a complaint of the parser can only concern what follows the
    // value, so its own words are replaced.
    std::string message = finished() ? "trailing characters" : parser_words(error.what(), last_token);
    error_ = JsonError{JsonErrorKind::Syntax, message + where(position), {}};
    return false;
  }

  // A value that begins and ends with one event.
  bool scalar(Event event) { return deliver(event); }

  std::string where(std::size_t position) const {
    // The parser may count the end of input as one more read, which would move the column past the
    // text.
    position = std::min(position, text_.size());
    const std::string_view before = text_.substr(0, position);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? position : position - line_start - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

 private:
  bool open(EventKind kind) {
    // Counted before the comparison, so the 128th nested container is accepted and the 129th
    // fails.
    if (++depth_ > kMaxDepth) {
      error_ = JsonError{JsonErrorKind::Syntax, "recursion limit exceeded" + where(taken_), {}};
      return false;
    }
    Event event = event_of(kind);
    return deliver(event);
  }

  bool close(EventKind kind) {
    --depth_;
    Event event = event_of(kind);
    return deliver(event);
  }

  // Loops so that a new frame can take the event that created it. For a generic member holding 5,
  // the record frame pushes a DomFrame with redelivery; the second round gives it the 5, it pops,
  // and the record frame is on top for the next key.
  bool deliver(Event& event) {
    for (;;) {
      if (frames_.empty()) return fail_data("trailing characters");
      Step step = frames_.back()->on(event);
      switch (step.action) {
        case Step::Action::Stay:
          return true;
        case Step::Action::Pop:
          // The parent is not told that its child finished, so a frame has to update its own state
          // before it returns a Push.
          frames_.pop_back();
          return true;
        case Step::Action::Push:
          frames_.push_back(std::move(step.frame));
          if (!step.redeliver) return true;
          continue;
        case Step::Action::Replace:
          // Destroys the frame that returned the step. The new frame may refer to the destination
          // value, but not to the old frame.
          frames_.back() = std::move(step.frame);
          if (!step.redeliver) return true;
          continue;
        case Step::Action::Fail:
          return fail_data(std::move(step.error), event);
      }
    }
  }

  bool fail_data(std::string message, const Event& event = {}) {
    std::string path;
    // Goes from the root to the top, so segments join from outer to inner: "shares", "[1]" and
    // "id" give "shares[1].id". Failing frames must therefore still be on the stack.
    for (const auto& frame : frames_) frame->append_segment(path);
    // A number is known only once the byte after it has been read; that byte
    // is not part of the value.
    std::size_t position = taken_;
    const bool number = event.kind == EventKind::Integer || event.kind == EventKind::Unsigned ||
                        event.kind == EventKind::Float;
    // In [300] the closing bracket is already taken when the number arrives, so position 5 becomes
    // 4, the last digit. A bare 300 ends the text, its last byte is a digit, and position 3
    // stands.
    if (number && position > 0 && !is_number_byte(text_[position - 1])) --position;
    error_ = JsonError{JsonErrorKind::Data, std::move(message) + where(position), std::move(path)};
    return false;
  }

  // The parser's own description without its prefix ("[json.exception...]
  // parse error at line 1, column 2: ") and without the bytes it last read,
  // which may be anything, including invalid UTF-8.
  static std::string parser_words(std::string_view what, const std::string& last_token) {
    // A message without this marker keeps its beginning.
    if (const std::size_t at = what.find("parse error"); at != std::string_view::npos) {
      if (const std::size_t colon = what.find(": ", at); colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
      }
    }
    std::string words(what);
    const std::string last_read = "; last read: '" + last_token + "'";
    // Cut out rather than truncated at, because the parser may go on after it with what it
    // expected.
    if (const std::size_t at = words.find(last_read); at != std::string::npos)
      words.erase(at, last_read.size());
    return words;
  }

  std::string_view text_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t taken_ = 0;
  std::size_t depth_ = 0;
  std::optional<JsonError> error_;
};

}  // namespace

void append_key_segment(std::string& path, std::string_view name) {
  // No dot at the start of a path, and none before an index, which is appended directly to the
  // name.
  if (!path.empty()) path += '.';
  path += name;
}

void append_index_segment(std::string& path, std::size_t index) {
  path += '[';
  path += std::to_string(index);
  path += ']';
}

std::string invalid_type(const Event& event, std::string_view expected) {
  return "invalid type: " + unexpected(event) + ", expected " + std::string(expected);
}

// For a value of the right kind that does not fit: 300 read into an 8-bit unsigned member gives
// "invalid value: integer `300`, expected u8". invalid_type() is for the wrong kind.
std::string invalid_value(const Event& event, std::string_view expected) {
  return "invalid value: " + unexpected(event) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& allowed) {
  std::string message = "unknown variant `" + lossy_utf8(value) + "`, ";
  auto ticked = [](std::string_view text) { return "`" + std::string(text) + "`"; };
  switch (allowed.size()) {
    case 0:
      return message + "there are no variants";
    case 1:
      return message + "expected " + ticked(allowed[0]);
    case 2:
      return message + "expected " + ticked(allowed[0]) + " or " + ticked(allowed[1]);
    default:
      message += "expected one of ";
      for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i > 0) message += ", ";
        message += ticked(allowed[i]);
      }
      return message;
  }
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

Step read_string(std::string& out, Event& event) {
  if (event.kind != EventKind::String) return Step::fail(invalid_type(event, "a string"));
  // Takes the parser's string without copying; the event's text must not be read after this.
  out = std::move(*event.text);
  return Step::pop();
}

Step read_bool(bool& out, Event& event) {
  if (event.kind != EventKind::Boolean) return Step::fail(invalid_type(event, "a boolean"));
  out = event.boolean;
  return Step::pop();
}

Step read_double(double& out, Event& event) {
  switch (event.kind) {
    case EventKind::Float:
      out = event.floating;
      return Step::pop();
    // Whole numbers are accepted for a double, since 2 arrives as Unsigned and not as Float.
    // Beyond 2^53 they may be rounded.
    case EventKind::Integer:
      out = static_cast<double>(event.integer);
      return Step::pop();
    case EventKind::Unsigned:
      out = static_cast<double>(event.unsigned_integer);
      return Step::pop();
    default:
      return Step::fail(invalid_type(event, "f64"));
  }
}

Step read_path(std::filesystem::path& out, Event& event) {
  if (event.kind != EventKind::String) return Step::fail(invalid_type(event, "path string"));
  out = std::filesystem::path(std::move(*event.text));
  return Step::pop();
}

std::unique_ptr<Frame> skip_frame() { return std::make_unique<SkipFrame>(); }

std::unique_ptr<Frame> dom_frame(nlohmann::json& out) { return std::make_unique<DomFrame>(out); }

// `root` refers to the destination, which must outlive the call. After a failure the destination
// may be partly filled; read_json_record() then drops it.
std::expected<void, JsonError> parse(std::string_view text, std::unique_ptr<Frame> root,
                                     const JsonReadOptions& options) {
  // The parser would skip a byte order mark; a record is plain JSON.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(JsonError{JsonErrorKind::Syntax, "expected value at line 1 column 1", {}});
  }
  Reader reader(text, std::move(root));
  try {
    CountingIterator first(text.data(), reader.taken());
    // Only `first` advances; the end needs the counter just to have the same type.
    CountingIterator last(text.data() + text.size(), reader.taken());
    const bool strict = !options.allow_trailing;
    const bool parsed =
        nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, strict);
    // Both conditions matter: the parser must accept the text and the root frame must have popped.
    if (parsed && reader.finished()) return {};
    if (reader.error()) return std::unexpected(std::move(*reader.error()));
    return std::unexpected(
        JsonError{JsonErrorKind::Syntax, "incomplete value" + reader.where(text.size()), {}});
  } catch (const std::exception& error) {
    // Exceptions thrown while parsing, such as std::bad_alloc, also come back as an error, without
    // a position.
    return std::unexpected(JsonError{JsonErrorKind::Syntax, error.what(), {}});
  }
}

// NaN and infinity have no JSON form and come out as null.
void Writer::floating(double value) { text_ += write_json(nlohmann::json(value)); }

void Writer::string(std::string_view value) { text_ += write_json(nlohmann::json(std::string(value))); }

void Writer::path(const std::filesystem::path& value) {
  if (!is_valid_utf8(value.native())) {
    // Replacing the invalid bytes, as for other texts, would name a different file. The null keeps
    // the output well formed while the remaining members are written; finish() then returns the
    // error instead of the text.
    fail("path contains invalid UTF-8 characters");
    null();
    return;
  }
  string(value.native());
}

void Writer::json(const nlohmann::json& value) { text_ += write_json(value); }

// Callable only on an expiring Writer, because it moves the text or the error out.
std::expected<std::string, JsonError> Writer::finish() && {
  if (error_) return std::unexpected(JsonError{JsonErrorKind::Data, std::move(*error_), {}});
  return std::move(text_);
}

}  // namespace json_detail
}  // namespace quillet::core
