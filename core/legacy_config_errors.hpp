#pragma once

#include <toml++/toml.h>
#include <string>
#include <string_view>

// The texts of faults met while reading config.toml, laid out as a located
// report: "TOML parse error at line N, column M", a gutter with the offending
// line and a "^" marker under the faulty span, then the message.
namespace quillet::core::legacy_toml {

// The report for `message` at `where` inside `document`; the message alone
// when `where` holds no position.
std::string render_fault(std::string_view document, const toml::source_region& where,
                         std::string_view message);

// The report for a syntax error of the TOML parser. A redefined key becomes
// "duplicate key `K` in document root" (or "in table `T`") and is marked at
// the key itself.
std::string render_parse_error(std::string_view document, const toml::parse_error& error);

}  // namespace quillet::core::legacy_toml
