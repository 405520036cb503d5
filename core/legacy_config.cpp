/*
 * Turns the text of a TOML settings file into a Config, or into an error that points at the place
 * in the text. Control runs from the file reader through the text parser into a set of small
 * readers, one per kind of value, which call one another for nested shares. Those readers return a
 * Fault holding a bare message and a source region, and the text parser alone turns that into a
 * rendered CoreError, since it still has the text. Tables are walked in file order, not in the
 * library's key order, so the fault that is returned is the earliest bad value.
 */
#include "core/legacy_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/legacy_config_errors.hpp"
#include "core/text.hpp"

namespace quillet::core {
namespace {

// A fault found while turning the parsed document into a record, with the
// region of the node it concerns.
struct Fault {
  std::string message;
  toml::source_region where;
};

// Result of the internal readers. The Fault carries no rendered text because the readers don't
// have the document at hand.
template <class T>
using Read = std::expected<T, Fault>;

// Quotes and escapes a string so that the message stays on one line whatever the value contains.
// The comparison uses the unsigned byte: with a signed char, the bytes of a multi-byte UTF-8
// character would be negative and pass for control characters. Bytes from 0x80 up are copied as
// they are.
std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// NaN and the infinities are handled first to fix their spelling; other values use the shortest
// digits that read back as the same double.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  // Keeps a whole float distinguishable from an integer: 3.0 is printed as "3" by to_chars and
  // leaves here as "3.0", while "1e+16" already has its exponent and stays unchanged.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// What a node holds, for "invalid type: …" texts.
std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

Fault invalid_type(const toml::node& node, std::string_view expected) {
  return {"invalid type: " + found(node) + ", expected " + std::string(expected), node.source()};
}

// Takes the region of the enclosing table, as an absent key has no position of its own.
Fault missing_field(const toml::node& table, std::string_view name) {
  return {"missing field `" + std::string(name) + "`", table.source()};
}

// Stores a value that was read into `target`.
template <class T, class Target>
Read<void> store(Read<T> value, Target& target) {
  // On a fault the target is left untouched and the fault is passed on; the value is moved into
  // place only on success.
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// `expected` ends up in the message, which lets read_path report "path string" for the same check.
Read<std::string> read_string(const toml::node& node, std::string_view expected = "a string") {
  if (const auto* text = node.as_string()) return text->get();
  return std::unexpected(invalid_type(node, expected));
}

Read<std::filesystem::path> read_path(const toml::node& node) {
  auto text = read_string(node, "path string");
  if (!text) return std::unexpected(std::move(text.error()));
  return std::filesystem::path(std::move(*text));
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  return std::unexpected(invalid_type(node, "a boolean"));
}

// Two different faults are possible: a node that is not an integer is an invalid type, while an
// integer outside 0 to 65535 is an invalid value.
Read<std::uint16_t> read_port(const toml::node& node) {
  const auto* number = node.as_integer();
  if (number == nullptr) return std::unexpected(invalid_type(node, "u16"));
  const std::int64_t value = number->get();
  // Must come before the cast, which would wrap silently: 65536 would turn into port 0 and -1 into
  // 65535. Port 0 itself is accepted.
  if (!std::in_range<std::uint16_t>(value)) {
    return std::unexpected(
        Fault{"invalid value: integer `" + std::to_string(value) + "`, expected u16", node.source()});
  }
  return static_cast<std::uint16_t>(value);
}

// Matches case-sensitively. The region is a parameter because the name may be a string value or a
// table key, and the marker should sit under whichever it was.
Read<ShareMode> mode_named(std::string_view text, const toml::source_region& where) {
  if (text == "local") return ShareMode::Local;
  if (text == "remote") return ShareMode::Remote;
  return std::unexpected(
      Fault{"unknown variant `" + std::string(text) + "`, expected `local` or `remote`", where});
}

// "local" or "remote", or a table with that one key over an empty table or
// array.
Read<ShareMode> read_mode(const toml::node& node) {
  if (const auto* text = node.as_string()) return mode_named(text->get(), node.source());
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(Fault{"wanted string or table", node.source()});
  // The code below dereferences begin(), so an empty table has to be turned away here, as does one
  // with two keys, where the choice would be ambiguous.
  if (table->size() != 1) {
    return std::unexpected(Fault{
        "wanted exactly 1 element, found " + std::to_string(table->size()) + " elements", node.source()});
  }
  // The iterator owns the pair it hands out, so it must outlive the names.
  const auto only = table->begin();
  const auto& [key, value] = *only;
  auto mode = mode_named(key.str(), key.source());
  if (!mode) return mode;
  // `{ local = {} }` and `{ local = [] }` pass; `{ local = 1 }` fails with the region of the
  // value, not of the key.
  const bool empty =
      (value.is_table() && value.as_table()->empty()) || (value.is_array() && value.as_array()->empty());
  if (!empty) {
    return std::unexpected(
        Fault{"wanted an empty table or an empty array for variant `" + std::string(key.str()) + "`",
              value.source()});
  }
  return mode;
}

// Members of a table in the order they appear in the file, so that the first
// fault reported is the first one in the text.
struct Member {
  toml::source_position at;
  std::string_view key;
  const toml::node* node;
};

std::vector<Member> in_file_order(const toml::table& table) {
  std::vector<Member> members;
  for (const auto& [key, node] : table) members.push_back({key.source().begin, key.str(), &node});
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.at < b.at; });
  return members;
}

// Fields of a share, in their order (also the order of the array form).
constexpr std::array<std::string_view, 6> kShareFields = {"id",       "name",  "path",
                                                          "password", "scope", "read_only"};
// Works as a prefix length: the required fields must stay at the front of kShareFields, because
// both the missing-field check and the shortest accepted array count from index 0.
constexpr std::size_t kShareRequired = 3;  // id, name, path

// `field` is an index into kShareFields, so these cases must change together with that array.
// Index 5, read_only, is handled by the default branch.
Read<void> read_share_field(ShareConfig& share, std::size_t field, const toml::node& node) {
  switch (field) {
    case 0:
      return store(read_string(node), share.id);
    case 1:
      return store(read_string(node), share.name);
    case 2:
      return store(read_path(node), share.path);
    case 3:
      return store(read_string(node), share.password);
    case 4:
      return store(read_mode(node), share.scope);
    default:
      return store(read_bool(node), share.read_only);
  }
}

// Both forms end in read_share_field and differ in how they find the index: by looking up the key,
// or by position. Fields that are not given keep the defaults of ShareConfig.
Read<ShareConfig> read_share(const toml::node& node) {
  ShareConfig share;
  if (const auto* table = node.as_table()) {
    std::array<bool, kShareFields.size()> seen{};
    for (const Member& member : in_file_order(*table)) {
      const auto* field = std::find(kShareFields.begin(), kShareFields.end(), member.key);
      // An unknown key is skipped without looking at its value, so nothing inside it can cause a
      // type fault.
      if (field == kShareFields.end()) continue;
      const auto index = static_cast<std::size_t>(field - kShareFields.begin());
      if (auto done = read_share_field(share, index, *member.node); !done)
        return std::unexpected(done.error());
      seen[index] = true;
    }
    // Runs after the present fields were read, so a wrongly typed value is reported ahead of a
    // missing one. Among missing fields the first in kShareFields order wins.
    for (std::size_t i = 0; i < kShareRequired; ++i) {
      if (!seen[i]) return std::unexpected(missing_field(node, kShareFields[i]));
    }
    return share;
  }
  if (const auto* values = node.as_array()) {
    // Accepts 3 to 6 values. The lower bound stands in for the missing-field check, and the upper
    // one keeps `i` a valid field index. With `["a", "b", "/c"]` the id, name and path are set;
    // giving read_only this way requires password and scope before it.
    if (values->size() < kShareRequired || values->size() > kShareFields.size()) {
      return std::unexpected(Fault{"invalid length " + std::to_string(values->size()) +
                                       ", expected struct ShareConfig with 6 elements",
                                   node.source()});
    }
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (auto done = read_share_field(share, i, *values->get(i)); !done)
        return std::unexpected(done.error());
    }
    return share;
  }
  return std::unexpected(invalid_type(node, "struct ShareConfig"));
}

// Stops at the first bad share and drops those already read, so the caller gets the whole list or
// a fault. An empty array is valid and gives an empty list.
Read<std::vector<ShareConfig>> read_shares(const toml::node& node) {
  const auto* elements = node.as_array();
  if (elements == nullptr) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<ShareConfig> shares;
  for (const toml::node& element : *elements) {
    auto share = read_share(element);
    if (!share) return std::unexpected(share.error());
    shares.push_back(std::move(*share));
  }
  return shares;
}

// Starts from a default Config and overwrites what the file sets. A new key needs a branch here,
// plus a flag and a check at the end if it is required.
Read<Config> read_config(const toml::table& root) {
  Config config;
  bool have_host_name = false;
  bool have_port = false;
  bool have_device_id = false;
  for (const Member& member : in_file_order(root)) {
    const std::string_view key = member.key;
    const toml::node* node = member.node;
    // A default-constructed expected<void> counts as success, which is how a key that matches no
    // branch passes the check below.
    Read<void> done;
    if (key == "host_name") {
      done = store(read_string(*node), config.host_name);
      have_host_name = true;
    } else if (key == "port") {
      done = store(read_port(*node), config.port);
      have_port = true;
    } else if (key == "shared_folder") {
      done = store(read_path(*node), config.shared_folder);
    } else if (key == "read_only") {
      done = store(read_bool(*node), config.read_only);
    } else if (key == "mdns_enabled") {
      done = store(read_bool(*node), config.mdns_enabled);
    } else if (key == "require_pairing") {
      done = store(read_bool(*node), config.require_pairing);
    } else if (key == "share_password") {
      done = store(read_string(*node), config.share_password);
    } else if (key == "share_mode") {
      done = store(read_mode(*node), config.share_mode);
    } else if (key == "shares") {
      done = store(read_shares(*node), config.shares);
    } else if (key == "device_id") {
      done = store(read_string(*node), config.device_id);
      have_device_id = true;
    } else if (key == "bind") {
      done = store(read_string(*node), config.bind);
    }
    if (!done) return std::unexpected(done.error());
  }
  // These checks have a fixed order, independent of the file, so an empty document is reported as
  // lacking `host_name`.
  if (!have_host_name) return std::unexpected(missing_field(root, "host_name"));
  if (!have_port) return std::unexpected(missing_field(root, "port"));
  if (!have_device_id) return std::unexpected(missing_field(root, "device_id"));
  return config;
}

}  // namespace

// Syntax errors arrive as exceptions from the library and wrong content as a Fault; both are
// rendered against the same `text` and leave as one error kind.
std::expected<Config, CoreError> parse_legacy_config(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(CoreError::toml_de(legacy_toml::render_parse_error(text, error)));
  }
  auto config = read_config(document);
  if (!config) {
    return std::unexpected(
        CoreError::toml_de(legacy_toml::render_fault(text, config.error().where, config.error().message)));
  }
  return std::move(*config);
}

// An existing but empty file is not the same as an absent one: it goes on to the parser and fails
// there for want of a required key.
std::expected<std::optional<Config>, CoreError> read_legacy_config(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(CoreError::from_errno(errno));
  }
  std::string text;
  std::array<char, 16384> buffer;
  while (true) {
    // One call may return less than the buffer holds, so reading goes on until it returns 0, and
    // just the `got` bytes received are appended.
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the call before any data arrived; the file itself is fine, so the
      // read is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(CoreError::from_errno(errno));
    }
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // Checked on the complete text, since a character may be split between two reads, and before
  // parsing, so that bad encoding is reported as an I/O error and not as a TOML one.
  if (!is_valid_utf8(text)) {
    return std::unexpected(CoreError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                         "config.toml is not valid UTF-8"));
  }
  auto config = parse_legacy_config(text);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::optional<Config>(std::move(*config));
}

}  // namespace quillet::core
