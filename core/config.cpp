#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/file_descriptor.hpp"
#include "core/legacy_config.hpp"
#include "core/random.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace quillet::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS config (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL)";
constexpr std::string_view kSelect = "SELECT data FROM config WHERE id = 1";
constexpr std::string_view kUpsert =
    "INSERT INTO config (id, data) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET data = excluded.data";

// The settings may hold share passwords: the folder is the owner's alone, and
// so are the database and the journal files SQLite keeps beside it.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::array<std::string_view, 3> kJournalSuffixes = {"-journal", "-wal", "-shm"};

std::expected<void, CoreError> set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(CoreError::from_errno(errno));
  return {};
}

// Creates `folder` (missing ancestors with the usual mode, the folder itself
// owner-only). An existing folder is tightened only when it is the
// configuration folder itself: a caller's path may name a shared folder that
// is not ours to change.
std::expected<void, CoreError> prepare_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(CoreError::io(ec));
  }
  if (::mkdir(folder.c_str(), kFolderMode) == 0) return set_mode(folder, kFolderMode);
  if (errno != EEXIST) return std::unexpected(CoreError::from_errno(errno));
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(CoreError::io(std::make_error_code(std::errc::not_a_directory)));
  }
  auto ours = config_dir();
  if (ours && fs::equivalent(folder, *ours, ec)) return set_mode(folder, kFolderMode);
  return {};
}

// Creates the database file owner-only before SQLite opens it (SQLite gives
// its journal files the database's mode), and tightens a file and journals
// that an older version left more open.
std::expected<void, CoreError> protect_database_files(const fs::path& db_path) {
  FileDescriptor file(::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (file.get() < 0) return std::unexpected(CoreError::from_errno(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(CoreError::from_errno(errno));
  if ((info.st_mode & 07777) != kFileMode && ::fchmod(file.get(), kFileMode) != 0) {
    return std::unexpected(CoreError::from_errno(errno));
  }
  for (std::string_view suffix : kJournalSuffixes) {
    fs::path journal = db_path;
    journal += suffix;
    if (::chmod(journal.c_str(), kFileMode) != 0 && errno != ENOENT) {
      return std::unexpected(CoreError::from_errno(errno));
    }
  }
  return {};
}

std::expected<sqlite::Database, CoreError> open_store(const fs::path& db_path) {
  auto db = sqlite::Database::open(db_path);
  if (!db) return db;
  if (auto created = db->exec(kCreateTable); !created) return std::unexpected(created.error());
  return db;
}

// Where the host name comes from: the first of COMPUTERNAME, HOSTNAME and the
// machine's own name that is there and valid UTF-8.
std::optional<std::string> computer_name() {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && is_valid_utf8(value)) return std::string(value);
  }
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) == 0) {
    std::string name(buffer.data());
    if (is_valid_utf8(name)) return name;
  }
  return std::nullopt;
}

// The last component of a path as Path::file_name reads it: "." parts and a
// trailing separator are passed over; "/" and a final ".." have none.
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view share_mode_text(ShareMode mode) { return mode == ShareMode::Remote ? "remote" : "local"; }

std::expected<std::string, CoreError> config_to_json(const Config& config) {
  auto text = write_json_record(config);
  if (!text) return std::unexpected(CoreError::json(text.error().message));
  return std::move(*text);
}

std::expected<Config, CoreError> config_from_json(std::string_view text) {
  auto config = read_json_record<Config>(text);
  if (!config) return std::unexpected(CoreError::json(config.error().message));
  return std::move(*config);
}

std::string default_host_name() {
  if (auto raw = computer_name()) {
    std::string_view name = trim_white_space(*raw);
    name = trim_white_space(name.substr(0, name.find('.')));
    if (!name.empty()) {
      std::string host(name);
      std::replace_if(
          host.begin(), host.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
      return host;
    }
  }
  return "Zephlet Host " + std::to_string(1000 + uniform_below(9000));
}

Config default_config() {
  Config config;
  config.host_name = default_host_name();
  config.device_id = new_uuid_v4();
  return config;
}

std::expected<Config, CoreError> load_config(const fs::path& db_path) {
  struct stat info {};
  if (::stat(db_path.c_str(), &info) != 0) {
    auto legacy = read_legacy_config(fs::path(db_path).replace_filename("config.toml"));
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    if (*legacy) return std::move(**legacy);
    return default_config();
  }

  // Best effort: a load must not fail over the mode of a file it only reads.
  (void)protect_database_files(db_path);
  auto db = open_store(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto select = db->prepare(kSelect);
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return default_config();
  // A value we cannot read is an error, not "no settings": answering the
  // defaults here would let the next save replace the real record.
  switch (select->column_type(0)) {
    case SQLITE_TEXT:
      break;
    case SQLITE_NULL:
      return std::unexpected(CoreError::sqlite("stored settings value is NULL"));
    default:
      return std::unexpected(CoreError::sqlite("stored settings value is not text"));
  }
  return config_from_json(*select->column_text(0));
}

std::expected<void, CoreError> save_config(const Config& config, const fs::path& db_path) {
  // The record is written out before anything is created: a save that cannot
  // produce it must not leave an empty config.db that would hide config.toml.
  auto json = config_to_json(config);
  if (!json) return std::unexpected(std::move(json.error()));
  if (auto ready = prepare_folder(db_path.parent_path()); !ready) return ready;
  if (auto protected_files = protect_database_files(db_path); !protected_files) return protected_files;
  auto db = open_store(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto upsert = db->prepare(kUpsert);
  if (!upsert) return std::unexpected(std::move(upsert.error()));
  if (auto bound = upsert->bind(1, std::string_view(*json)); !bound) return bound;
  return upsert->run();
}

std::vector<ShareConfig> effective_shares(const Config& config) {
  if (!config.shares.empty()) return config.shares;
  if (!config.shared_folder) return {};
  ShareConfig share = new_share_config(*config.shared_folder, config.host_name);
  share.password = config.share_password;
  share.scope = config.share_mode;
  share.read_only = config.read_only;
  return {std::move(share)};
}

ShareConfig new_share_config(const fs::path& path, std::optional<std::string> name) {
  ShareConfig share;
  share.id = new_uuid_v4();
  if (name && !trim_white_space(*name).empty()) {
    share.name = std::move(*name);
  } else if (auto last = last_component(path)) {
    share.name = lossy_utf8(*last);
  } else {
    share.name = "Shared folder";
  }
  share.path = path;
  return share;
}

std::string add_share_config(Config& config, ShareConfig share) {
  std::string id = share.id;
  config.shares.push_back(std::move(share));
  return id;
}

const ShareConfig* find_share(const Config& config, std::string_view id) {
  auto found = std::find_if(config.shares.begin(), config.shares.end(),
                            [&](const ShareConfig& share) { return share.id == id; });
  return found == config.shares.end() ? nullptr : &*found;
}

ShareConfig* find_share(Config& config, std::string_view id) {
  return const_cast<ShareConfig*>(find_share(std::as_const(config), id));
}

void remove_share_config(Config& config, std::string_view id) {
  std::erase_if(config.shares, [&](const ShareConfig& share) { return share.id == id; });
}

std::string share_slug(std::string_view name) {
  const std::string lower = to_lower(name);
  std::string slug;
  for (char c : lower) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      slug += is_ascii_alphanumeric(c) ? c : '-';
    } else if ((byte & 0xC0) != 0x80) {
      slug += '-';  // one "-" per non-ASCII character, at its first byte
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::string share_slug(const ShareConfig& share) { return share_slug(share.name); }

}  // namespace quillet::core
