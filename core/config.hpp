#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config_paths.hpp"
#include "core/error.hpp"
#include "core/json_record.hpp"

// The host's settings record and its store: one row of compact JSON in
// config.db, read with a one-way fallback to the legacy config.toml while no
// database exists. Nothing is cached; every load and save opens its own
// connection.
namespace quillet::core {

// Who can reach a share: the LAN listener only, or the relay as well.
enum class ShareMode { Local, Remote };

// "local" or "remote".
std::string_view share_mode_text(ShareMode mode);

struct ShareConfig {
  std::string id;  // UUID v4, hyphenated lower case
  std::string name;
  std::filesystem::path path;
  std::optional<std::string> password;
  ShareMode scope = ShareMode::Local;
  bool read_only = false;

  friend bool operator==(const ShareConfig&, const ShareConfig&) = default;
};

// Fields in stored order. The legacy single folder (shared_folder, read_only,
// share_password, share_mode) is used only while `shares` is empty.
struct Config {
  std::string host_name;
  std::uint16_t port = 7391;
  std::optional<std::filesystem::path> shared_folder;
  bool read_only = false;
  bool mdns_enabled = true;
  bool require_pairing = true;
  std::optional<std::string> share_password;
  ShareMode share_mode = ShareMode::Local;
  std::vector<ShareConfig> shares;
  std::string device_id;
  std::string bind = "0.0.0.0";

  friend bool operator==(const Config&, const Config&) = default;
};

template <>
struct JsonEnum<ShareMode> {
  static constexpr std::array values{std::pair{ShareMode::Local, "local"},
                                     std::pair{ShareMode::Remote, "remote"}};
};

template <>
struct JsonRecord<ShareConfig> {
  static constexpr std::string_view name = "ShareConfig";
  static constexpr auto members = std::tuple{
      member("id", &ShareConfig::id),
      member("name", &ShareConfig::name),
      member("path", &ShareConfig::path),
      member("password", &ShareConfig::password),
      member("scope", &ShareConfig::scope, defaulted),
      member("read_only", &ShareConfig::read_only, defaulted),
  };
};

template <>
struct JsonRecord<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto members = std::tuple{
      member("host_name", &Config::host_name),
      member("port", &Config::port),
      member("shared_folder", &Config::shared_folder),
      member("read_only", &Config::read_only, defaulted),
      member("mdns_enabled", &Config::mdns_enabled, defaulted),
      member("require_pairing", &Config::require_pairing, defaulted),
      member("share_password", &Config::share_password),
      member("share_mode", &Config::share_mode, defaulted),
      member("shares", &Config::shares, defaulted),
      member("device_id", &Config::device_id),
      member("bind", &Config::bind, defaulted),
  };
};

// The compact JSON form, keys in field order, absent optionals as null.
// Fails with CoreError::Json "path contains invalid UTF-8 characters" when a
// path is not UTF-8.
std::expected<std::string, CoreError> config_to_json(const Config& config);
// Reads the JSON form: keys in any order, unknown keys ignored, a repeated
// known key refused; host_name, port and device_id (id, name and path in a
// share) required. Faults are CoreError::Json with " at line N column M".
std::expected<Config, CoreError> config_from_json(std::string_view text);

// Fresh defaults: the machine's name (else "Zephlet Host NNNN") and a new
// device id on every call.
Config default_config();

// The host name default_config would choose now: COMPUTERNAME, else HOSTNAME,
// else the machine's own name, trimmed and cut at the first "."; "-" and "_"
// become blanks. Empty (or nothing to read) gives "Zephlet Host " and a number
// from 1000 to 9999.
std::string default_host_name();

// Loads the settings stored at `db_path`. While the database file does not
// exist, config.toml beside it is read instead (defaults when that is missing
// too). A failing query, or a stored value that is NULL or not text, is
// CoreError::Sqlite rather than the defaults, so that the next save cannot
// overwrite real settings. May create the empty table; never writes a row.
std::expected<Config, CoreError> load_config(const std::filesystem::path& db_path);

// Replaces the stored record. Creates the folder (0700) and the database
// (0600, and its journal files with it) when missing. A failed save leaves the
// previous row in place.
std::expected<void, CoreError> save_config(const Config& config, const std::filesystem::path& db_path);

// The shares a host serves: `shares` when there are any, else one share made
// from the legacy folder (with a new id on every call), else none.
std::vector<ShareConfig> effective_shares(const Config& config);

// A new local, writable share without password and with a new id. The name is
// `name` as given unless it is missing or blank; then the folder's last
// component, or "Shared folder" when the path has none.
ShareConfig new_share_config(const std::filesystem::path& path,
                             std::optional<std::string> name = std::nullopt);

// Appends `share`; returns its id.
std::string add_share_config(Config& config, ShareConfig share);

// The first share whose id equals `id` byte for byte, or nullptr. The pointer
// is valid until `config.shares` changes.
const ShareConfig* find_share(const Config& config, std::string_view id);
ShareConfig* find_share(Config& config, std::string_view id);

// Removes every share carrying `id`; keeps the others in order.
void remove_share_config(Config& config, std::string_view id);

// Full Unicode lower case, then every character that is not an ASCII letter or
// digit becomes "-", then "-" trimmed from both ends. May be empty.
std::string share_slug(std::string_view name);
std::string share_slug(const ShareConfig& share);

}  // namespace quillet::core
