/*
 * Renders faults in a TOML document as a report with the source line and a "^" marker, and rewords
 * the parser's redefinition errors to name the duplicate key and its table. An ordinary error goes
 * straight to the renderer with the parser's region and description. For a redefinition, a small
 * skimmer lists the keys up to the end of the faulty line, the last one starting at or before the
 * fault is taken, and the clashing part of it is worked out. Byte offsets are used for searching
 * and line and column positions for reporting, with a pair of helpers converting between them.
 */
#include "core/legacy_config_errors.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::core::legacy_toml {
namespace {

// Positions count lines at "\n" and columns in code points, both from 1, the
// way the parser reports them.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that begin a character, so the two bytes of "é" count as one column.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

// Byte offset at which the 1-based `line` begins. A line beyond the last one gives the document
// size, which callers can still pass to substr and get an empty view.
std::size_t line_start(std::string_view document, std::size_t line) {
  std::size_t offset = 0;
  for (std::size_t n = 1; n < line; ++n) {
    offset = document.find('\n', offset);
    if (offset == std::string_view::npos) return document.size();
    ++offset;
  }
  return offset;
}

// Excludes the "\n" itself; the last line may end at the end of the document instead.
std::size_t line_end(std::string_view document, std::size_t start) {
  std::size_t end = document.find('\n', start);
  return end == std::string_view::npos ? document.size() : end;
}

// The text of `line` without its line break.
std::string_view line_text(std::string_view document, std::size_t line) {
  std::size_t start = line_start(document, line);
  std::string_view text = document.substr(start, line_end(document, start) - start);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// Byte offset of the code point at `position`, clamped to the end of its line.
std::size_t offset_of(std::string_view document, const toml::source_position& position) {
  std::size_t offset = line_start(document, position.line);
  const std::size_t end = line_end(document, offset);
  // A column is counted when the offset lands on the first byte of a character. For column 2 of
  // "é=1" the offset goes to 1, inside "é", then to 2, where "=" raises the column and ends the
  // loop. The bound check before the lookup keeps it from reading at `end`.
  for (std::size_t column = 1; column < position.column && offset < end;) {
    ++offset;
    if (offset < end && !is_continuation_byte(document[offset])) ++column;
  }
  return offset;
}

toml::source_position position_of(std::string_view document, std::size_t offset) {
  offset = std::min(offset, document.size());
  const std::string_view before = document.substr(0, offset);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t last_break = before.rfind('\n');
  const std::size_t start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return {static_cast<toml::source_index>(line),
          static_cast<toml::source_index>(code_points(before.substr(start)) + 1)};
}

// ---------------------------------------------------------------------------
// Finding the key of a redefinition. The parser names the clashing key only
// as written and without its table, so the document is skimmed up to the
// fault: every key met is recorded with the table it is defined in. The text
// before the fault is valid TOML; anything after it is never looked at.

struct KeyEvent {
  // For a key that is not a header this equals the start of the first span. For a header it lies
  // before it, and that is how the caller tells a fault at the bracket from one at a part.
  std::size_t start = 0;                                   // first byte of the key, or the "[" of a header
  std::vector<std::string> context;                        // the table the key is defined in
  std::vector<std::string> segments;                       // the dotted parts, unquoted
  // Runs parallel to `segments`. Quotes are inside the range, so a marker drawn from it covers the
  // key as written, while the blanks around dots are outside.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // byte range of each part
  bool header = false;
};

// Lets the library resolve the escapes by parsing a one-line document with the quoted key as its
// value. If that fails, for instance because the closing quote is missing, the raw text is
// returned, quotes included.
std::string decode_basic_key(std::string_view quoted) {
  try {
    toml::table table = toml::parse(std::string("k = ").append(quoted));
    if (auto text = table["k"].value<std::string>()) return *text;
  } catch (const toml::parse_error&) {
  }
  return std::string(quoted);
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A tolerant scanner that records keys and steps over values without checking them. It holds a
// view of the text, which must stay alive while it runs; the events own copies of their strings
// and can outlive it. The text may stop in the middle of a value, so the scanning loops test for
// the end before they look at a character.
class KeySkimmer {
 public:
  explicit KeySkimmer(std::string_view text) : text_(text) {}

  // Callable on a temporary because it moves the events out. They come in order of their start, as
  // keys are recorded when met and before their values are entered.
  std::vector<KeyEvent> run() && {
    while (true) {
      skip_blank_lines();
      if (at_end()) break;
      const std::size_t before = pos_;
      if (peek() == '[') {
        header();
      } else {
        key_value(table_);
      }
      // Guarantees progress: a stray character such as "=" at the start of a statement yields no
      // key and would otherwise be looked at forever.
      if (pos_ == before) advance(1);
    }
    return std::move(events_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool looking_at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  void advance(std::size_t n) { pos_ = std::min(pos_ + n, text_.size()); }

  void skip_white() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) advance(1);
  }
  void skip_blank_lines() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance(1);
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') advance(1);
      } else {
        break;
      }
    }
  }

  // Reads a dotted key part by part and leaves the position after it and any trailing blanks.
  // Returns false when a part is absent, in which case the callers discard the event even if
  // earlier parts were read.
  bool key(KeyEvent& event) {
    while (true) {
      skip_white();
      if (at_end()) return false;
      const std::size_t begin = pos_;
      if (peek() == '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the key.
        // A line break does end it, which confines an unclosed quote to its own line.
        advance(1);
        while (!at_end() && peek() != '"' && peek() != '\n') advance(peek() == '\\' ? 2 : 1);
        if (!at_end() && peek() == '"') advance(1);
        event.segments.push_back(decode_basic_key(text_.substr(begin, pos_ - begin)));
      } else if (peek() == '\'') {
        advance(1);
        while (!at_end() && peek() != '\'' && peek() != '\n') advance(1);
        // Single-quoted keys have no escapes, so the text between the quotes is taken literally,
        // before the closing quote is stepped over.
        event.segments.emplace_back(text_.substr(begin + 1, pos_ - begin - 1));
        if (!at_end() && peek() == '\'') advance(1);
      } else {
        while (!at_end() && is_bare_key_char(peek())) advance(1);
        if (pos_ == begin) return false;
        event.segments.emplace_back(text_.substr(begin, pos_ - begin));
      }
      event.spans.emplace_back(begin, pos_);
      // TOML allows blanks around the dot: `a . b` gives the parts "a" and "b".
      skip_white();
      if (at_end() || peek() != '.') return true;
      advance(1);
    }
  }

  void header() {
    KeyEvent event;
    event.start = pos_;
    event.header = true;
    advance(looking_at("[[") ? 2 : 1);
    if (!key(event)) return;
    // Later keys are placed in this table until the next header. The copy has to be taken before
    // the event is moved away; a header without a readable key leaves the previous table in force.
    table_ = event.segments;
    events_.push_back(std::move(event));
    while (!at_end() && peek() == ']') advance(1);
  }

  void key_value(const std::vector<std::string>& context) {
    KeyEvent event;
    event.start = pos_;
    event.context = context;
    if (!key(event)) return;
    // Keys inside the value belong to this key's table: under [server], `tls = { port = 1 }`
    // records `port` with the context server, tls. Built before the move below, which empties the
    // segments.
    std::vector<std::string> inner = context;
    inner.insert(inner.end(), event.segments.begin(), event.segments.end());
    events_.push_back(std::move(event));
    skip_white();
    if (!at_end() && peek() == '=') advance(1);
    skip_white();
    value(inner);
  }

  void skip_multiline(std::string_view delimiter, bool escapes) {
    advance(3);
    while (!at_end()) {
      // Literal strings have no escapes, so there a backslash before the delimiter must not hide
      // it.
      if (escapes && peek() == '\\') {
        advance(2);
      } else if (looking_at(delimiter)) {
        advance(3);
        // Up to two more quotes belong to the content.
        for (int extra = 0; extra < 2 && !at_end() && peek() == delimiter[0]; ++extra) advance(1);
        return;
      } else {
        advance(1);
      }
    }
  }

  // Moves past one value. Recursion through arrays and inline tables is what finds keys nested in
  // them; `context` is the table those keys are recorded under.
  void value(const std::vector<std::string>& context) {
    if (at_end()) return;
    if (looking_at("\"\"\"")) return skip_multiline("\"\"\"", true);
    if (looking_at("'''")) return skip_multiline("'''", false);
    const char c = peek();
    if (c == '"' || c == '\'') {
      advance(1);
      while (!at_end() && peek() != c && peek() != '\n') advance(c == '"' && peek() == '\\' ? 2 : 1);
      if (!at_end() && peek() == c) advance(1);
    } else if (c == '[') {
      advance(1);
      while (true) {
        // Arrays may span lines and contain comments, hence the wider skipping than in the inline
        // table branch below.
        skip_blank_lines();
        if (at_end()) return;
        if (peek() == ']') return advance(1);
        const std::size_t before = pos_;
        // Elements share the array's context without an index, so in `a = [{ b = 1 }]` the key `b`
        // is recorded under `a`.
        value(context);
        skip_blank_lines();
        if (!at_end() && peek() == ',') advance(1);
        // Steps over a character that is neither a value nor a comma, such as a stray "}", so the
        // loop cannot stall.
        if (pos_ == before) advance(1);
      }
    } else if (c == '{') {
      advance(1);
      while (true) {
        skip_white();
        if (at_end()) return;
        if (peek() == '}') return advance(1);
        const std::size_t before = pos_;
        key_value(context);
        skip_white();
        if (!at_end() && peek() == ',') advance(1);
        if (pos_ == before) advance(1);
      }
    } else {
      while (!at_end() && std::string_view(",]}#\r\n").find(peek()) == std::string_view::npos) advance(1);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string> table_;  // the current [header]
  std::vector<KeyEvent> events_;
};

// For a header whose parent is already something other than a table: the
// index of that parent, found in the document as it stood before the header.
std::optional<std::size_t> clashing_parent(std::string_view before,
                                           const std::vector<std::string>& segments) {
  toml::table root;
  try {
    root = toml::parse(before);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::table* table = &root;
  // Looks at the parents and leaves out the last part. With `b = 1` under [a] and the header
  // [a.b.c], part 0 is a table and part 1 an integer, so the result is 1. A parent that does not
  // exist yet ends the search, since nothing below it can clash.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const toml::node* node = table->get(segments[i]);
    if (node == nullptr) return std::nullopt;
    if (const auto* child = node->as_table()) {
      table = child;
    } else if (const auto* array = node->as_array(); array && !array->empty() && array->back().is_table()) {
      // In a header, the name of an array of tables refers to its most recent element.
      table = array->back().as_table();
    } else {
      return i;
    }
  }
  return std::nullopt;
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) joined += '.';
    joined += keys[i];
  }
  return joined;
}

}  // namespace

// The region's end column is exclusive, and the report ends with a line break. Without a position
// the message is returned alone, with no source line and no final break.
std::string render_fault(std::string_view document, const toml::source_region& where,
                         std::string_view message) {
  // A valid position has a line and column of at least 1, so this test also keeps the `column - 1`
  // below from wrapping around.
  if (!where.begin) return std::string(message);
  const std::string line_number = std::to_string(where.begin.line);
  const std::string gutter(line_number.size(), ' ');
  const std::string_view text = line_text(document, where.begin.line);

  // Mark the span on its first line only, at least one column wide.
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    // Columns 8 to 12 on one line give four markers.
    width = where.end.column - where.begin.column;
  } else if (where.end.line > where.begin.line) {
    const std::size_t line_width = code_points(text);
    // A span running on to later lines is marked to the end of its first: start column 8 in a line
    // of 10 characters gives three markers. If the start is past the text, the width stays 1.
    if (line_width >= where.begin.column) width = line_width - where.begin.column + 1;
  }

  std::string out =
      "TOML parse error at line " + line_number + ", column " + std::to_string(where.begin.column) + "\n";
  out += gutter + " |\n";
  out += line_number + " | " + std::string(text) + "\n";
  out += gutter + " | " + std::string(where.begin.column - 1, ' ') + std::string(width, '^') + "\n";
  out += message;
  out += '\n';
  return out;
}

std::string render_parse_error(std::string_view document, const toml::parse_error& error) {
  const toml::source_region& where = error.source();
  const std::string_view description = error.description();
  // Recognised by the library's own wording. A description without this phrase, or a fault without
  // a position, is reported as the parser gave it.
  if (!where.begin || description.find("cannot redefine existing") == std::string_view::npos) {
    return render_fault(document, where, description);
  }

  const std::size_t fault = offset_of(document, where.begin);
  // The skimmed text includes the rest of the faulty line, because the fault may lie at or inside
  // a key that has to be read whole.
  const std::size_t skim_end = line_end(document, line_start(document, where.begin.line));
  const std::vector<KeyEvent> events = KeySkimmer(document.substr(0, skim_end)).run();
  const KeyEvent* culprit = nullptr;
  for (const KeyEvent& event : events) {
    // Events are ordered by start, so the last match is the nearest key at or before the fault.
    // The pointer refers into `events`, which must not change afterwards.
    if (event.start <= fault) culprit = &event;
  }
  if (culprit == nullptr || culprit->segments.empty()) return render_fault(document, where, description);

  // A dotted key clashes at the part the parser points at, any other key at
  // its last part.
  std::size_t part = culprit->segments.size() - 1;
  for (std::size_t i = 0; i + 1 < culprit->segments.size(); ++i) {
    if (culprit->spans[i].first == fault) part = i;
  }
  // A header is reported at its "[" when its own key clashes, further on when
  // a parent does.
  if (culprit->header && culprit->start != fault) {
    // Parses just the text ahead of the header, since including it would raise the same error
    // again. When no clashing parent is found, the part chosen above is kept.
    part = clashing_parent(document.substr(0, culprit->start), culprit->segments).value_or(part);
  }
  // The table named in the message is the key's context plus the parts before the clashing one.
  // For `tls.port` under [server], a clash at `port` gives "server.tls" and a clash at `tls` gives
  // "server".
  std::vector<std::string> table = culprit->context;
  table.insert(table.end(), culprit->segments.begin(),
               culprit->segments.begin() + static_cast<std::ptrdiff_t>(part));

  std::string message = "duplicate key `" + culprit->segments[part] + "` in ";
  message += table.empty() ? std::string("document root") : "table `" + join_keys(table) + "`";
  // The marker covers the clashing part alone, which may start further along than the place the
  // parser reported.
  const toml::source_region key_region{position_of(document, culprit->spans[part].first),
                                       position_of(document, culprit->spans[part].second), nullptr};
  return render_fault(document, key_region, message);
}

}  // namespace quillet::core::legacy_toml
