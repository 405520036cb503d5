/*
 * Defines the plain structs that carry request input to handlers, and the tables that tie JSON
 * keys to their members. Queries go through the read_*_query functions, which give a filled record
 * or a Rejection. Bodies have no reader here: each body struct has a JsonRecord specialization
 * instead, whose `members` tuple pairs a key with a pointer to member. A field added to a body
 * struct therefore needs an entry in its tuple as well.
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "server/http/extract.hpp"
#include "server/http/request.hpp"

// The records that handlers read from request bodies and queries.
namespace quillet::server::http {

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

// With "path=a&token=" the token holds an empty string, with "path=a" it is nullopt, so a handler
// can tell the two apart.
struct MediaQuery {
  std::string path;                  // absent: empty
  std::optional<std::string> token;  // present but empty stays an empty token
};

std::expected<PathQuery, Rejection> read_path_query(const Request& request);
std::expected<PollQuery, Rejection> read_poll_query(const Request& request);
std::expected<MediaQuery, Rejection> read_media_query(const Request& request);

}  // namespace quillet::server::http

// Specializations stand outside quillet::server::http because a template can only be specialized
// in a namespace enclosing its own; each must be declared before the first use that would
// instantiate JsonRecord for its type.
template <>
struct quillet::core::JsonRecord<quillet::server::http::PairConfirmBody> {
  using T = quillet::server::http::PairConfirmBody;
  static constexpr std::string_view name = "PairConfirmBody";
  // Only pin is marked `defaulted`, which is what lets it be absent; the keys are camelCase on the
  // wire, the members snake_case.
  static constexpr auto members =
      std::tuple{member("pairingId", &T::pairing_id), member("pin", &T::pin, defaulted),
                 member("clientName", &T::client_name)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::http::PairRequestBody> {
  using T = quillet::server::http::PairRequestBody;
  static constexpr std::string_view name = "PairRequestBody";
  // No `defaulted` mark: the member's std::optional type already stands for an absent or null key.
  static constexpr auto members = std::tuple{member("clientName", &T::client_name)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::http::AdminCode> {
  using T = quillet::server::http::AdminCode;
  static constexpr std::string_view name = "AdminCode";
  static constexpr auto members = std::tuple{member("code", &T::code)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::http::DeleteBody> {
  using T = quillet::server::http::DeleteBody;
  static constexpr std::string_view name = "DeleteBody";
  static constexpr auto members = std::tuple{member("path", &T::path)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::http::RenameBody> {
  using T = quillet::server::http::RenameBody;
  static constexpr std::string_view name = "RenameBody";
  static constexpr auto members = std::tuple{member("from", &T::from), member("to", &T::to)};
};

template <>
struct quillet::core::JsonRecord<quillet::server::http::CreateFolderBody> {
  using T = quillet::server::http::CreateFolderBody;
  static constexpr std::string_view name = "CreateFolderBody";
  static constexpr auto members = std::tuple{member("path", &T::path)};
};
