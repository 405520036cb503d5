#pragma once

// A host whose shares are real folders in a temporary tree, called in
// process through its LAN router; files written and read in a line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/handlers/router.hpp"
#include "server/http/tests/test_support.hpp"
#include "server/server_state.hpp"
#include "server/tests/state_test_support.hpp"

namespace quillet::server::handlers::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kWritableShare = "33333333-3333-4333-8333-333333333333";
inline constexpr std::string_view kReadOnlyShare = "44444444-4444-4444-8444-444444444444";
inline constexpr std::string_view kClientName = "Ana's phone";

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `folder`, sorted; a temporary upload file would show here.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().native());
  std::ranges::sort(names);
  return names;
}

// Two shares in folders of their own below a temporary folder: "Docs"
// (writable) and "Sealed" (read-only), both local; one paired client of
// "Docs" whose token `token()` gives.
class ShareTreeHost {
 public:
  explicit ShareTreeHost(bool pairing_required = true)
      : docs_(fs::canonical(temp_.path()) / "docs"), sealed_(fs::canonical(temp_.path()) / "sealed") {
    fs::create_directory(docs_);
    fs::create_directory(sealed_);
    std::vector<Share> shares{Share{std::string(kWritableShare), "Docs", "Docs", docs_, std::nullopt,
                                    core::ShareMode::Local, false},
                              Share{std::string(kReadOnlyShare), "Sealed", "Sealed", sealed_, std::nullopt,
                                    core::ShareMode::Local, true}};
    state_ = ServerState::create(testing_support::make_info(pairing_required), std::move(shares));
    token_ = state_->create_client(kWritableShare, kClientName, "2025-03-01T09:15:02Z");
    sealed_token_ = state_->create_client(kReadOnlyShare, "Sealed reader", "2025-03-01T09:15:02Z");
    router_ = build_router(state_, Exposure::Lan);
  }

  ServerState& state() { return *state_; }
  const fs::path& docs() const { return docs_; }
  const fs::path& sealed() const { return sealed_; }
  // The folder that holds both shares (a place outside them).
  fs::path outside() const { return fs::canonical(temp_.path()); }
  const std::string& token() const { return token_; }
  const std::string& sealed_token() const { return sealed_token_; }
  const http::Router& router() const { return router_; }

  http::testing::Answer call(http::Request request) const {
    return http::testing::call(router_, std::move(request));
  }
  http::testing::Answer call(std::string method, std::string target, http::Headers headers = {},
                             std::string body = {}) const {
    return call(http::testing::make_request(std::move(method), std::move(target), std::move(headers),
                                            std::move(body)));
  }

  // The "upload" events, oldest first.
  std::vector<ActivityEvent> uploads() const {
    std::vector<ActivityEvent> found;
    for (auto& event : state_->recent_activity()) {
      if (event.kind == "upload") found.insert(found.begin(), std::move(event));
    }
    return found;
  }

 private:
  testing_support::TempFolder temp_;
  fs::path docs_;
  fs::path sealed_;
  std::shared_ptr<ServerState> state_;
  std::string token_;
  std::string sealed_token_;
  http::Router router_ = http::RouterBuilder().build();
};

inline http::Headers bearer(std::string_view token) {
  return {{"authorization", "Bearer " + std::string(token)}};
}

inline std::string api(std::string_view share_id, std::string_view rest) {
  return "/api/v1/shares/" + std::string(share_id) + std::string(rest);
}

}  // namespace quillet::server::handlers::testing
