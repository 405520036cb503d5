// Slugs bound to their hosts' keys: a host that proves its key has the slug
// that carries the key's fingerprint, so no number of parties, keys,
// restarts or crashes gives it to anyone else, and nothing is kept that
// they could fill. Hosts without a key (none, or a bare host_key) get
// slugs of another form. Real relay processes over 127.0.0.1; every
// 127.0.0.N address stands for a party of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/tests/keyed_host.hpp"
#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// The owner's key, and its fingerprint as an independent tool (Node's
// crypto) computes it: the first 10 bytes of the SHA-256 of the raw public
// key, in lower-case base32.
const SigningKey& owner_key() {
  static const SigningKey key(0x11);
  return key;
}
constexpr std::string_view kOwnerFingerprint = "cc5gqlek2e2rhfy6";
const std::string kOwnerSource = "127.0.0.2";
const std::string kPublicBase = "https://relay.example.org";

class SlugBinding : public RelayTest {
 protected:
  std::unique_ptr<TunnelClient> connect(const std::string& source) {
    auto client = TunnelClient::connect(relay_->port(), "/__tunnel", std::nullopt, source);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
    return client ? std::move(*client) : nullptr;
  }
  // A host from `source` asking for `desired`, proving `key` when given;
  // what REGISTERED granted, its tunnel in `client`.
  std::optional<Registration> visit(std::unique_ptr<TunnelClient>& client, const std::string& source,
                                    const std::optional<std::string>& desired, const SigningKey* key) {
    client = connect(source);
    if (!client) return std::nullopt;
    return key ? register_keyed(*client, desired, *key) : register_host(*client, desired);
  }
  std::string slug_of(std::unique_ptr<TunnelClient>& client, const std::string& source,
                      const std::optional<std::string>& desired, const SigningKey* key) {
    const auto registered = visit(client, source, desired, key);
    EXPECT_TRUE(registered.has_value()) << "refused: " << source << " asking for " << desired.value_or("(none)");
    return registered ? registered->slug : std::string();
  }
  // The status of /h/{slug}/probe: 200 from the host that answers it, 404
  // when no host is there, 0 when a host is there that does not answer.
  int probe(const std::string& slug) {
    auto answer = curl({"--max-time", "5", relay_->url("/h/" + slug + "/probe")});
    return answer ? answer->status : -1;
  }
  // Drops `client`, the tunnel of `slug`, without a goodbye and waits
  // until the relay has seen it go.
  void drop(std::unique_ptr<TunnelClient>& client, const std::string& slug) {
    const std::string closed = "tunnel closed slug=" + slug + "\n";
    const std::size_t before = times_logged(closed);
    client->drop();
    client.reset();
    ASSERT_TRUE(eventually([&] { return times_logged(closed) > before; })) << relay_->log();
  }

  // Strangers ask for the owner's `slug` and for its `wish`, with keys of
  // their own and with none, from thirty parties and from the owner's own
  // address (a NAT, an office: more fresh keys than one address may have
  // made leases for in a day). Each is served, none with `slug`; their
  // tunnels stay open in `held`, so that the next ones find theirs taken.
  void strangers_ask(const std::string& slug, const std::string& wish,
                     std::vector<std::unique_ptr<TunnelClient>>& held) {
    const auto ask = [&](const std::string& source, const std::string& desired, bool keyed) {
      const SigningKey key = SigningKey::numbered(next_key_++);
      held.emplace_back();
      const std::string granted = slug_of(held.back(), source, desired, keyed ? &key : nullptr);
      EXPECT_NE(granted, slug) << source << (keyed ? " with a key" : " without a key") << " asked for " << desired;
      EXPECT_NE(granted, "");
    };
    for (int party = 1; party <= 30; ++party) {
      const std::string source = fmt::format("127.0.3.{}", party);
      for (const bool keyed : {true, false}) {
        ask(source, slug, keyed);
        ask(source, wish, keyed);
      }
    }
    for (int again = 0; again < 22; ++again) ask(kOwnerSource, slug, true);
  }

  std::uint64_t next_key_ = 1;
};

// The slug carries the key's fingerprint behind a label made of what the
// host asked for. The same key registering again replaces its tunnel
// (a connection that broke unseen), and every URL it had, under any
// label, reaches it: a renamed host's devices keep the old one.
TEST_F(SlugBinding, AKeyedHostsSlugCarriesItsFingerprintAndEveryLabelReachesIt) {
  start_relay({"--public-base", kPublicBase});
  const std::string fp(kOwnerFingerprint);
  struct Case {
    std::optional<std::string> desired;
    std::string slug;
  };
  // The label's rules in full are KeyedSlugs' (tunnel_registry_test.cpp).
  const std::vector<Case> cases = {
      {"study-desk", "study-desk-" + fp},
      {std::nullopt, "host-" + fp},
      {"Study Desk", "host-" + fp},
      {std::string(70, 'a'), std::string(46, 'a') + "-" + fp},
      {"renamed-desk", "renamed-desk-" + fp},
  };
  std::unique_ptr<TunnelClient> previous;
  std::unique_ptr<TunnelClient> owner;
  for (const auto& [desired, slug] : cases) {
    SCOPED_TRACE(desired.value_or("(none)"));
    previous = std::move(owner);
    const auto registered = visit(owner, kOwnerSource, desired, &owner_key());
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->slug, slug);
    EXPECT_EQ(registered->public_url, kPublicBase + "/h/" + slug);
    if (previous) {
      EXPECT_TRUE(previous->ends_within(5s)) << "the tunnel it replaced stays open";
    }
  }
  ProbeHost answering(*owner);
  for (const auto& [desired, slug] : cases) EXPECT_EQ(probe(slug), 200) << slug;
  EXPECT_EQ(probe("any-other-label-" + fp), 200);
  EXPECT_EQ(probe("any-other-label-" + fp.substr(0, 15) + "a"), 404);
}

// Strangers from many parties ask for a host's slug while its tunnel is
// up (however long that is), once it dropped, after the relay restarted,
// and after the relay crashed right behind a new host's REGISTERED. The
// owners keep their slugs and get them back each time; no stranger is
// ever handed one, and every stranger is served.
TEST_F(SlugBinding, ManyPartiesNeverTakeAKeyedHostsSlugThroughDropsRestartsOrCrashes) {
  start_relay({"--public-base", kPublicBase});
  std::unique_ptr<TunnelClient> owner;
  const std::string slug = slug_of(owner, kOwnerSource, "study-desk", &owner_key());
  ASSERT_FALSE(slug.empty());
  std::vector<std::unique_ptr<TunnelClient>> held;
  {
    ProbeHost answering(*owner);
    strangers_ask(slug, "study-desk", held);
    EXPECT_EQ(probe(slug), 200) << "a stranger took the live tunnel's slug";
  }
  held.clear();

  drop(owner, slug);
  strangers_ask(slug, "study-desk", held);
  EXPECT_EQ(probe(slug), 404) << "a stranger answers at the owner's URL";
  EXPECT_EQ(slug_of(owner, kOwnerSource, "study-desk", &owner_key()), slug);
  held.clear();
  owner.reset();

  auto stopped = relay_->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, 0);
  start_relay({"--public-base", kPublicBase});
  strangers_ask(slug, "study-desk", held);
  EXPECT_EQ(probe(slug), 404);
  EXPECT_EQ(slug_of(owner, kOwnerSource, "study-desk", &owner_key()), slug);
  held.clear();

  // A new host registers, and the relay dies right after REGISTERED went
  // out, before it could have written anything anywhere.
  const SigningKey newcomer_key(0x22);
  std::unique_ptr<TunnelClient> newcomer;
  const std::string new_slug = slug_of(newcomer, "127.0.0.6", "new-desk", &newcomer_key);
  ASSERT_FALSE(new_slug.empty());
  auto killed = relay_->kill();
  ASSERT_TRUE(killed.has_value()) << killed.error();
  newcomer.reset();
  owner.reset();
  start_relay({"--public-base", kPublicBase});
  strangers_ask(new_slug, "new-desk", held);
  strangers_ask(slug, "study-desk", held);
  EXPECT_EQ(probe(new_slug), 404);
  EXPECT_EQ(probe(slug), 404);
  const auto back = visit(newcomer, "127.0.0.6", "new-desk", &newcomer_key);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->slug, new_slug);
  EXPECT_EQ(back->public_url, kPublicBase + "/h/" + new_slug);
  EXPECT_EQ(slug_of(owner, kOwnerSource, "study-desk", &owner_key()), slug);
  ProbeHost owner_answers(*owner);
  ProbeHost newcomer_answers(*newcomer);
  EXPECT_EQ(probe(slug), 200);
  EXPECT_EQ(probe(new_slug), 200);
  EXPECT_EQ(owner_answers.heads(), 1);
  EXPECT_EQ(newcomer_answers.heads(), 1);
}

// Nothing counts keyed registrations: thousands of keys from two hundred
// parties, and fifty from one address, leave the next new key from that
// very address served with its own slug.
TEST_F(SlugBinding, ThousandsOfKeyedRegistrationsLeaveANewKeyedHostServed) {
  start_relay();
  const std::string crowded = "127.0.0.5";
  const auto come_and_go = [&](const std::string& source, std::uint64_t number) {
    std::unique_ptr<TunnelClient> host;
    const SigningKey key = SigningKey::numbered(number);
    const auto registered = visit(host, source, fmt::format("desk-{}", number), &key);
    ASSERT_TRUE(registered.has_value()) << "key " << number << " from " << source << " refused";
    host->drop();
  };
  std::uint64_t number = 0;
  for (int party = 0; party < 200; ++party) {
    const std::string source = fmt::format("127.0.{}.{}", 10 + party / 100, 1 + party % 100);
    for (int n = 0; n < 10; ++n) ASSERT_NO_FATAL_FAILURE(come_and_go(source, ++number));
  }
  for (int n = 0; n < 50; ++n) ASSERT_NO_FATAL_FAILURE(come_and_go(crowded, ++number));

  std::unique_ptr<TunnelClient> newcomer;
  const auto registered = visit(newcomer, crowded, "new-desk", &owner_key());
  ASSERT_TRUE(registered.has_value()) << newcomer->close_frame().value_or(TunnelClient::CloseFrame{}).reason;
  EXPECT_EQ(registered->slug, "new-desk-" + std::string(kOwnerFingerprint));
  ProbeHost answering(*newcomer);
  EXPECT_EQ(probe(registered->slug), 200);
}

// Without a proof nothing is bound: a host with no key, or with only a
// bare host_key (which anyone who saw it once could send), gets the slug
// it asks for while it is free, else the first free suffix, and never a
// slug of the keyed form, which a keyed host then has alongside it.
TEST_F(SlugBinding, ABareKeyOrNoKeyBindsNothing) {
  start_relay();
  const std::string bare_key(64, 'a');
  std::unique_ptr<TunnelClient> keyless;
  EXPECT_EQ(slug_of(keyless, "127.0.0.2", "study-desk", nullptr), "study-desk");
  const auto bare = [&](std::unique_ptr<TunnelClient>& client) {
    client = connect("127.0.0.3");
    const auto registered = register_host(*client, "study-desk", "Study Desk", bare_key);
    return registered ? registered->slug : std::string();
  };
  std::unique_ptr<TunnelClient> first_bare;
  std::unique_ptr<TunnelClient> second_bare;
  EXPECT_EQ(bare(first_bare), "study-desk-2");
  // The same bare key again takes nothing from the first.
  EXPECT_EQ(bare(second_bare), "study-desk-3");
  {
    ProbeHost answering(*first_bare);
    EXPECT_EQ(probe("study-desk-2"), 200);
  }

  const std::string keyed = "desk-" + std::string(kOwnerFingerprint);
  std::unique_ptr<TunnelClient> squatter;
  EXPECT_EQ(slug_of(squatter, "127.0.0.4", keyed, nullptr), keyed + "-2");
  std::unique_ptr<TunnelClient> owner;
  EXPECT_EQ(slug_of(owner, kOwnerSource, "desk", &owner_key()), keyed);
  ProbeHost squatter_answers(*squatter);
  ProbeHost owner_answers(*owner);
  EXPECT_EQ(probe(keyed + "-2"), 200);
  EXPECT_EQ(probe(keyed), 200);
  EXPECT_EQ(squatter_answers.heads(), 1);
  EXPECT_EQ(owner_answers.heads(), 1);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
