#include "server/http/multipart.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "server/http/syntax.hpp"

namespace quillet::server::http {
namespace {

using Fault = MultipartError::Fault;

constexpr std::string_view kCrlf = "\r\n";

// A quoted string at the front of `text`, whose first character is the
// opening quote. Only \" and \\ are read as escapes: clients send Windows
// paths such as "C:\dir\a.txt" with lone backslashes, which must survive.
std::optional<std::string> take_quoted(std::string_view& text) {
  std::string out;
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out += text[i + 1];
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return std::nullopt;
}

struct Parameter {
  std::string name;
  std::string value;
};

// `*( OWS ";" OWS name "=" value ) OWS`, value a quoted string or a run of
// characters without space, tab, ";" or quote. nullopt when malformed.
// A lone ";" (also a trailing one) is allowed.
std::optional<std::vector<Parameter>> parse_parameters(std::string_view text) {
  std::vector<Parameter> parameters;
  for (;;) {
    skip_ows(text);
    if (text.empty()) return parameters;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skip_ows(text);
    if (text.empty() || text.front() == ';') continue;
    Parameter parameter;
    parameter.name = take_token(text);
    if (parameter.name.empty()) return std::nullopt;
    skip_ows(text);
    if (text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    skip_ows(text);
    if (!text.empty() && text.front() == '"') {
      auto quoted = take_quoted(text);
      if (!quoted) return std::nullopt;
      parameter.value = std::move(*quoted);
    } else {
      const auto end = text.find_first_of("; \t\"");
      parameter.value = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    parameters.push_back(std::move(parameter));
  }
}

const std::string* find_parameter(const std::vector<Parameter>& parameters, std::string_view name) {
  const auto it =
      std::ranges::find_if(parameters, [&](const Parameter& p) { return iequals_ascii(p.name, name); });
  return it == parameters.end() ? nullptr : &it->value;
}

// Header values take tab, space, visible ASCII and bytes from 0x80 on (UTF-8
// file names); every other control byte, including CR and LF, is refused.
bool is_header_value(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Content-Disposition: a disposition type, then parameters of which name and
// filename are kept (the first of each).
bool read_disposition(std::string_view value, MultipartPart& part) {
  if (take_token(value).empty()) return false;
  const auto parameters = parse_parameters(value);
  if (!parameters) return false;
  if (const std::string* name = find_parameter(*parameters, "name")) part.name = *name;
  if (const std::string* filename = find_parameter(*parameters, "filename")) part.filename = *filename;
  return true;
}

}  // namespace

std::expected<std::string, MultipartRejection> multipart_boundary(
    std::optional<std::string_view> content_type) {
  const auto refuse = std::unexpected(MultipartRejection{});
  if (!content_type || !is_visible_ascii_or_tab(*content_type)) return refuse;
  std::string_view text = trim_ows(*content_type);
  const std::string_view type = take_token(text);
  if (type.empty() || !text.starts_with('/')) return refuse;
  text.remove_prefix(1);
  const std::string_view subtype = take_token(text);
  if (subtype.empty() || !iequals_ascii(type, "multipart") || !iequals_ascii(subtype, "form-data"))
    return refuse;
  const auto parameters = parse_parameters(text);
  if (!parameters) return refuse;
  const std::string* boundary = find_parameter(*parameters, "boundary");
  if (boundary == nullptr || boundary->empty()) return refuse;
  return *boundary;
}

MultipartParser::MultipartParser(std::string_view boundary) : delimiter_("\r\n--" + std::string(boundary)) {}

void MultipartParser::feed(std::string_view window) {
  if (state_ == State::Epilogue || state_ == State::Done || state_ == State::Failed || finished_) return;
  window_ = window;
  pos_ = 0;
}

void MultipartParser::finish(bool cut) {
  finished_ = true;
  cut_ = cut;
}

MultipartError MultipartParser::fail(MultipartError::Fault fault) {
  state_ = State::Failed;
  fault_ = fault;
  window_ = {};
  pos_ = 0;
  return MultipartError{fault};
}

MultipartError MultipartParser::ran_out() { return fail(cut_ ? Fault::BodyCut : Fault::Incomplete); }

namespace {
MultipartEvent need_more() { return MultipartEvent{}; }
}  // namespace

std::expected<MultipartEvent, MultipartError> MultipartParser::next() {
  for (;;) {
    std::expected<std::optional<MultipartEvent>, MultipartError> found;
    switch (state_) {
      case State::Failed:
        return std::unexpected(MultipartError{fault_});
      case State::Done:
        return MultipartEvent{MultipartEvent::Kind::End, {}, {}};
      case State::Epilogue:
        // The body ends cleanly only once the transport says it is whole.
        if (!finished_) return need_more();
        if (cut_) return std::unexpected(fail(Fault::BodyCut));
        state_ = State::Done;
        continue;
      case State::Start:
        found = start();
        break;
      case State::DelimiterLine:
        found = delimiter_line();
        break;
      case State::Headers:
        found = headers();
        break;
      case State::Content:
        found = content();
        break;
    }
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
}

// The first delimiter opens the body, or ends a preamble (ignored, and not
// kept) and then starts a line of its own.
std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::start() {
  const std::string_view bytes = rest();
  if (at_body_start_) {
    const std::string_view dash_boundary = std::string_view(delimiter_).substr(kCrlf.size());
    if (bytes.starts_with(dash_boundary)) {
      pos_ += dash_boundary.size();
      at_body_start_ = false;
      state_ = State::DelimiterLine;
      return std::nullopt;
    }
    if (bytes.size() < dash_boundary.size() && dash_boundary.starts_with(bytes) && !finished_) {
      return need_more();
    }
    at_body_start_ = false;
  }
  if (const auto at = bytes.find(delimiter_); at != std::string_view::npos) {
    pos_ += at + delimiter_.size();
    state_ = State::DelimiterLine;
    return std::nullopt;
  }
  if (finished_) return std::unexpected(fail(cut_ ? Fault::BodyCut : Fault::NoFirstBoundary));
  pos_ += bytes.size() - std::min(bytes.size(), delimiter_.size() - 1);
  return need_more();
}

// After a boundary: "--" closes the body (the epilogue after it is ignored);
// otherwise optional spaces or tabs and a line end lead to the next part.
std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::delimiter_line() {
  std::string_view bytes = rest();
  if (bytes.starts_with("--")) {
    // The epilogue is not kept. A cut body lost whatever followed; it must
    // not look complete.
    state_ = State::Epilogue;
    window_ = {};
    pos_ = 0;
    return std::nullopt;
  }
  const std::size_t before = bytes.size();
  skip_ows(bytes);
  if (bytes.empty() || bytes == "\r" || (before == 1 && bytes == "-")) {
    if (finished_) return std::unexpected(ran_out());
    if (before > kMultipartHeaderLimit) return std::unexpected(fail(Fault::BadBoundaryLine));
    return need_more();
  }
  if (!bytes.starts_with(kCrlf)) return std::unexpected(fail(Fault::BadBoundaryLine));
  pos_ += before - bytes.size() + kCrlf.size();
  part_ = MultipartPart{};
  seen_disposition_ = false;
  header_bytes_ = 0;
  state_ = State::Headers;
  return std::nullopt;
}

// Header lines up to the blank line, each taken as soon as it is whole.
std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::headers() {
  for (;;) {
    const std::string_view bytes = rest();
    const auto eol = bytes.find(kCrlf);
    if (eol == std::string_view::npos) {
      if (finished_) return std::unexpected(ran_out());
      if (header_bytes_ + bytes.size() > kMultipartHeaderLimit) return std::unexpected(fail(Fault::BadHeader));
      return need_more();
    }
    const std::string_view line = bytes.substr(0, eol);
    pos_ += eol + kCrlf.size();
    header_bytes_ += eol + kCrlf.size();
    if (header_bytes_ > kMultipartHeaderLimit) return std::unexpected(fail(Fault::BadHeader));
    if (line.empty()) {
      state_ = State::Content;
      return MultipartEvent{MultipartEvent::Kind::PartStart, std::move(part_), {}};
    }

    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(fail(Fault::BadHeader));
    const std::string_view name = line.substr(0, colon);
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) return std::unexpected(fail(Fault::BadHeader));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!is_header_value(value)) return std::unexpected(fail(Fault::BadHeader));

    if (iequals_ascii(name, "content-disposition") && !seen_disposition_) {
      seen_disposition_ = true;
      if (!read_disposition(value, part_)) return std::unexpected(fail(Fault::BadHeader));
    } else if (iequals_ascii(name, "content-type") && !part_.content_type) {
      part_.content_type = std::string(value);
    }
  }
}

// Content up to the next delimiter. Bytes leave as soon as no delimiter can
// begin among them: all but the last delimiter length less one.
std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::content() {
  const std::string_view bytes = rest();
  const auto at = bytes.find(delimiter_);
  if (at == 0) {
    pos_ += delimiter_.size();
    state_ = State::DelimiterLine;
    return MultipartEvent{MultipartEvent::Kind::PartEnd, {}, {}};
  }
  std::size_t ready = at;
  if (at == std::string_view::npos) {
    ready = bytes.size() - std::min(bytes.size(), delimiter_.size() - 1);
    if (ready == 0) {
      if (finished_) return std::unexpected(ran_out());
      return need_more();
    }
  }
  pos_ += ready;
  return MultipartEvent{MultipartEvent::Kind::Data, {}, bytes.substr(0, ready)};
}

std::optional<std::string> upload_file_name(std::string_view filename) {
  std::string_view rest = filename;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  std::string_view last;
  while (!rest.empty()) {
    const auto end = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, end);
    if (!component.empty() && component != ".") last = component;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (last.empty() || last == "..") return std::nullopt;
  return core::lossy_utf8(last);
}

}  // namespace quillet::server::http
