// The settings file of older versions (TOML), turned into the settings
// record.
//
// FuzzInput: the file's text.
//
// Invariants: a refusal is a located TOML report; an accepted record
// survives the stored JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/legacy_config.hpp"
#include "tests/support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillet::test_support::fuzz_check;
  using quillet::core::CoreError;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto config = quillet::core::parse_legacy_config(text);
  if (!config) {
    fuzz_check(config.error().kind() == CoreError::Kind::TomlDe, "a refusal that is not a TOML report");
    fuzz_check(config.error().detail().starts_with("TOML parse error at line "), "a report without its place");
    return 0;
  }
  // TOML texts are UTF-8, so every path in the record writes.
  const auto json = quillet::core::config_to_json(*config);
  fuzz_check(json.has_value(), "an accepted record does not write as JSON");
  const auto stored = quillet::core::config_from_json(*json);
  fuzz_check(stored.has_value(), "the JSON form of an accepted record does not read back");
  fuzz_check(*stored == *config, "the JSON form of an accepted record reads back as another record");
  return 0;
}
