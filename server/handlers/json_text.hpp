#pragma once

#include <string>
#include <string_view>

// JSON answers written straight into text, for lists too long to build as a
// JSON value first.
namespace quillet::server::handlers {

// Appends `text` as a JSON string exactly as the JSON writer writes it:
// quotes, backslashes and control characters escaped, every other byte as it
// is. Text that is not valid UTF-8 goes through the writer itself, which
// replaces what is invalid.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quillet::server::handlers
