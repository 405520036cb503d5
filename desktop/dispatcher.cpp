/*
 * Routes a call from the page to its table row and to the thread its kind asks for, then hands the
 * outcome to the responder. dispatch_command looks the name up and either runs the row at once or
 * moves the arguments and responder into a task for a pool; both ways end in run_command. The
 * rows, shell and manager are held by pointer or reference and must outlive the dispatcher.
 */
#include "desktop/dispatcher.hpp"

#include <boost/asio/post.hpp>

#include <cassert>
#include <exception>

#include "core/log.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

CommandDispatcher::CommandDispatcher(shell::Shell& shell, HostManager& manager,
                                     const std::vector<CommandRow>& rows)
    : context_{shell, manager}, blocking_(kBlockingCommandLimit), pool_(kCommandThreads) {
  // The map keys view the names held by the rows, and emplace keeps the first row if a name comes
  // twice.
  for (const CommandRow& row : rows) by_name_.emplace(row.name, &row);
  // The host manager's notices for the owner become desktop notifications,
  // shown on the main thread.
  manager.set_notifier([&shell](std::string title, std::string body) {
    shell.post_to_main([&shell, title = std::move(title), body = std::move(body)] { shell.notify(title, body); });
  });
}

CommandDispatcher::~CommandDispatcher() { context_.manager.set_notifier({}); }

std::expected<void, shell::Responder> CommandDispatcher::dispatch_command(std::string_view name,
                                                                          CommandArgs args,
                                                                          shell::Responder responder) {
  assert(context_.shell.on_main_thread());
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return std::unexpected(std::move(responder));
  const CommandRow& row = *found->second;
  if (row.kind == CommandKind::Sync) {
    std::move(responder).answer(run_command(row, context_, args));
    return {};
  }
  // The arguments and responder move into the task because this call returns before it runs; the
  // row and this are only borrowed.
  auto task = [this, &row, args = std::move(args), responder = std::move(responder)]() mutable {
    std::move(responder).answer(run_command(row, context_, args));
  };
  if (row.kind == CommandKind::Blocking) {
    blocking_.post(std::move(task));
  } else {
    asio::post(pool_.executor(), std::move(task));
  }
  return {};
}

std::string unknown_command_error(std::string_view name) {
  return "unknown command `" + std::string(name) + "`";
}

shell::Answer run_command(const CommandRow& row, CommandContext& context, const CommandArgs& args) {
  try {
    return row.run(context, args);
  } catch (const std::exception& error) {
    // If list_dir throws an exception with the text "disk gone", the page gets "list_dir failed:
    // disk gone".
    core::log::error(kCommandLogTarget, "command failed", {{"command", std::string(row.name)}, {"error", error.what()}});
    return std::unexpected(std::string(row.name) + " failed: " + error.what());
  }
}

}  // namespace quillet::desktop
