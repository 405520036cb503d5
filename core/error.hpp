#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace quillet::core {

// An errno value as an error code, of the generic category where errno
// values belong.
inline std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// The error value of the core component's fallible operations. Wrapped kinds
// (Io, TomlDe, TomlSer, Sqlite, Json) carry the failing facility's own text;
// Io also keeps the system error code so callers can tell "not found" apart.
class CoreError {
 public:
  enum class Kind {
    PathEscape,
    NotFound,
    NotPermitted,
    InvalidPath,
    Config,
    Auth,
    Io,
    TomlDe,
    TomlSer,
    Sqlite,
    Json,
  };

  static CoreError path_escape() { return CoreError(Kind::PathEscape, {}); }
  static CoreError not_found() { return CoreError(Kind::NotFound, {}); }
  static CoreError not_permitted(std::string detail) { return {Kind::NotPermitted, std::move(detail)}; }
  static CoreError invalid_path(std::string detail) { return {Kind::InvalidPath, std::move(detail)}; }
  static CoreError config(std::string detail) { return {Kind::Config, std::move(detail)}; }
  static CoreError auth(std::string detail) { return {Kind::Auth, std::move(detail)}; }
  // An I/O failure; the text is the operating system's message for `code`.
  static CoreError io(std::error_code code);
  static CoreError io(std::error_code code, std::string text);
  // An I/O failure of an errno value (read errno at the call: `from_errno(errno)`).
  static CoreError from_errno(int error) { return io(errno_code(error)); }
  static CoreError toml_de(std::string text) { return {Kind::TomlDe, std::move(text)}; }
  static CoreError toml_ser(std::string text) { return {Kind::TomlSer, std::move(text)}; }
  static CoreError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
  static CoreError json(std::string text) { return {Kind::Json, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The detail of a detail kind, or the wrapped facility's text.
  const std::string& detail() const { return detail_; }
  // Only meaningful for Kind::Io.
  std::error_code code() const { return code_; }
  // The display form: "path escapes the shared folder", "config error: …", …
  std::string message() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

}  // namespace quillet::core
