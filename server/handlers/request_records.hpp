#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_record.hpp"
#include "server/http/extract.hpp"
#include "server/http/request.hpp"

// The records that handlers read from request bodies and queries.
namespace quillet::server::handlers {

struct PairConfirmBody {
  std::string pairing_id;
  std::string pin;  // absent: empty
  std::string client_name;
};

struct PairRequestBody {
  std::optional<std::string> client_name;  // absent or null: no name
};

struct AdminCode {
  std::string code;
};

struct DeleteBody {
  std::string path;
};

struct RenameBody {
  std::string from;
  std::string to;
};

struct CreateFolderBody {
  std::string path;
};

struct PathQuery {
  std::string path;  // absent: empty, the share's root
};

struct PollQuery {
  std::string request_id;
};

struct MediaQuery {
  std::string path;                  // absent: empty
  std::optional<std::string> token;  // present but empty stays an empty token
};

std::expected<PathQuery, http::Rejection> read_path_query(const http::Request& request);
std::expected<PollQuery, http::Rejection> read_poll_query(const http::Request& request);
std::expected<MediaQuery, http::Rejection> read_media_query(const http::Request& request);

// What a share route reads first: the share id of its path, then its
// record (query or body).
template <class Record>
struct ShareRequest {
  std::string share_id;
  Record record;
};

// The record that `read` gives.
template <class Read>
using RecordOf = typename std::invoke_result_t<Read&, const http::Request&>::value_type;

// The `:id` segment, then what `read` reads of the request (read_path_query,
// http::read_json_body<RenameBody>, …): in this order the share routes
// refuse, in plain text, what they cannot read.
template <class Read>
std::expected<ShareRequest<RecordOf<Read>>, http::Rejection> read_share_request(
    const http::RouteParams& params, const http::Request& request, Read read) {
  auto share_id = http::path_segment(params, "id");
  if (!share_id) return std::unexpected(std::move(share_id.error()));
  auto record = read(request);
  if (!record) return std::unexpected(std::move(record.error()));
  return ShareRequest<RecordOf<Read>>{std::move(*share_id), std::move(*record)};
}

}  // namespace quillet::server::handlers

template <>
struct quillet::core::JsonRecord<quillet::server::handlers::PairConfirmBody> {
  using T = quillet::server::handlers::PairConfirmBody;
  static constexpr std::string_view name = "PairConfirmBody";
  static constexpr auto members =
      std::tuple{member("pairingId", &T::pairing_id), member("pin", &T::pin, defaulted),
                 member("clientName", &T::client_name)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::handlers::PairRequestBody> {
  using T = quillet::server::handlers::PairRequestBody;
  static constexpr std::string_view name = "PairRequestBody";
  static constexpr auto members = std::tuple{member("clientName", &T::client_name)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::handlers::AdminCode> {
  using T = quillet::server::handlers::AdminCode;
  static constexpr std::string_view name = "AdminCode";
  static constexpr auto members = std::tuple{member("code", &T::code)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::handlers::DeleteBody> {
  using T = quillet::server::handlers::DeleteBody;
  static constexpr std::string_view name = "DeleteBody";
  static constexpr auto members = std::tuple{member("path", &T::path)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::handlers::RenameBody> {
  using T = quillet::server::handlers::RenameBody;
  static constexpr std::string_view name = "RenameBody";
  static constexpr auto members = std::tuple{member("from", &T::from), member("to", &T::to)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::handlers::CreateFolderBody> {
  using T = quillet::server::handlers::CreateFolderBody;
  static constexpr std::string_view name = "CreateFolderBody";
  static constexpr auto members = std::tuple{member("path", &T::path)};
};
