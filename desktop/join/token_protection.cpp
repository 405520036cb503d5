/*
 * Encrypts saved tokens to prefixed hex text and opens them again, with one shared key kept in the
 * Secret Service or in a key file. Protecting goes through token_key, which asks both places and
 * makes a key only if neither may already hold one; opening tries the key of each place in turn
 * and makes none. Each place reduces its own errors to an outcome, and the difference between
 * empty and failed decides whether a new key may be made. One mutex covers both paths within the
 * process.
 */
#include "desktop/join/token_protection.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "core/config_paths.hpp"
#include "core/file_descriptor.hpp"
#include "core/random.hpp"
#include "desktop/join/glib_error.hpp"

namespace quillet::desktop::join {

namespace {

// Twelve bytes is the IV length GCM takes by default in OpenSSL, so no call sets it; another size
// would need one.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Bound to every protected text, so a text of another purpose never opens.
constexpr std::string_view kAssociatedData = "quillet saved-host token";

// Writes two lowercase digits per byte, high half first: 0xA1 becomes "a1". from_hex reads
// lowercase only, so the two must stay in step.
std::string to_hex(const std::byte* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned>(data[i]);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// Reverses to_hex: "a1" gives 10 * 16 + 1 = 161. An odd length or any other character, uppercase
// included, refuses the whole text, while an empty text gives an empty vector rather than a
// failure.
std::optional<std::vector<std::byte>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::byte> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::byte>(high * 16 + low));
  }
  return out;
}

// The decoded length must match the key exactly, so a cut or overlong text is refused instead of
// being padded or trimmed into a different key.
std::optional<TokenKey> key_from_hex(std::string_view text) {
  const auto bytes = from_hex(text);
  if (!bytes || bytes->size() != TokenKey{}.size()) return std::nullopt;
  TokenKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Frees the context on every return path of seal and open_sealed, including the early ones after a
// failed step.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

auto* bytes_of(const std::byte* data) { return reinterpret_cast<const unsigned char*>(data); }
auto* bytes_of(std::byte* data) { return reinterpret_cast<unsigned char*>(data); }

// nonce || ciphertext || tag.
std::optional<std::vector<std::byte>> seal(const TokenKey& key, std::string_view plain) {
  // The whole buffer is sized up front because GCM ciphertext is as long as its plaintext: a
  // 3-byte token takes 12 + 3 + 16 = 31 bytes, and an empty one 28.
  std::vector<std::byte> out(kNonceSize + plain.size() + kTagSize);
  // The nonce must be new for each text, since repeating one under the same key breaks GCM. It is
  // stored in front because opening needs it again.
  core::random_bytes(std::span(out.data(), kNonceSize));
  const Cipher cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order is fixed: key and nonce, then the associated data (a null output marks it as such),
  // then the text, then the final step, after which the tag can be read. Each update overwrites
  // length, so at the final step it holds the ciphertext length and not that of the associated
  // data.
  if (!cipher ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key.data()), bytes_of(out.data())) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_EncryptUpdate(cipher.get(), bytes_of(out.data() + kNonceSize), &length,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), bytes_of(out.data() + kNonceSize + length), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes_of(out.data() + kNonceSize + plain.size())) != 1) {
    return std::nullopt;
  }
  return out;
}

// Gives nothing for a wrong key, changed bytes or different associated data alike; the caller
// cannot tell which it was.
std::optional<std::string> open_sealed(const TokenKey& key, const std::vector<std::byte>& sealed) {
  // Keeps the unsigned subtraction below from wrapping round. Exactly 28 bytes is valid and opens
  // to an empty token.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t size = sealed.size() - kNonceSize - kTagSize;
  std::string plain(size, '\0');
  std::array<std::byte, kTagSize> tag;
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  const Cipher cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  // Mirrors the steps of seal, but the tag must be set before the final step, which is where it is
  // checked. Until then plain holds unverified bytes, so it is returned only when that step
  // succeeds.
  if (!cipher ||
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key.data()), bytes_of(sealed.data())) !=
          1 ||
      EVP_DecryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytes_of(sealed.data() + kNonceSize), static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes_of(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &length) != 1) {
    return std::nullopt;
  }
  return plain;
}

// Built once and kept for the life of the program, so the pointer stays valid for each libsecret
// call. The null name ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "dev.quillet.TokenKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Lookup, search and store must all pass this same value; if it changed, a key stored earlier
// would no longer be found and would look like none at all.
constexpr const char* kKeyPurpose = "saved-host tokens";

// An error that means no Secret Service is on the bus at all (none running
// and none to start), as opposed to one that failed to answer.
bool is_no_service(const GError* error) {
  // Every other error counts as failed, which keeps token_key from making a key.
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

using Error = GErrorPtr;

class SecretServicePlace final : public KeyPlace {
 public:
  // Reports a held key only if the secret parses as one. No secret and no error is ambiguous, so
  // that case goes on to kept_but_unread.
  KeyLookup lookup() override {
    if (!has_session_bus()) return KeyLookup::no_place();
    GError* raw_error = nullptr;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &raw_error, "purpose", kKeyPurpose, nullptr);
    const Error error(raw_error);
    if (error) {
      if (secret) secret_password_free(secret);
      return is_no_service(error.get()) ? KeyLookup::no_place() : KeyLookup::failed();
    }
    if (!secret) return kept_but_unread();
    const auto key = key_from_hex(secret);
    secret_password_free(secret);
    // Something else under our attributes is kept, never overwritten.
    return key ? KeyLookup::held(*key) : KeyLookup::failed();
  }

  // Checks for a default collection first and returns false without one, which lets token_key go
  // on to the key file.
  bool store(const TokenKey& key) override {
    if (!has_session_bus() || !has_default_collection()) return false;
    GError* raw_error = nullptr;
    // libsecret takes the password as a C string, so the raw key, which may contain zero bytes, is
    // stored as hex.
    const std::string hex = to_hex(key.data(), key.size());
    const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Zephlet token key",
                                                       hex.c_str(), nullptr, &raw_error, "purpose", kKeyPurpose,
                                                       nullptr);
    const Error error(raw_error);
    return stored == TRUE && !error;
  }

 private:
  // The lookup gives no secret both when no item is kept and when the item's
  // collection stayed locked; only a search that unlocks nothing tells the
  // two apart, and a locked key must never be stored over.
  static KeyLookup kept_but_unread() {
    GError* raw_error = nullptr;
    // The flags ask for all matches but not for SECRET_SEARCH_UNLOCK, so locked items are listed
    // as they are.
    GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, nullptr, &raw_error, "purpose",
                                               kKeyPurpose, nullptr);
    const Error error(raw_error);
    const bool any = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (error) return is_no_service(error.get()) ? KeyLookup::no_place() : KeyLookup::failed();
    // An item that exists although the lookup gave no secret means a key that can't be read now,
    // hence failed; only an empty result without an error allows a new key.
    return any ? KeyLookup::failed() : KeyLookup::empty();
  }

  // Storing into the default collection where there is none makes the
  // keyring ask the user for the password of a new keyring, with no word of
  // ours: without one the key goes to the key file instead.
  static bool has_default_collection() {
    GError* raw_error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error);
    const Error service_error(raw_error);
    if (service == nullptr) return false;
    // The first error now belongs to service_error, and GLib expects the pointer to be null before
    // the next call.
    raw_error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error);
    const Error alias_error(raw_error);
    g_object_unref(service);
    // Null covers both a failed call and an alias that points to no collection; either way nothing
    // is stored in the service.
    if (collection == nullptr) return false;
    g_object_unref(collection);
    return true;
  }

  // An unset or an empty address both count as no bus, and then neither lookup nor store calls
  // libsecret.
  static bool has_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
  }
};

// Keeps the key as one line of hex. An empty path means there is no place for a file: lookup
// answers so and store refuses.
class KeyFilePlace final : public KeyPlace {
 public:
  explicit KeyFilePlace(std::filesystem::path file) : file_(std::move(file)) {}

  KeyLookup lookup() override {
    if (file_.empty()) return KeyLookup::no_place();
    // With O_NOFOLLOW a symbolic link at the key's name makes the open fail, which counts as
    // failed and not as empty.
    core::FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // Only a missing file or folder means that no key is kept. Anything else, such as denied
    // permission, may hide a key and must block a new one.
    if (!fd) return errno == ENOENT ? KeyLookup::empty() : KeyLookup::failed();
    // A 32-byte key takes 64 digits and a newline, 65 bytes, so it fits; a longer text fails the
    // length check in key_from_hex.
    char buffer[128];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A file that exists but is empty is failed too, so it is not taken for a missing key.
    if (got <= 0) return KeyLookup::failed();
    std::string_view text(buffer, static_cast<std::size_t>(got));
    while (text.ends_with('\n')) text.remove_suffix(1);
    const auto key = key_from_hex(text);
    return key ? KeyLookup::held(*key) : KeyLookup::failed();
  }

  // Returns true only if this call put the key in place; false may also mean that a key file was
  // already there.
  bool store(const TokenKey& key) override {
    if (file_.empty()) return false;
    const auto folder = file_.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    ::chmod(folder.c_str(), 0700);
    // Written under a temporary name and linked into place, so the key file
    // is whole or absent and an existing one is never replaced.
    const auto temporary = folder / (std::string(kKeyFileName) + ".new");
    ::unlink(temporary.c_str());
    {
      // O_EXCL insists on creating the file here, so the key is not written into one that appeared
      // after the unlink.
      core::FileDescriptor fd(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
      if (!fd) return false;
      const std::string hex = to_hex(key.data(), key.size()) + "\n";
      // A short write counts as a failure, and the sync comes before the link so that the final
      // name is not given to contents still unwritten.
      if (::write(fd.get(), hex.data(), hex.size()) != static_cast<ssize_t>(hex.size()) || ::fsync(fd.get()) != 0) {
        ::unlink(temporary.c_str());
        return false;
      }
    }
    // link fails if the name exists, unlike rename, which would replace the file. token_key then
    // reads the key that is there.
    const bool linked = ::link(temporary.c_str(), file_.c_str()) == 0;
    ::unlink(temporary.c_str());
    return linked;
  }

 private:
  std::filesystem::path file_;
};

// One key is made at a time, so two calls never make two keys.
std::mutex key_creation;

}  // namespace

std::unique_ptr<KeyPlace> secret_service_place() { return std::make_unique<SecretServicePlace>(); }

std::unique_ptr<KeyPlace> key_file_place(std::filesystem::path file) {
  return std::make_unique<KeyFilePlace>(std::move(file));
}

// Without a config folder the file place gets an empty path and answers that it is no place,
// leaving the service alone to hold a key.
KeyPlaces default_key_places() {
  const auto folder = core::config_dir();
  return {secret_service_place(), key_file_place(folder ? *folder / std::string(kKeyFileName) : std::filesystem::path())};
}

// A key that is held wins over a failure elsewhere: with the service failed and the file held, the
// file's key is used. With the service failed and the file empty, the call ends in an error and
// nothing is stored.
std::expected<TokenKey, std::string> token_key(KeyPlaces& places) {
  using enum KeyLookup::Outcome;
  // Held from the first lookup to the store, so a second thread finds the key that the first one
  // made. The mutex is not recursive: a caller must not already hold it.
  std::lock_guard lock(key_creation);
  const KeyLookup service = places.secret_service->lookup();
  if (service.outcome == Held) return service.key;
  const KeyLookup file = places.key_file->lookup();
  if (file.outcome == Held) return file.key;
  // A place that did not answer may keep the key: a new one now would leave
  // every token protected under it unreadable once that place answers again.
  if (service.outcome == Failed || file.outcome == Failed) {
    return std::unexpected(std::string(kTokenKeyUnavailable));
  }
  TokenKey key;
  core::random_bytes(key);
  // Only a place that answered empty is offered the key, the service first. If it refuses, the
  // same key goes to the file, and it is returned only once a place has taken it.
  if (service.outcome == Empty && places.secret_service->store(key)) return key;
  if (file.outcome == Empty && places.key_file->store(key)) return key;
  // Another process may have made the file a moment ago.
  if (const KeyLookup made = places.key_file->lookup(); made.outcome == Held) return made.key;
  return std::unexpected(std::string(kNoTokenKey));
}

// The result is the prefix and then the hex of nonce, ciphertext and tag, so protecting the same
// token twice gives different texts.
std::expected<std::string, std::string> protect_token(std::string_view token, KeyPlaces& places) {
  auto key = token_key(places);
  if (!key) return std::unexpected(std::move(key.error()));
  const auto sealed = seal(*key, token);
  if (!sealed) return std::unexpected(std::string(kNoTokenKey));
  return std::string(kProtectedPrefix) + to_hex(sealed->data(), sealed->size());
}

// Text without the prefix is returned unchanged, before any place is asked, so older plain tokens
// work even when no key can be had.
std::expected<std::string, std::string> unprotect_token(std::string_view text, KeyPlaces& places) {
  if (!text.starts_with(kProtectedPrefix)) return std::string(text);
  const auto sealed = from_hex(text.substr(kProtectedPrefix.size()));
  if (!sealed) return std::unexpected(std::string(kTokenUnreadable));
  // Taken here directly because this path does not go through token_key, which locks the same
  // mutex itself.
  std::lock_guard lock(key_creation);
  // Opening never makes a key. Both places are tried: a text protected in a
  // run that used the other place still opens.
  bool unanswered = false;
  for (KeyPlace* place : {places.secret_service.get(), places.key_file.get()}) {
    const KeyLookup found = place->lookup();
    if (found.outcome == KeyLookup::Outcome::Failed) unanswered = true;
    if (found.outcome != KeyLookup::Outcome::Held) continue;
    // A held key that does not open the text is no final answer; the loop goes on, as the other
    // place may hold the right one.
    if (auto plain = open_sealed(found.key, *sealed)) return std::move(*plain);
  }
  // If a place failed, its key might still open the text later, so the token is not reported as
  // unreadable. That is said only when no place failed and no held key fitted.
  return std::unexpected(std::string(unanswered ? kTokenKeyUnavailable : kTokenUnreadable));
}

}  // namespace quillet::desktop::join
