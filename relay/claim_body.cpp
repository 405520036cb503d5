#include "relay/claim_body.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <tuple>

#include "core/json_record.hpp"

namespace quillet::relay {
namespace {
struct ClaimRecord {
  std::string code;
  nlohmann::json host;
  std::optional<std::string> session_id;
};
}  // namespace
}  // namespace quillet::relay

template <>
struct quillet::core::JsonRecord<quillet::relay::ClaimRecord> {
  using T = quillet::relay::ClaimRecord;
  static constexpr std::string_view name = "Claim";
  static constexpr auto members =
      std::tuple{member("code", &T::code), member("host", &T::host), member("sessionId", &T::session_id)};
};

namespace quillet::relay {

namespace {

// Finds where values lie in text that is already known to be valid JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  void step() { ++pos_; }
  void skip_space() {
    while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) ++pos_;
  }
  // From its opening quote to just past its closing one.
  void skip_string() {
    for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
      if (text_[pos_] == '\\') ++pos_;
    }
    ++pos_;
  }
  // Any value, from its first character to just past its last.
  void skip_value() {
    skip_space();
    if (pos_ >= text_.size()) return;
    if (text_[pos_] == '"') return skip_string();
    if (text_[pos_] != '{' && text_[pos_] != '[') {
      while (pos_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
      return;
    }
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        skip_string();
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return;
    }
  }
  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The text of the value of member `host` (object form) or of the second
// element (array form).
std::optional<std::string_view> host_text(std::string_view body) {
  Scanner scan(body);
  if (scan.at('[')) {
    scan.step();
    scan.skip_value();
    if (!scan.at(',')) return std::nullopt;
    scan.step();
    scan.skip_space();
    const std::size_t from = scan.pos();
    scan.skip_value();
    return scan.slice(from);
  }
  if (!scan.at('{')) return std::nullopt;
  scan.step();
  while (scan.at('"')) {
    const std::size_t key_from = scan.pos();
    scan.skip_string();
    // A key may be written with escapes; its value decides.
    const auto key = nlohmann::json::parse(scan.slice(key_from), nullptr, false);
    if (!scan.at(':')) return std::nullopt;
    scan.step();
    scan.skip_space();
    const std::size_t from = scan.pos();
    scan.skip_value();
    if (key.is_string() && key.get_ref<const std::string&>() == "host") return scan.slice(from);
    if (!scan.at(',')) return std::nullopt;
    scan.step();
  }
  return std::nullopt;
}

}  // namespace

std::expected<ClaimBody, ClaimBodyError> parse_claim_body(std::string_view body) {
  auto record = core::read_json_record<ClaimRecord>(body);
  if (!record) return std::unexpected(ClaimBodyError::Malformed);
  if (!record->host.is_object()) return std::unexpected(ClaimBodyError::HostNotObject);
  const auto host = host_text(body);
  if (!host) return std::unexpected(ClaimBodyError::Malformed);
  return ClaimBody{std::move(record->code), std::string(*host), std::move(record->session_id)};
}

}  // namespace quillet::relay
