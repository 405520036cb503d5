/*
 * Answers one JSON request from the page by routing it on its kind, to the command dispatcher or
 * to the shell. The reply function is wrapped in a Responder that moves to whichever side takes
 * the call. If the name is unknown, the Responder comes back as the error value and is failed
 * here, so the page still gets an envelope.
 */
#include "desktop/page_bridge_calls.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "core/json_record.hpp"
#include "desktop/shell_calls.hpp"

namespace quillet::desktop {

namespace {

struct BridgeCall {
  std::string kind;
  std::string name;
  std::string args;  // JSON text
};

std::optional<BridgeCall> read_bridge_call(std::string_view request) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so fails the next test too.
  const nlohmann::json parsed = nlohmann::json::parse(request, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto kind = parsed.find("kind");
  const auto name = parsed.find("name");
  if (kind == parsed.end() || !kind->is_string() || name == parsed.end() || !name->is_string()) return std::nullopt;
  const auto args = parsed.find("args");
  BridgeCall call{kind->get<std::string>(), name->get<std::string>(), "{}"};
  // Without an "args" member the call runs with an empty object; one that is present, even null,
  // replaces it.
  if (args != parsed.end()) call.args = core::write_json(*args);
  return call;
}

}  // namespace

std::string answer_envelope(const shell::Answer& answer) {
  // A successful answer is already JSON text and goes in unquoted, so [1] gives
  // {"ok":true,"value":[1]}. The error is plain text and needs write_json to quote and escape it.
  if (answer) return "{\"ok\":true,\"value\":" + *answer + "}";
  return "{\"ok\":false,\"error\":" + core::write_json(answer.error()) + "}";
}

void run_bridge_call(std::string_view request, CommandDispatcher& dispatcher, shell::Shell& shell,
                     std::function<void(std::string envelope)> reply) {
  shell::Responder responder([reply = std::move(reply)](shell::Answer answer) { reply(answer_envelope(answer)); });
  const auto call = read_bridge_call(request);
  if (!call) return std::move(responder).fail("unreadable bridge call");
  const auto args = CommandArgs::json(call->args);
  if (call->kind == "command") {
    if (auto done = dispatcher.dispatch_command(call->name, args, std::move(responder)); !done) {
      std::move(done.error()).fail(unknown_command_error(call->name));
    }
  } else if (call->kind == "shell") {
    if (auto done = dispatch_shell_call(shell, call->name, args, std::move(responder)); !done) {
      std::move(done.error()).fail("unknown shell call `" + call->name + "`");
    }
  } else {
    std::move(responder).fail("unreadable bridge call");
  }
}

}  // namespace quillet::desktop
