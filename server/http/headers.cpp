#include "server/http/headers.hpp"

#include <algorithm>

namespace quillet::server::http {

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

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

const std::string* Headers::find(std::string_view name) const {
  for (const Header& h : list_) {
    if (iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace quillet::server::http
