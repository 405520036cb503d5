/*
 * Converts between the fixture's JSON lines and its C++ values: calls and the dialog script are
 * parsed and checked on the way in, answers and events are assembled as text without a line feed,
 * which the caller adds.
 */
#include "tests/tools/command_fixture/fixture_protocol.hpp"

namespace quillet::tools {

std::expected<FixtureCall, std::string> read_call(std::string_view line) {
  auto call = core::read_json_record<FixtureCall>(line);
  if (!call) return std::unexpected(call.error().with_path());
  // Each has_value() counts as 0 or 1, so a call naming both cmd and shell sums to 2 and is
  // refused, as is one naming none. run_line relies on this when it dereferences shell after
  // ruling out the others.
  if (int{call->cmd.has_value()} + int{call->shell.has_value()} + int{call->fixture.has_value()} != 1) {
    return std::unexpected(std::string("a call names one of \"cmd\", \"shell\" and \"fixture\""));
  }
  return std::move(*call);
}

std::expected<std::vector<desktop::shell::DialogStep>, std::string> read_dialog_script(std::string_view text) {
  auto steps = core::read_json_record<std::vector<ScriptStep>>(text);
  if (!steps) return std::unexpected("dialog script: " + steps.error().with_path());
  std::vector<desktop::shell::DialogStep> script;
  for (ScriptStep& step : *steps) script.push_back({step.kind, std::move(step.folder), step.yes});
  return script;
}

std::string answer_line(const std::optional<nlohmann::json>& id, const desktop::shell::Answer& answer) {
  std::string line = "{\"id\":" + core::write_json(id.value_or(nullptr));
  if (answer) {
    // The value is already JSON text and goes in unquoted: ok("null") gives "value":null.
    line += ",\"ok\":true,\"value\":" + *answer;
  } else {
    line += ",\"ok\":false,\"error\":" + core::write_json(answer.error());
  }
  return line + "}";
}

std::string event_line(const desktop::shell::ShellEvent& event) {
  return "{\"kind\":" + core::write_json(event.kind) + ",\"detail\":" + core::write_json(event.detail) + "}";
}

}  // namespace quillet::tools
