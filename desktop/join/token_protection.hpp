#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// Tokens of saved hosts at rest: AES-256-GCM under a random 32-byte key of
// this user's, kept in the Secret Service when one answers, else in a 0600
// key file in the settings folder. A protected text starts with
// kProtectedPrefix; any other text is a token saved before protection
// existed and is handed back as it is (the page protects it at its next save).
namespace quillet::desktop::join {

inline constexpr std::string_view kProtectedPrefix = "qtp1:";
inline constexpr std::string_view kKeyFileName = "token-key";
inline constexpr std::string_view kTokenUnreadable = "this saved token can no longer be read";
inline constexpr std::string_view kNoTokenKey = "no place to keep the token key";
inline constexpr std::string_view kTokenKeyUnavailable = "the token key cannot be read right now";

using TokenKey = std::array<std::byte, 32>;

// What a place answers when asked for the key. Only Empty says that no key
// is kept there; a place that did not answer may still keep one.
struct KeyLookup {
  enum class Outcome {
    Held,     // `key` is the key kept there
    Empty,    // the place answered: it keeps no key
    NoPlace,  // the place does not exist here (no session bus, no Secret Service on it)
    Failed,   // the place was there but did not answer, or keeps something that is no key
  };
  Outcome outcome = Outcome::NoPlace;
  TokenKey key{};

  static KeyLookup held(const TokenKey& key) { return {Outcome::Held, key}; }
  static KeyLookup empty() { return {Outcome::Empty, {}}; }
  static KeyLookup no_place() { return {Outcome::NoPlace, {}}; }
  static KeyLookup failed() { return {Outcome::Failed, {}}; }
};

// Where the key may live. `store` answers whether the key was kept; it is
// called only when every place answered that it keeps no key.
class KeyPlace {
 public:
  virtual ~KeyPlace() = default;
  virtual KeyLookup lookup() = 0;
  virtual bool store(const TokenKey& key) = 0;
};

// The Secret Service on the session bus (libsecret); nothing is tried without
// a session bus address.
std::unique_ptr<KeyPlace> secret_service_place();
// A file holding the key, created 0600 (its folder 0700) and never replaced.
std::unique_ptr<KeyPlace> key_file_place(std::filesystem::path file);

struct KeyPlaces {
  std::unique_ptr<KeyPlace> secret_service;
  std::unique_ptr<KeyPlace> key_file;
};
// The Secret Service and "token-key" in the settings folder.
KeyPlaces default_key_places();

// The key held in either place (the Secret Service first). A new one, kept
// in the first place that takes it, only when neither keeps one: a place
// that did not answer may keep the key, and a new key would strand every
// token protected under it, so then the answer is kTokenKeyUnavailable.
std::expected<TokenKey, std::string> token_key(KeyPlaces& places);

std::expected<std::string, std::string> protect_token(std::string_view token, KeyPlaces& places);
// The token of a protected text, or a legacy text unchanged. A protected
// text that opens under no key found is kTokenUnreadable, or
// kTokenKeyUnavailable when a place that did not answer may keep its key.
std::expected<std::string, std::string> unprotect_token(std::string_view text, KeyPlaces& places);

}  // namespace quillet::desktop::join
