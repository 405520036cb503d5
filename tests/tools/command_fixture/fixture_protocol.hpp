#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "desktop/shell/headless_shell.hpp"
#include "desktop/shell/responder.hpp"

// The lines command_fixture reads and writes.
namespace quillet::tools {

// One call: {"id":N,"cmd":"host_status","args":{...}} for a command of the
// table, {"id":N,"shell":"dialog.ask","args":{...}} for a shell call, or
// {"id":N,"fixture":"advance_clock","args":{"ms":M}} for the fixture's own.
// `args` may be left out (no arguments); the id is echoed as given.
struct FixtureCall {
  std::optional<nlohmann::json> id;
  std::optional<std::string> cmd;
  std::optional<std::string> shell;
  std::optional<std::string> fixture;
  std::optional<nlohmann::json> args;
};

// One step of the dialog script: {"kind":"pick_folder","folder":"/x"} (a
// missing or null folder cancels), {"kind":"ask","yes":true},
// {"kind":"message"}.
struct ScriptStep {
  desktop::shell::DialogStep::Kind kind = desktop::shell::DialogStep::Kind::Message;
  std::optional<std::string> folder;
  bool yes = false;
};

std::expected<FixtureCall, std::string> read_call(std::string_view line);
// The dialog script given on the command line: a JSON array of steps.
std::expected<std::vector<desktop::shell::DialogStep>, std::string> read_dialog_script(std::string_view text);

// {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":"…"}.
std::string answer_line(const std::optional<nlohmann::json>& id, const desktop::shell::Answer& answer);
// {"kind":"…","detail":"…"}: a line of the record file.
std::string event_line(const desktop::shell::ShellEvent& event);

}  // namespace quillet::tools

template <>
struct quillet::core::JsonEnum<quillet::desktop::shell::DialogStep::Kind> {
  using Kind = quillet::desktop::shell::DialogStep::Kind;
  static constexpr std::array values{std::pair{Kind::PickFolder, "pick_folder"}, std::pair{Kind::Ask, "ask"},
                                     std::pair{Kind::Message, "message"}};
};

template <>
struct quillet::core::JsonRecord<quillet::tools::FixtureCall> {
  using FixtureCall = quillet::tools::FixtureCall;
  static constexpr std::string_view name = "FixtureCall";
  static constexpr auto members = std::tuple{
      member("id", &FixtureCall::id),
      member("cmd", &FixtureCall::cmd),
      member("shell", &FixtureCall::shell),
      member("fixture", &FixtureCall::fixture),
      member("args", &FixtureCall::args),
  };
};

template <>
struct quillet::core::JsonRecord<quillet::tools::ScriptStep> {
  using ScriptStep = quillet::tools::ScriptStep;
  static constexpr std::string_view name = "ScriptStep";
  static constexpr auto members = std::tuple{
      member("kind", &ScriptStep::kind),
      member("folder", &ScriptStep::folder),
      member("yes", &ScriptStep::yes, defaulted),
  };
};
