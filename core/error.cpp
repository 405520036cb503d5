/*
 * Builds I/O errors from a system error code and turns an error of any kind into display text,
 * with a fixed prefix or sentence where the detail alone would not say what failed.
 */
#include "core/error.hpp"

namespace quillet::core {

CoreError CoreError::io(std::error_code code) { return io(code, code.message()); }

CoreError CoreError::io(std::error_code code, std::string text) {
  CoreError error(Kind::Io, std::move(text));
  // The constructor takes no code; errors of the other kinds keep the default one, whose value is
  // zero.
  error.code_ = code;
  return error;
}

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::PathEscape:
      return "path escapes the shared folder";
    case Kind::NotFound:
      return "path not found inside shared folder";
    case Kind::NotPermitted:
      return "operation not permitted: " + detail_;
    case Kind::InvalidPath:
      return "invalid path: " + detail_;
    case Kind::Config:
      return "config error: " + detail_;
    case Kind::Auth:
      return "auth failed: " + detail_;
    case Kind::Io:
    case Kind::TomlDe:
    case Kind::TomlSer:
    case Kind::Sqlite:
    case Kind::Json:
      return detail_;
  }
  return detail_;
}

}  // namespace quillet::core
