#include "desktop/command_table.hpp"

#include "desktop/host_commands.hpp"
#include "desktop/shell_commands.hpp"

namespace quillet::desktop {

const std::vector<CommandRow>& command_table() {
  using enum CommandKind;
  static const std::vector<CommandRow> rows{
      command("host_status", Sync, {}, host_status),
      command("start_host", Async, {}, start_host),
      command("stop_host", Async, {}, stop_host),
      command("reconnect_remote", Async, {}, reconnect_remote),
      command("open_url", Sync, {"url"}, open_url),
      command("wifi_name", Sync, {}, wifi_name),
  };
  return rows;
}

}  // namespace quillet::desktop
