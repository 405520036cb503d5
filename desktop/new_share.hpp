#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/json_record.hpp"

// The argument record of add_share: a folder to share with its name,
// password, reach and write permission as the page sends them.
namespace quillet::desktop {

struct NewShare {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> password;
  bool remote = false;
  bool read_only = false;

  friend bool operator==(const NewShare&, const NewShare&) = default;
};

}  // namespace quillet::desktop

template <>
struct quillet::core::JsonRecord<quillet::desktop::NewShare> {
  using NewShare = quillet::desktop::NewShare;
  static constexpr std::string_view name = "NewShare";
  static constexpr auto members = std::tuple{
      member("path", &NewShare::path),
      member("name", &NewShare::name),
      member("password", &NewShare::password),
      member("remote", &NewShare::remote, defaulted),
      member("readOnly", &NewShare::read_only, defaulted),
  };
};
