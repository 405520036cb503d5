// Strict JSON records: the settings record, a list of shares, a generic
// value, and a record of this harness's own that nests vectors, optionals,
// enums and records.
//
// FuzzInput: one selector byte, then the JSON text. The selector's low nibble
// picks the type (see kReaders; '0'..'3' in the seeds), bit 0x40 asks for
// trailing data to be allowed ('@'..'C').
//
// Invariants: a syntax error carries no path; whatever reads back writes,
// and the written text reads back as an equal value and writes the same
// text again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/json_record.hpp"
#include "tests/support/fuzz_input.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
using test_support::fuzz_fail;
using test_support::FuzzInput;
using test_support::TempDir;

enum class Colour { Red, Green, Blue };

struct Leaf {
  std::string label;
  std::optional<std::int8_t> small;
  std::vector<std::uint16_t> counts;
  Colour colour = Colour::Red;

  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Sample {
  std::vector<std::vector<Leaf>> grid;
  std::optional<std::vector<std::optional<Colour>>> colours;
  std::optional<Leaf> leaf;
  double ratio = 0;
  std::int64_t big = 0;
  std::uint64_t huge = 0;
  bool flag = false;
  std::filesystem::path where;
  nlohmann::json extra;

  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace quillet::fuzz

template <>
struct quillet::core::JsonEnum<quillet::fuzz::Colour> {
  using E = quillet::fuzz::Colour;
  static constexpr std::string_view name = "Colour";
  static constexpr std::array values{std::pair{E::Red, "red"}, std::pair{E::Green, "green"},
                                     std::pair{E::Blue, "blue"}};
};

template <>
struct quillet::core::JsonRecord<quillet::fuzz::Leaf> {
  using T = quillet::fuzz::Leaf;
  static constexpr std::string_view name = "Leaf";
  static constexpr auto members =
      std::tuple{member("label", &T::label), member("small", &T::small),
                 member("counts", &T::counts, defaulted), member("colour", &T::colour, defaulted)};
};

template <>
struct quillet::core::JsonRecord<quillet::fuzz::Sample> {
  using T = quillet::fuzz::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto members = std::tuple{
      member("grid", &T::grid),
      member("colours", &T::colours),
      member("leaf", &T::leaf, skip_when_absent),
      member("ratio", &T::ratio, defaulted),
      member("big", &T::big),
      member("huge", &T::huge, defaulted),
      member("flag", &T::flag, defaulted),
      member("where", &T::where, defaulted),
      member("extra", &T::extra, defaulted),
  };
};

namespace quillet::fuzz {
namespace {

using core::JsonError;
using core::JsonErrorKind;
using core::JsonReadOptions;

template <class T>
void round_trip(std::string_view text, JsonReadOptions options) {
  auto value = core::read_json_record<T>(text, options);
  if (!value) {
    const JsonError& error = value.error();
    fuzz_check(!error.message.empty(), "an error without a message");
    fuzz_check(error.kind != JsonErrorKind::Syntax || error.path.empty(), "a syntax error with a path");
    return;
  }
  auto written = core::write_json_record(*value);
  // Texts that came from JSON are valid UTF-8, so paths among them write.
  fuzz_check(written.has_value(), "a value that was read does not write");
  auto again = core::read_json_record<T>(*written);
  fuzz_check(again.has_value(), "written text does not read back");
  fuzz_check(*again == *value, "written text reads back as another value");
  auto rewritten = core::write_json_record(*again);
  fuzz_check(rewritten.has_value() && *rewritten == *written, "writing is not stable");
}

using Reader = void (*)(std::string_view, JsonReadOptions);
constexpr std::array<Reader, 4> kReaders{
    round_trip<core::Config>,
    round_trip<std::vector<core::ShareConfig>>,
    round_trip<Sample>,
    round_trip<nlohmann::json>,
};

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  FuzzInput input(data, size);
  const unsigned char selector = input.byte();
  const quillet::core::JsonReadOptions options{.allow_trailing = (selector & 0x40) != 0};
  kReaders[(selector & 0x0f) % kReaders.size()](input.rest(), options);
  return 0;
}
