#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_record.hpp"
#include "desktop/command_args.hpp"
#include "desktop/shell/responder.hpp"

// The native commands of the page: one row per command, with its exact
// name, its kind, its argument keys and its body.
//
// Adding a command is one row in command_table.cpp and a body of the form
//
//   std::expected<Result, std::string> body(CommandContext& context, Arg1 a, Arg2 b, ...);
//
// where each Arg is std::string (text), std::optional<std::string> (optional
// text), bool, or a described JSON record (NewShare), and Result is any type
// the JSON writer knows (a described record, a vector, std::string, bool,
// std::optional<std::string>) or void for a command that answers null:
//
//   command("set_share_scope", CommandKind::Async, {"id", "remote"}, set_share_scope),
//
// The keys name the body's parameters in order; the row reads them in that
// order and the first that fails is the argument error, so the body runs
// only with every argument read.
namespace quillet::desktop {

namespace shell {
class Shell;
}
class HostManager;

// Sync commands run on the main thread inside dispatch_command; async ones on
// the command pool. Blocking ones are async commands whose body waits on
// something outside the program (another host, the pairing service, the
// Secret Service, the mDNS browse) for up to its time-out: they run on the
// blocking pool, so that however many wait, the async commands still run.
enum class CommandKind { Sync, Async, Blocking };

// What every command body may use: the shell and the one host manager (the
// commands that work on the host receive it as "manager").
struct CommandContext {
  shell::Shell& shell;
  HostManager& manager;
};

struct CommandRow {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  // Reads the arguments, runs the body and writes its result.
  std::function<shell::Answer(CommandContext&, const CommandArgs&)> run;
};

// The rows of every command of the page.
const std::vector<CommandRow>& command_table();

namespace table_detail {

template <class R>
shell::Answer write_result(const std::expected<R, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_void_v<R>) {
    return std::string("null");
  } else {
    auto text = core::write_json_record(*result);
    if (!text) return std::unexpected(text.error().message);
    return std::move(*text);
  }
}

}  // namespace table_detail

// One row: `keys` name the body's arguments, in order.
template <class R, class... Args>
CommandRow command(std::string_view name, CommandKind kind, std::array<std::string_view, sizeof...(Args)> keys,
                   std::expected<R, std::string> (*body)(CommandContext&, Args...)) {
  static_assert((ArgumentType<std::decay_t<Args>> && ...), "each argument must be an argument type");
  return CommandRow{name, kind, [name, keys, body](CommandContext& context, const CommandArgs& args) {
                      auto values = read_arguments<std::decay_t<Args>...>(args, name, keys);
                      if (!values) return shell::Answer(std::unexpected(std::move(values.error())));
                      return table_detail::write_result(std::apply(
                          [&](auto&&... value) { return body(context, std::move(value)...); }, std::move(*values)));
                    }};
}

}  // namespace quillet::desktop
