#include "tests/tools/serve_fixture/fixture_config.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/uuid.hpp"

namespace quillet::tools {

std::expected<FixtureConfig, std::string> read_fixture_config(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto config = core::read_json_record<FixtureConfig>(text.str());
  if (!config) return std::unexpected(file.string() + ": " + config.error().with_path());
  return std::move(*config);
}

std::expected<std::vector<server::Share>, std::string> served_shares(const FixtureConfig& config) {
  std::vector<server::Share> shares;
  for (const FixtureShare& entry : config.shares) {
    std::error_code error;
    std::filesystem::path root = std::filesystem::canonical(entry.path, error);
    if (error) return std::unexpected("share folder " + entry.path + ": " + error.message());
    if (!std::filesystem::is_directory(root, error)) {
      return std::unexpected("share folder " + entry.path + ": not a folder");
    }
    shares.push_back(server::Share{entry.id.value_or(core::new_uuid_v4()), entry.name,
                                   core::share_slug(entry.name), std::move(root), entry.password, entry.scope,
                                   entry.read_only});
  }
  return shares;
}

}  // namespace quillet::tools
