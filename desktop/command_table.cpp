/*
 * Ties each command name the page may call to the kind of thread that runs it, the argument keys
 * it reads and the body that does the work. The table is plain data: command() wraps a body in a
 * function that reads the keys in order, calls the body and writes its result as JSON.
 * CommandDispatcher indexes the rows by name and picks a pool from the kind, so a new row is
 * reachable without a change there.
 */
#include "desktop/command_table.hpp"

#include "desktop/file_commands.hpp"
#include "desktop/host_commands.hpp"
#include "desktop/join_commands.hpp"
#include "desktop/owner_commands.hpp"
#include "desktop/qr_commands.hpp"
#include "desktop/share_commands.hpp"
#include "desktop/shell_commands.hpp"

namespace quillet::desktop {

// Built on the first call, which C++ runs once even when threads race to it, and const from then
// on.
const std::vector<CommandRow>& command_table() {
  using enum CommandKind;
  // Keys pair with the body's parameters by position, not by name. Both keys of list_dir feed
  // strings, so swapping them would still compile and would pass the path as the share id.
  static const std::vector<CommandRow> rows{
      command("host_status", Sync, {}, host_status),
      command("start_host", Async, {}, start_host),
      command("stop_host", Async, {}, stop_host),
      command("reconnect_remote", Async, {}, reconnect_remote),
      command("list_shares", Sync, {}, list_shares),
      command("missing_shares", Sync, {}, missing_shares),
      command("add_share", Async, {"share"}, add_share),
      command("remove_share", Async, {"id"}, remove_share),
      command("set_share_scope", Async, {"id", "remote"}, set_share_scope),
      command("set_share_password", Async, {"shareId", "password"}, set_share_password),
      command("set_host_name", Async, {"name"}, set_host_name),
      command("list_pending_pairs", Async, {}, list_pending_pairs),
      command("approve_pair", Async, {"code"}, approve_pair),
      command("deny_pair", Async, {"code"}, deny_pair),
      command("list_devices", Async, {}, list_devices),
      command("list_activity", Async, {}, list_activity),
      command("share_stats", Async, {"shareId"}, share_stats),
      command("list_dir", Async, {"shareId", "path"}, list_dir),
      command("file_path", Async, {"shareId", "path"}, file_path),
      command("read_text_file", Async, {"shareId", "path"}, read_text_file),
      command("open_external", Async, {"shareId", "path"}, open_external),
      command("share_qr", Sync, {"shareId"}, share_qr),
      command("pairing_qr", Sync, {"url", "pin", "shareId", "shareName", "hostName"}, pairing_qr),
      command("open_url", Sync, {"url"}, open_url),
      command("wifi_name", Sync, {}, wifi_name),
      command("connect_discover_local", Blocking, {}, connect_discover_local),
      command("connect_list_shares", Blocking, {"base"}, connect_list_shares),
      command("connect_pair_request", Blocking, {"base", "share", "clientName"}, connect_pair_request),
      command("connect_pair_poll", Blocking, {"base", "share", "requestId"}, connect_pair_poll),
      command("join_pick_base", Blocking, {"localBase", "relayBase"}, join_pick_base),
      command("join_media", Blocking, {"base", "share", "token"}, join_media),
      command("connect_download", Blocking, {"base", "share", "token", "path", "filename"}, connect_download),
      command("tv_pair_start", Blocking, {"deviceName"}, tv_pair_start),
      command("tv_pair_poll", Blocking, {"sessionId", "code"}, tv_pair_poll),
      command("protect_token", Blocking, {"token"}, protect_token),
      command("unprotect_token", Blocking, {"token"}, unprotect_token),
  };
  // The reference and the row addresses hold until the program exits; the dispatcher keeps
  // pointers into this vector.
  return rows;
}

}  // namespace quillet::desktop
