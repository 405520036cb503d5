#include "desktop/join/token_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/config_home.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop::join {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
namespace ts = quillet::test_support;

// No Secret Service here: a place that holds nothing and takes nothing.
class NoService final : public KeyPlace {
 public:
  KeyLookup lookup() override { return KeyLookup::no_place(); }
  bool store(const TokenKey&) override { return false; }
};

KeyPlaces file_only(const fs::path& file) { return {std::make_unique<NoService>(), key_file_place(file)}; }

// A place that answers as told and records what it was given to keep.
class ScriptedPlace final : public KeyPlace {
 public:
  ScriptedPlace(KeyLookup answer, bool takes, std::vector<TokenKey>& stored)
      : answer_(answer), takes_(takes), stored_(stored) {}
  KeyLookup lookup() override { return answer_; }
  bool store(const TokenKey& key) override {
    stored_.push_back(key);
    return takes_;
  }

 private:
  KeyLookup answer_;
  bool takes_;
  std::vector<TokenKey>& stored_;
};

TokenKey key_of(unsigned char fill) {
  TokenKey key;
  key.fill(std::byte{fill});
  return key;
}

TEST(TokenProtection, RoundTripThroughTheKeyFile) {
  ts::TempDir dir;
  const fs::path file = dir.path() / "settings" / "token-key";
  auto places = file_only(file);
  const auto sealed = protect_token("secret-token-123", places);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(sealed->starts_with(kProtectedPrefix));
  EXPECT_EQ(sealed->find("secret-token-123"), std::string::npos);
  EXPECT_NE(*protect_token("secret-token-123", places), *sealed);  // a fresh nonce each time

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A later run finds the same key.
  auto later = file_only(file);
  EXPECT_EQ(unprotect_token(*sealed, later).value_or(""), "secret-token-123");
  const auto empty = protect_token("", later);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(unprotect_token(*empty, later).value_or("?"), "");
}

TEST(TokenProtection, LegacyAndUnreadableTexts) {
  ts::TempDir dir;
  auto places = file_only(dir.path() / "token-key");
  // Written before protection existed: handed back as it is.
  EXPECT_EQ(unprotect_token("plain-old-token", places).value_or(""), "plain-old-token");
  const auto sealed = *protect_token("t", places);
  std::string tampered = sealed;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  for (const std::string& text : {tampered, std::string(kProtectedPrefix) + "zz", std::string(kProtectedPrefix),
                                  sealed.substr(0, sealed.size() - 2)}) {
    EXPECT_EQ(unprotect_token(text, places).error(), kTokenUnreadable) << text;
  }
  // Under another key (the key file lost): unreadable, not someone else's token.
  fs::remove(dir.path() / "token-key");
  auto other = file_only(dir.path() / "token-key");
  ASSERT_TRUE(protect_token("new", other).has_value());
  EXPECT_EQ(unprotect_token(sealed, other).error(), kTokenUnreadable);
}

TEST(TokenProtection, AnUnreadableKeyFileIsNeverReplacedSilently) {
  ts::TempDir dir;
  const fs::path file = dir.path() / "token-key";
  ts::write_file(file, "not a key");
  auto places = file_only(file);
  EXPECT_EQ(protect_token("t", places).error(), kTokenKeyUnavailable);
  EXPECT_EQ(ts::read_file(file).value_or(""), "not a key");
}

// A key is made only when every place answered that it keeps none; a place
// that did not answer may keep the key that every saved token is sealed
// under, so nothing is made or stored then.
TEST(TokenProtection, ANewKeyOnlyWhenNoPlaceMayKeepOne) {
  using enum KeyLookup::Outcome;
  const TokenKey in_service = key_of(0xA1);
  const TokenKey in_file = key_of(0xB2);
  enum class Expect { ServiceKey, FileKey, NewInService, NewInFile, Unavailable, NoPlace };
  struct Case {
    KeyLookup::Outcome service;
    bool service_takes;
    KeyLookup::Outcome file;
    Expect expect;
  };
  const auto answer = [](KeyLookup::Outcome outcome, const TokenKey& key) {
    return outcome == Held ? KeyLookup::held(key) : KeyLookup{outcome, {}};
  };
  for (const Case& c : std::vector<Case>{
           {Held, true, Empty, Expect::ServiceKey},
           {Held, true, Held, Expect::ServiceKey},
           {Held, true, Failed, Expect::ServiceKey},
           {Empty, true, Held, Expect::FileKey},
           {NoPlace, true, Held, Expect::FileKey},
           {Failed, true, Held, Expect::FileKey},  // the service errs, the key lives in the file
           {Failed, true, Empty, Expect::Unavailable},
           {Failed, true, NoPlace, Expect::Unavailable},
           {Empty, true, Failed, Expect::Unavailable},
           {NoPlace, true, Failed, Expect::Unavailable},
           {Empty, true, Empty, Expect::NewInService},
           {Empty, false, Empty, Expect::NewInFile},
           {NoPlace, true, Empty, Expect::NewInFile},
           {Empty, false, NoPlace, Expect::NoPlace},
           {NoPlace, true, NoPlace, Expect::NoPlace},
       }) {
    SCOPED_TRACE(testing::Message() << "service " << static_cast<int>(c.service) << " takes " << c.service_takes
                                    << ", file " << static_cast<int>(c.file));
    std::vector<TokenKey> service_stored;
    std::vector<TokenKey> file_stored;
    KeyPlaces places{std::make_unique<ScriptedPlace>(answer(c.service, in_service), c.service_takes, service_stored),
                     std::make_unique<ScriptedPlace>(answer(c.file, in_file), true, file_stored)};
    const auto key = token_key(places);
    switch (c.expect) {
      case Expect::ServiceKey:
      case Expect::FileKey:
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(*key, c.expect == Expect::ServiceKey ? in_service : in_file);
        EXPECT_TRUE(service_stored.empty());
        EXPECT_TRUE(file_stored.empty());
        break;
      case Expect::NewInService:
        ASSERT_TRUE(key.has_value()) << key.error();
        ASSERT_EQ(service_stored.size(), 1u);
        EXPECT_EQ(service_stored[0], *key);
        EXPECT_TRUE(file_stored.empty());
        break;
      case Expect::NewInFile:
        ASSERT_TRUE(key.has_value()) << key.error();
        ASSERT_EQ(file_stored.size(), 1u);
        EXPECT_EQ(file_stored[0], *key);
        EXPECT_EQ(service_stored.size(), c.service == Empty ? 1u : 0u);
        break;
      case Expect::Unavailable:
      case Expect::NoPlace:
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), c.expect == Expect::Unavailable ? kTokenKeyUnavailable : kNoTokenKey);
        if (c.expect == Expect::Unavailable) {
          EXPECT_TRUE(service_stored.empty());
          EXPECT_TRUE(file_stored.empty());
        }
        break;
    }
  }
}

TEST(TokenProtection, ATokenWhoseKeyCannotBeAskedForIsNotCalledLost) {
  ts::TempDir dir;
  auto sealing = file_only(dir.path() / "token-key");
  const auto sealed = protect_token("kept", sealing);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  std::vector<TokenKey> stored;
  // The key is in the file: the broken service does not matter.
  KeyPlaces with_file{std::make_unique<ScriptedPlace>(KeyLookup::failed(), true, stored),
                      key_file_place(dir.path() / "token-key")};
  EXPECT_EQ(unprotect_token(*sealed, with_file).value_or(""), "kept");
  // It is not: the token may open once the service answers again.
  KeyPlaces without{std::make_unique<ScriptedPlace>(KeyLookup::failed(), true, stored),
                    key_file_place(dir.path() / "elsewhere")};
  EXPECT_EQ(unprotect_token(*sealed, without).error(), kTokenKeyUnavailable);
  EXPECT_EQ(unprotect_token("legacy", without).value_or(""), "legacy");
  // Every place answered and none holds its key: it is lost.
  KeyPlaces answered{std::make_unique<ScriptedPlace>(KeyLookup::held(key_of(7)), true, stored),
                     key_file_place(dir.path() / "elsewhere")};
  EXPECT_EQ(unprotect_token(*sealed, answered).error(), kTokenUnreadable);
  EXPECT_TRUE(stored.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(TokenProtection, DefaultPlacesUseTheSettingsFolder) {
  ts::ConfigHome home;
  const ts::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto places = default_key_places();
  const auto sealed = protect_token("tok", places);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(fs::exists(home.root() / "config" / "quillet" / "token-key"));
}

// A real Secret Service: gnome-keyring with a login keyring unlocked by a
// password (an empty one would ask a prompter), in the test's home, on a
// session bus of the test's own. Without a display the prompter that a
// locked keyring asks for fails at once instead of waiting for a click.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/gnome-keyring-daemon")) GTEST_SKIP() << "no gnome-keyring-daemon here";
    auto bus = ts::SessionBus::start(home_.root());
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_.emplace(std::move(*bus));
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    auto keyring = ts::ChildProcess::spawn({"sh", "-c", daemon_command()}, home_.root() / "keyring.log");
    ASSERT_TRUE(keyring.has_value()) << keyring.error();
    keyring_.emplace(std::move(*keyring));
    ASSERT_TRUE(bus_->wait_for_owner("org.freedesktop.secrets"))
        << ts::read_file(home_.root() / "keyring.log").value_or("");
  }

  virtual std::string daemon_command() const {
    return "printf 'test-password' | exec gnome-keyring-daemon --unlock --components=secrets --foreground";
  }

  fs::path key_file() const { return home_.root() / "config" / "quillet" / "token-key"; }

  // Locks the login keyring, as the desktop does on a screen lock or
  // after a while: the key stays kept but cannot be read.
  void lock_keyring() {
    const auto locked = ts::run_process({"dbus-send", "--bus=" + bus_->address(), "--print-reply",
                                         "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                         "org.freedesktop.Secret.Service.Lock",
                                         "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_TRUE(locked && locked->exit_code == 0) << (locked ? locked->out : locked.error());
  }

  const ts::ScopedEnv no_display_{"DISPLAY", std::nullopt};
  const ts::ScopedEnv no_wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ts::ConfigHome home_;
  std::optional<ts::SessionBus> bus_;
  std::optional<ts::ScopedEnv> bus_env_;
  std::optional<ts::ChildProcess> keyring_;
};

TEST_F(Keyring, HoldsTheKeyWhenItAnswers) {
  auto places = default_key_places();
  const auto sealed = protect_token("through-the-keyring", places);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(secret_service_place()->lookup().outcome, KeyLookup::Outcome::Held);
  auto again = default_key_places();
  EXPECT_EQ(unprotect_token(*sealed, again).value_or(""), "through-the-keyring");

  // A key file made by an earlier run without the service is found as well:
  // a new key is made only when neither place holds one.
  ts::TempDir other;
  KeyPlaces file_then_service{std::make_unique<NoService>(), key_file_place(other.path() / "token-key")};
  const auto from_file = protect_token("from-file", file_then_service);
  ASSERT_TRUE(from_file.has_value());
  KeyPlaces both{secret_service_place(), key_file_place(other.path() / "token-key")};
  EXPECT_EQ(unprotect_token(*from_file, both).value_or(""), "from-file");
}

// A locked keyring gives no secret and no error; its key is still there,
// and a new one stored in its place would strand every saved token.
TEST_F(Keyring, ALockedKeyringKeepsItsKeyAndNoNewOneIsMade) {
  auto places = default_key_places();
  ASSERT_TRUE(protect_token("before the lock", places).has_value());
  lock_keyring();
  EXPECT_EQ(secret_service_place()->lookup().outcome, KeyLookup::Outcome::Failed);
  auto locked = default_key_places();
  EXPECT_EQ(protect_token("while locked", locked).error(), kTokenKeyUnavailable);
  EXPECT_FALSE(fs::exists(key_file()));
  // Still one item under our attributes, the one made before the lock.
  const auto items = ts::run_process(
      {"/usr/bin/python3", "-c",
       "import gi; gi.require_version('Secret', '1'); from gi.repository import Secret\n"
       "schema = Secret.Schema.new('dev.quillet.TokenKey', Secret.SchemaFlags.NONE,"
       " {'purpose': Secret.SchemaAttributeType.STRING})\n"
       "print(len(Secret.password_search_sync(schema, {'purpose': 'saved-host tokens'},"
       " Secret.SearchFlags.ALL, None)))"});
  ASSERT_TRUE(items.has_value()) << items.error();
  EXPECT_EQ(items->out, "1\n");
}

// A keyring daemon that runs but holds no keyring yet, so that there is no
// default collection: storing there would ask the user to make a keyring.
// A monitor of the bus sees every call made to the service.
class KeyringWithoutDefault : public Keyring {
 protected:
  std::string daemon_command() const override {
    return "exec gnome-keyring-daemon --components=secrets --foreground";
  }

  void SetUp() override {
    Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string log = (home_.root() / "monitor.log").string();
    auto monitor = ts::ChildProcess::spawn(
        {"sh", "-c", "exec stdbuf -oL dbus-monitor --address \"$0\" \"$1\" > \"$2\"", bus_->address(),
         "type='method_call',interface='org.freedesktop.Secret.Service'", log});
    ASSERT_TRUE(monitor.has_value()) << monitor.error();
    monitor_.emplace(std::move(*monitor));
    // A monitor gives up its name once it monitors.
    ASSERT_TRUE(ts::eventually([&] { return monitored().find("member=NameLost") != std::string::npos; }))
        << monitored();
    ASSERT_TRUE(mark("ready")) << monitored();
  }

  // A call that the monitor shows once it has seen every call before it.
  bool mark(const std::string& text) {
    const auto sent = ts::run_process({"dbus-send", "--bus=" + bus_->address(), "--print-reply",
                                       "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service.ReadAlias", "string:" + text});
    if (!sent || sent->exit_code != 0) {
      ADD_FAILURE() << "dbus-send: " << (sent ? sent->out : sent.error());
      return false;
    }
    return ts::eventually([&] { return monitored().find("\"" + text + "\"") != std::string::npos; });
  }

  std::string monitored() const { return ts::read_file(home_.root() / "monitor.log").value_or(""); }

  std::optional<ts::ChildProcess> monitor_;
};

TEST_F(KeyringWithoutDefault, NoKeyringIsMadeTheKeyGoesToTheFile) {
  auto places = default_key_places();
  const auto sealed = protect_token("no keyring asked for", places);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(fs::exists(key_file()));
  ASSERT_TRUE(mark("after-protect"));
  EXPECT_EQ(monitored().find("CreateCollection"), std::string::npos) << monitored();
  auto again = default_key_places();
  EXPECT_EQ(unprotect_token(*sealed, again).value_or(""), "no keyring asked for");

  // The monitor would have seen it: a store into the default collection,
  // as made without asking first, makes one.
  const auto stored = ts::run_process(
      {"/usr/bin/python3", "-c",
       "import gi; gi.require_version('Secret', '1'); from gi.repository import Secret\n"
       "schema = Secret.Schema.new('dev.quillet.Probe', Secret.SchemaFlags.NONE,"
       " {'purpose': Secret.SchemaAttributeType.STRING})\n"
       "try: Secret.password_store_sync(schema, {'purpose': 'probe'}, Secret.COLLECTION_DEFAULT, 'probe', 'x', None)\n"
       "except Exception: pass"});
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_TRUE(ts::eventually([&] { return monitored().find("CreateCollection") != std::string::npos; }))
      << monitored();
}

// A Secret Service that errs (stuck, broken) on a bus of the test's own.
class BrokenSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = ts::SessionBus::start(home_.root(), /*activation=*/false);
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_.emplace(std::move(*bus));
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }

  void start_service() {
    auto service = ts::ChildProcess::spawn(
        {"/usr/bin/python3", std::string(QUILLET_JOIN_TEST_DIR) + "/failing_secret_service.py"});
    ASSERT_TRUE(service.has_value()) << service.error();
    service_.emplace(std::move(*service));
    ASSERT_EQ(service_->read_line(std::chrono::seconds(10)).value_or(""), "ready");
  }

  fs::path key_file() const { return home_.root() / "config" / "quillet" / "token-key"; }

  ts::ConfigHome home_;
  std::optional<ts::SessionBus> bus_;
  std::optional<ts::ScopedEnv> bus_env_;
  std::optional<ts::ChildProcess> service_;
};

TEST_F(BrokenSecretService, ABusWithoutOneUsesTheKeyFile) {
  EXPECT_EQ(secret_service_place()->lookup().outcome, KeyLookup::Outcome::NoPlace);
  auto places = default_key_places();
  const auto sealed = protect_token("tok", places);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(fs::exists(key_file()));
}

TEST_F(BrokenSecretService, NoNewKeyWhileItErrsAndTheFileKeyWhereItLives) {
  start_service();
  EXPECT_EQ(secret_service_place()->lookup().outcome, KeyLookup::Outcome::Failed);
  EXPECT_TRUE(service_->read_line(std::chrono::seconds(5)).has_value()) << "the service was never asked";
  auto places = default_key_places();
  EXPECT_EQ(protect_token("tok", places).error(), kTokenKeyUnavailable);
  EXPECT_FALSE(fs::exists(key_file()));

  // A key that an earlier run kept in the file is used all the same.
  auto earlier = file_only(key_file());
  const auto sealed = protect_token("from an earlier run", earlier);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  const auto key_text = ts::read_file(key_file());
  auto now = default_key_places();
  EXPECT_EQ(unprotect_token(*sealed, now).value_or(""), "from an earlier run");
  const auto resealed = protect_token("now", now);
  ASSERT_TRUE(resealed.has_value()) << resealed.error();
  EXPECT_EQ(unprotect_token(*resealed, earlier).value_or(""), "now");
  EXPECT_EQ(ts::read_file(key_file()), key_text);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop::join
