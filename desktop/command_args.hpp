#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json_record.hpp"

// The arguments of one call from the page, and how a command reads them:
// one key at a time, in the order of the command's row, each as the type of
// the matching parameter of its body.
namespace quillet::desktop {

// An argument type: text (std::string), optional text
// (std::optional<std::string>), a boolean, or a described JSON record such as
// NewShare (as an object or an array of its members).
template <class T>
concept ArgumentType = std::same_as<T, std::string> || std::same_as<T, std::optional<std::string>> ||
                       std::same_as<T, bool> || core::JsonRecordType<T>;

class CommandArgs {
 public:
  // The call carried JSON text (normally an object of argument keys).
  static CommandArgs json(std::string text) { return CommandArgs(std::move(text), false); }
  // The call carried raw bytes instead of JSON: every key read fails.
  static CommandArgs raw(std::string bytes) { return CommandArgs(std::move(bytes), true); }
  // No arguments at all: an empty object.
  CommandArgs() : CommandArgs("{}", false) {}

  // Reads the member `key` as a T for the command `command`. A missing key
  // (a value that is not an object has no keys) or null is absent for
  // optional text and an argument error for every other type; a value of
  // the wrong JSON type, text that is not JSON, or raw bytes are argument
  // errors. The error names the key and the command, then the reason.
  template <ArgumentType T>
  std::expected<T, std::string> read(std::string_view command, std::string_view key) const;

  const std::string& text() const { return text_; }
  bool is_raw() const { return raw_; }

 private:
  CommandArgs(std::string text, bool raw) : text_(std::move(text)), raw_(raw) {}

  std::string text_;
  bool raw_;
};

// "invalid argument `KEY` of command `COMMAND`: REASON".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
// The reason for a required key that the call lacks.
std::string missing_key_reason(std::string_view command, std::string_view key);
// The reason for a call that carried raw bytes.
std::string raw_payload_reason();

namespace args_detail {

namespace jd = core::json_detail;

// Reads the top-level value of a call's arguments and, of an object, the
// one member `key` into `out`; every other member is skipped. A value that
// is not an object leaves `out` empty, as a missing key would.
template <class T>
class MemberFrame final : public jd::Frame {
 public:
  MemberFrame(std::string_view key, std::optional<T>& out) : key_(key), out_(out) {}

  jd::Step on(jd::Event& event) override {
    switch (state_) {
      case State::Top:
        if (event.kind == jd::EventKind::StartObject) {
          state_ = State::Key;
          return jd::Step::stay();
        }
        if (event.kind == jd::EventKind::StartArray) return jd::Step::replace(jd::skip_frame(), true);
        return jd::Step::pop();
      case State::Value:
        state_ = State::Key;
        return jd::as_child(jd::read_value(out_.emplace(), event));
      case State::Skip:
        state_ = State::Key;
        if (event.kind == jd::EventKind::StartObject || event.kind == jd::EventKind::StartArray) {
          return jd::Step::push(jd::skip_frame(), true);
        }
        return jd::Step::stay();
      case State::Key:
        break;
    }
    if (event.kind == jd::EventKind::EndObject) return jd::Step::pop();
    if (*event.text != key_) {
      state_ = State::Skip;
      return jd::Step::stay();
    }
    if (out_.has_value()) return jd::Step::fail(jd::duplicate_field(key_));
    state_ = State::Value;
    return jd::Step::stay();
  }

 private:
  enum class State { Top, Key, Value, Skip };
  std::string_view key_;
  std::optional<T>& out_;
  State state_ = State::Top;
};

}  // namespace args_detail

template <ArgumentType T>
std::expected<T, std::string> CommandArgs::read(std::string_view command, std::string_view key) const {
  if (raw_) return std::unexpected(argument_error(command, key, raw_payload_reason()));
  std::optional<T> value;
  auto parsed = args_detail::jd::parse(text_, std::make_unique<args_detail::MemberFrame<T>>(key, value),
                                       core::JsonReadOptions{});
  if (!parsed) return std::unexpected(argument_error(command, key, parsed.error().with_path()));
  if (value) return std::move(*value);
  if constexpr (std::same_as<T, std::optional<std::string>>) {
    return std::nullopt;
  } else {
    return std::unexpected(argument_error(command, key, missing_key_reason(command, key)));
  }
}

// Reads the members `keys` as Args, in order; the first that fails is the
// error, and nothing after it is read.
template <ArgumentType... Args>
std::expected<std::tuple<Args...>, std::string> read_arguments(
    const CommandArgs& args, std::string_view command, const std::array<std::string_view, sizeof...(Args)>& keys) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> std::expected<std::tuple<Args...>, std::string> {
    std::tuple<std::optional<Args>...> values;
    std::optional<std::string> error;
    (
        [&] {
          if (error) return;
          auto value = args.read<Args>(command, keys[I]);
          if (value) {
            std::get<I>(values).emplace(std::move(*value));
          } else {
            error = std::move(value.error());
          }
        }(),
        ...);
    if (error) return std::unexpected(std::move(*error));
    return std::tuple<Args...>{std::move(*std::get<I>(values))...};
  }(std::index_sequence_for<Args...>{});
}

}  // namespace quillet::desktop
