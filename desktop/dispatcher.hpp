#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/blocking_pool.hpp"
#include "desktop/command_args.hpp"
#include "desktop/command_table.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/responder.hpp"

// dispatch_command: the command handler the shell calls for every command
// call of the page.
namespace quillet::desktop {

class CommandDispatcher {
 public:
  // `rows` is the command table (tests add rows of their own).
  CommandDispatcher(shell::Shell& shell, HostManager& manager,
                    const std::vector<CommandRow>& rows = command_table());
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;
  // Stops the command pool and the blocking pool; a command still queued is
  // dropped and its call fails with kNoAnswer. The manager's notices go
  // nowhere from then on.
  ~CommandDispatcher();

  // Called on the main thread. The name is compared exactly. A sync command
  // reads its arguments, runs and answers before this returns; an async one
  // is handed to the command pool, a blocking one to the blocking pool, and
  // this returns at once. An unknown name
  // answers nothing: the responder comes back unanswered, for the shell to
  // fail the call with its own text (unknown_command_error).
  std::expected<void, shell::Responder> dispatch_command(std::string_view name, CommandArgs args,
                                                         shell::Responder responder);

 private:
  CommandContext context_;
  std::unordered_map<std::string_view, const CommandRow*> by_name_;
  // Last, so that they stop first, before what their tasks use.
  BlockingPool blocking_;
  Runtime pool_;
};

// The shell's answer to a command name it does not know.
std::string unknown_command_error(std::string_view name);

// Runs a row and turns a body that throws into an error answer.
shell::Answer run_command(const CommandRow& row, CommandContext& context, const CommandArgs& args);

}  // namespace quillet::desktop
