#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

// Both ends of a tunnel hold Beast's WebSocket stream (plain or TLS) only
// until the upgrade is made, then hand its connection on and keep an empty
// slot (std::monostate, the variant's first alternative) in its place.
namespace quillet::server::relay {

// Calls `f` with Beast's stream; only before the upgrade, while it is there.
template <class Variant, class F>
decltype(auto) with_beast(Variant& ws, F&& f) {
  return std::visit(
      [&](auto& stream) -> decltype(f(std::get<1>(ws))) {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
          std::abort();  // every caller runs before the upgrade is made
        } else {
          return std::forward<F>(f)(stream);
        }
      },
      ws);
}

}  // namespace quillet::server::relay
