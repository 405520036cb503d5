#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"

// The JSON records of the join client: what another host's API and the
// pairing service answer, and what the join commands hand the page. Read
// strictly by the core's record reader (duplicates, depth, types, missing
// versus null); written compactly with every member, a missing optional as
// null.
namespace quillet::desktop::join {

// The scope a share takes when its host does not send one: a new text each
// call.
std::string default_scope();

// One share of another host.
struct JoinShare {
  std::string id;
  std::string name;
  std::string scope = default_scope();
  std::optional<std::string> token;

  friend bool operator==(const JoinShare&, const JoinShare&) = default;
};

// GET /api/v1/shares on another host.
struct SharesResp {
  std::vector<JoinShare> shares;
};

// One media file of another host's share.
struct JoinMedia {
  std::string name;
  std::string path;
  std::string type;
  std::uint64_t size = 0;

  friend bool operator==(const JoinMedia&, const JoinMedia&) = default;
};

// GET /api/v1/shares/{share}/media on another host.
struct MediaResp {
  std::vector<JoinMedia> items;
};

// POST /api/v1/shares/{share}/pair/request on another host.
struct PairRequest {
  std::string requestId;
  std::string code;

  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

// GET /api/v1/shares/{share}/pair/poll on another host.
struct PairPollResp2 {
  std::string status;
  std::optional<std::string> token;

  friend bool operator==(const PairPollResp2&, const PairPollResp2&) = default;
};

// The pairing service's answer to starting a phone pairing.
struct PairStartResp {
  std::string sessionId;
  std::string code;
};

// The result of tv_pair_start.
struct TvPairStart {
  std::string sessionId;
  std::string code;
  std::string qrSvg;
};

// The host a phone pairing yields.
struct JoinHost {
  std::string name;
  std::optional<std::string> localBase;
  std::optional<std::string> relayBase;
  std::optional<std::string> token;
  std::vector<JoinShare> shares;

  friend bool operator==(const JoinHost&, const JoinHost&) = default;
};

// The pairing service's answer to a poll of a phone pairing.
struct PairPollResp {
  std::string status;
  std::optional<JoinHost> host;

  friend bool operator==(const PairPollResp&, const PairPollResp&) = default;
};

// One host found on the local network.
struct DiscoveredHost {
  std::string name;
  std::string base;
  std::string scope;

  friend bool operator==(const DiscoveredHost&, const DiscoveredHost&) = default;
};

}  // namespace quillet::desktop::join

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::JoinShare> {
  using T = quillet::desktop::join::JoinShare;
  static constexpr std::string_view name = "JoinShare";
  static constexpr auto members = std::tuple{member("id", &T::id), member("name", &T::name, defaulted),
                                             member("scope", &T::scope, defaulted), member("token", &T::token)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::SharesResp> {
  using T = quillet::desktop::join::SharesResp;
  static constexpr std::string_view name = "SharesResp";
  static constexpr auto members = std::tuple{member("shares", &T::shares)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::JoinMedia> {
  using T = quillet::desktop::join::JoinMedia;
  static constexpr std::string_view name = "JoinMedia";
  static constexpr auto members = std::tuple{member("name", &T::name), member("path", &T::path),
                                             member("type", &T::type), member("size", &T::size, defaulted)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::MediaResp> {
  using T = quillet::desktop::join::MediaResp;
  static constexpr std::string_view name = "MediaResp";
  static constexpr auto members = std::tuple{member("items", &T::items)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::PairRequest> {
  using T = quillet::desktop::join::PairRequest;
  static constexpr std::string_view name = "PairRequest";
  static constexpr auto members = std::tuple{member("requestId", &T::requestId), member("code", &T::code)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::PairPollResp2> {
  using T = quillet::desktop::join::PairPollResp2;
  static constexpr std::string_view name = "PairPollResp2";
  static constexpr auto members = std::tuple{member("status", &T::status), member("token", &T::token)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::PairStartResp> {
  using T = quillet::desktop::join::PairStartResp;
  static constexpr std::string_view name = "PairStartResp";
  static constexpr auto members = std::tuple{member("sessionId", &T::sessionId), member("code", &T::code)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::TvPairStart> {
  using T = quillet::desktop::join::TvPairStart;
  static constexpr std::string_view name = "TvPairStart";
  static constexpr auto members =
      std::tuple{member("sessionId", &T::sessionId), member("code", &T::code), member("qrSvg", &T::qrSvg)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::JoinHost> {
  using T = quillet::desktop::join::JoinHost;
  static constexpr std::string_view name = "JoinHost";
  static constexpr auto members =
      std::tuple{member("name", &T::name, defaulted), member("localBase", &T::localBase),
                 member("relayBase", &T::relayBase), member("token", &T::token),
                 member("shares", &T::shares, defaulted)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::PairPollResp> {
  using T = quillet::desktop::join::PairPollResp;
  static constexpr std::string_view name = "PairPollResp";
  static constexpr auto members = std::tuple{member("status", &T::status), member("host", &T::host)};
};

template <>
struct quillet::core::JsonRecord<quillet::desktop::join::DiscoveredHost> {
  using T = quillet::desktop::join::DiscoveredHost;
  static constexpr std::string_view name = "DiscoveredHost";
  static constexpr auto members =
      std::tuple{member("name", &T::name), member("base", &T::base), member("scope", &T::scope)};
};
