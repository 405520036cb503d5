#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/shell/headless_shell.hpp"

// The command table as the page reaches it, for tests of the commands: a
// headless shell whose main thread dispatches each call, with the real
// table over a test's host manager. Only for binaries that link
// quillet_desktop_lib and quillet_desktop_shell_headless.
namespace quillet::test_support {

class DesktopCommands {
 public:
  // `manager` must outlive this.
  explicit DesktopCommands(desktop::HostManager& manager) : dispatcher_(shell_, manager) {}
  DesktopCommands(const DesktopCommands&) = delete;
  DesktopCommands& operator=(const DesktopCommands&) = delete;
  // A call is answered from the dispatcher's threads, possibly before its
  // dispatch has returned on the main thread: that thread is let finish
  // before the dispatcher goes.
  ~DesktopCommands() { shell_.drain(); }

  // Dispatches `name` with `args` on the shell's main thread and waits for
  // its answer (an error when none comes within 60 s).
  desktop::shell::Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto answered = std::make_shared<std::promise<desktop::shell::Answer>>();
    auto answer = answered->get_future();
    const std::string text = core::write_json(args);
    shell_.post_to_main([this, name = std::string(name), text, answered] {
      desktop::shell::Responder responder(
          [answered](desktop::shell::Answer result) { answered->set_value(std::move(result)); });
      if (auto done =
              dispatcher_.dispatch_command(name, desktop::CommandArgs::json(text), std::move(responder));
          !done) {
        std::move(done.error()).fail(desktop::unknown_command_error(name));
      }
    });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return std::unexpected("no answer from " + std::string(name));
    }
    return answer.get();
  }

  // The result of a call that must succeed, as JSON (null after a failure,
  // which is reported).
  nlohmann::json value(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto answer = call(name, args);
    if (!answer) {
      ADD_FAILURE() << name << " failed: " << answer.error();
      return nullptr;
    }
    return nlohmann::json::parse(*answer);
  }

  // The error text of a call that must fail ("" after a success, which is
  // reported).
  std::string error(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto answer = call(name, args);
    if (answer) {
      ADD_FAILURE() << name << " answered " << *answer;
      return "";
    }
    return answer.error();
  }

  desktop::shell::HeadlessShell& shell() { return shell_; }

 private:
  desktop::shell::HeadlessShell shell_;
  // After the shell: stops first, before the shell it answers through.
  desktop::CommandDispatcher dispatcher_;
};

}  // namespace quillet::test_support
