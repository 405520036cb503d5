#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http/syntax.hpp"

namespace quillet::server::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// An ordered list of header fields. A name may occur more than once; lookups
// ignore ASCII case, as HTTP field names do.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> headers) : list_(headers) {}

  void add(std::string name, std::string value);
  // Removes every field called `name`, then adds one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The value of the first field called `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  std::vector<Header>::const_iterator begin() const { return list_.begin(); }
  std::vector<Header>::const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Header> list_;
};

}  // namespace quillet::server::http
