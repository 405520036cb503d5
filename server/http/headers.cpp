/*
 * Keeps header fields in a plain vector, so lookup and removal scan it in order.
 */
#include "server/http/headers.hpp"

#include <algorithm>

namespace quillet::server::http {

void Headers::add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return iequals_ascii(h.name, name); });
}

// The pointer refers into the list, so adding or removing fields can invalidate it; copy the value
// first if it must last.
const std::string* Headers::find(std::string_view name) const {
  for (const Header& h : list_) {
    if (iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace quillet::server::http
