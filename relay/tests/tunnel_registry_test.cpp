// Slugs: who gets which public name, the keyed form, and the bound on tunnels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codes.hpp"
#include "relay/limits.hpp"
#include "relay/slug.hpp"
#include "relay/tunnel.hpp"
#include "relay/tunnel_registry.hpp"

namespace quillet::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::MatchesRegex;

// The tests drive a real registry with real tunnels whose sockets are never connected, and compare
// the granted slugs with exact strings or patterns. Each entry takes the path a host's would:
// reserve a place, then add a tunnel under a wished name, with or without a key's fingerprint.
// Registry tests share this fixture's small registry unless they need more room; the KeyedSlugs
// tests call the slug functions directly. No test runs the io_context, so only what the registry
// does during the call itself is seen.
class Registry : public ::testing::Test {
 protected:
  // The slug `registry` grants a new tunnel of a host whose key has
  // `fingerprint` (none: a host without a key).
  std::string enter(TunnelRegistry& registry, const std::optional<std::string>& desired,
                    const std::optional<std::string>& fingerprint, std::shared_ptr<Tunnel>* kept) {
    // The reservation is moved into add(), which builds the tunnel through the callback. With the
    // registry full, the test is marked failed and an empty slug comes back, so that an empty
    // optional is not dereferenced.
    auto reservation = registry.reserve();
    EXPECT_TRUE(reservation.has_value());
    if (!reservation) return {};
    auto added = registry.add(std::move(*reservation), desired, fingerprint, [&] { return new_tunnel(registry); });
    if (kept) *kept = added;
    return added->slug();
  }
  // The tunnel is given the registry it will be entered in, which in one test is not the
  // fixture's.
  std::shared_ptr<Tunnel> new_tunnel(TunnelRegistry& registry) {
    auto socket = std::make_unique<TunnelSocket>(PlainStream(asio::make_strand(io_)));
    return std::make_shared<Tunnel>(std::move(socket), limits_, registry, "https://relay.example.org");
  }
  std::string add(const std::optional<std::string>& desired, std::shared_ptr<Tunnel>* kept = nullptr) {
    return enter(registry_, desired, std::nullopt, kept);
  }

  // Declared first and so destroyed last, since the tunnels' sockets are on its strands.
  asio::io_context io_;
  Limits limits_;
  // Three places: tests that add more tunnels than that must remove some on the way or use a
  // registry of their own.
  TunnelRegistry registry_{3};
};

TEST_F(Registry, HeldSlugsGetTheFirstFreeSuffixAndFreedOnesComeBack) {
  std::shared_ptr<Tunnel> first;
  std::shared_ptr<Tunnel> second;
  EXPECT_EQ(add("study-desk-1a2b", &first), "study-desk-1a2b");
  EXPECT_EQ(add("study-desk-1a2b", &second), "study-desk-1a2b-2");
  EXPECT_EQ(first->public_url(), "https://relay.example.org/h/study-desk-1a2b");
  EXPECT_EQ(registry_.find("study-desk-1a2b"), first);

  // remove() takes the slug and the tunnel believed to hold it, and frees the slug only when the
  // two belong together.
  registry_.remove("study-desk-1a2b", first.get());
  EXPECT_EQ(registry_.find("study-desk-1a2b"), nullptr);
  EXPECT_EQ(add("study-desk-1a2b"), "study-desk-1a2b");
  // A tunnel that no longer holds a slug cannot free it.
  registry_.remove("study-desk-1a2b-2", first.get());
  EXPECT_EQ(registry_.find("study-desk-1a2b-2"), second);
}

TEST_F(Registry, AnythingButAValidSlugIsReplacedByADrawnOne) {
  // The last wish is too long but also in upper case, so it is replaced; a long name of valid
  // characters is shortened instead.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "", "Study-Desk", "caf\xc3\xa9", "a_b", "a.b", std::string(64, 'A')};
  for (const auto& desired : refused) {
    std::shared_ptr<Tunnel> tunnel;
    const std::string slug = add(desired, &tunnel);
    EXPECT_THAT(slug, MatchesRegex("host-[a-z0-9]{10}")) << desired.value_or("(none)");
    // Without this the fourth of the seven wishes would find the three places taken.
    registry_.remove(slug, tunnel.get());
  }
  EXPECT_EQ(add(std::string(63, 'a')), std::string(63, 'a'));
}

TEST_F(Registry, ALongHostNameGetsTheSameShortenedSlugEveryTime) {
  // 75 characters. The expected slug has 62: the first 53 of the name, a hyphen and 8 hex digits.
  const std::string long_name = "the-very-long-name-of-the-computer-in-the-back-office-upstairs-1a2b3c4d5e6f";
  std::shared_ptr<Tunnel> kept;
  const std::string slug = add(long_name, &kept);
  EXPECT_TRUE(is_valid_slug(slug));
  EXPECT_THAT(slug, MatchesRegex("the-very-long-name-of-the-computer-in-the-back-office-[0-9a-f]{8}"));
  // Freed first, or the second add would get a numeric suffix instead of the same slug.
  registry_.remove(slug, kept.get());
  EXPECT_EQ(add(long_name), slug);
  // The added letter lies in the part that is cut off, so only the hex digits can tell the two
  // names apart.
  EXPECT_NE(fitted_slug(long_name + "x"), slug);
}

TEST_F(Registry, ASuffixKeepsTheSlugWithinSixtyThreeCharacters) {
  // 63 characters, the longest a slug may be. Adding "-2" leaves room for 61, so the slug's own
  // "-b" gives way; likewise "-12" leaves 60 of 63.
  const std::string long_slug = std::string(61, 'a') + "-b";
  std::shared_ptr<Tunnel> kept;
  add(long_slug, &kept);
  const std::string suffixed = add(long_slug);
  EXPECT_EQ(suffixed, std::string(61, 'a') + "-2");
  EXPECT_TRUE(is_valid_slug(suffixed));
  EXPECT_EQ(slug_with_suffix(std::string(63, 'x'), 12), std::string(60, 'x') + "-12");
}

TEST_F(Registry, ReservationsCountAgainstTheBoundUntilDropped) {
  auto a = registry_.reserve();
  auto b = registry_.reserve();
  auto c = registry_.reserve();
  EXPECT_TRUE(a && b && c);
  EXPECT_FALSE(registry_.reserve().has_value());
  c.reset();
  auto d = registry_.reserve();
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(registry_.add(std::move(*d), "one", std::nullopt, [&] { return new_tunnel(registry_); }));
  // The reservations a and b and the added tunnel fill the three places, while size() counts the
  // tunnel alone.
  EXPECT_FALSE(registry_.reserve().has_value());
  EXPECT_EQ(registry_.size(), 1u);
}

// The keyed form: a label, "-" and 16 base32 characters of the key's
// SHA-256, whose first 10 bytes an independent tool (Python's hashlib and
// base64) gives for these raw keys.
TEST(KeyedSlugs, TheFingerprintIsEightyBitsOfTheKeysHashInBase32) {
  struct Case {
    std::string raw_hex;
    std::string fingerprint;
  };
  const Case cases[] = {
      {std::string(64, '0'), "mzuhvlpymk6xo3ep"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "mmg42klgyqzwneis"},
  };
  for (const auto& [raw_hex, fingerprint] : cases) {
    const auto raw = core::hex_decode(raw_hex);
    ASSERT_TRUE(raw.has_value());
    // The hash is taken over the 32 raw bytes, not their 64 hex digits; its 80 bits make 16
    // characters of 5 bits each.
    EXPECT_EQ(key_fingerprint(std::as_bytes(std::span(raw->data(), raw->size()))), fingerprint);
  }
}

TEST(KeyedSlugs, OnlyALabelHyphenAndSixteenBase32CharactersAreOfTheKeyedForm) {
  struct Case {
    std::string slug;
    std::optional<std::string> fingerprint;
  };
  const std::string fp = "abcdefghijklmnop";
  // The label may hold hyphens itself, so the last 16 characters and the hyphen before them
  // decide. A label of 46 gives 46 + 1 + 16 = 63 characters, the longest slug; one of 47 gives 64.
  const std::vector<Case> cases = {
      {"desk-" + fp, fp},
      {"a-" + fp, fp},
      {"the-desk-" + fp, fp},
      {"host-234567qrstuvwxyz", "234567qrstuvwxyz"},
      {std::string(46, 'a') + "-" + fp, fp},
      {fp, std::nullopt},                        // no label
      {"-" + fp, std::nullopt},                  // an empty label
      {"desk-" + fp.substr(1), std::nullopt},    // 15 characters
      {"desk-x" + fp, std::nullopt},             // 17
      {"desk-abcdefghijklmno1", std::nullopt},   // "1" is no base32 digit
      {"desk-abcdefghijklmno8", std::nullopt},
      {"desk-ABCDEFGHIJKLMNOP", std::nullopt},
      {"desk_" + fp, std::nullopt},
      {std::string(47, 'a') + "-" + fp, std::nullopt},  // 64 characters: no slug
      {"desk-" + fp + "-2", std::nullopt},
      {"host-a1b2c3d4e5", std::nullopt},  // a drawn slug
  };
  for (const auto& [slug, fingerprint] : cases) {
    EXPECT_EQ(fingerprint_of(slug), fingerprint) << slug;
  }
}

TEST(KeyedSlugs, TheLabelIsTheWishMadeToFitOrHost) {
  const std::string fp = "abcdefghijklmnop";
  struct Case {
    std::optional<std::string> desired;
    std::string slug;
  };
  // The label has 63 - 17 = 46 characters at most. A hyphen left at its end, by the wish or by the
  // cut, is dropped: 45 letters and "-c" are cut to 46 characters, then to the 45 letters.
  const std::vector<Case> cases = {
      {"study-desk-1a2b", "study-desk-1a2b-" + fp},
      {std::nullopt, "host-" + fp},
      {"", "host-" + fp},
      {"Study-Desk", "host-" + fp},
      {"a b", "host-" + fp},
      {"desk-", "desk-" + fp},
      {"-", "host-" + fp},
      {std::string(46, 'b'), std::string(46, 'b') + "-" + fp},
      {std::string(47, 'b'), std::string(46, 'b') + "-" + fp},
      {std::string(45, 'b') + "-c", std::string(45, 'b') + "-" + fp},
  };
  for (const auto& [desired, slug] : cases) {
    const std::string made = keyed_slug(desired, fp);
    EXPECT_EQ(made, slug) << desired.value_or("(none)");
    EXPECT_TRUE(is_valid_slug(made));
    EXPECT_EQ(fingerprint_of(made), fp);
  }
}

constexpr std::string_view kFingerprint = "abcdefghijklmnop";

// A keyed host has the slug of its fingerprint whoever else holds what;
// registering again (renamed or not) replaces its live tunnel, and every
// label finds it. Keyless hosts never get a slug of that form.
TEST_F(Registry, AKeyedHostIsFoundByItsFingerprintUnderAnyLabel) {
  // Four tunnels are live at once further down, one more than the fixture's registry takes.
  TunnelRegistry registry(10);
  const std::string fp(kFingerprint);
  std::shared_ptr<Tunnel> keyless;
  EXPECT_EQ(enter(registry, "desk", std::nullopt, &keyless), "desk");
  std::shared_ptr<Tunnel> first;
  EXPECT_EQ(enter(registry, "desk", fp, &first), "desk-" + fp);
  std::shared_ptr<Tunnel> renamed;
  EXPECT_EQ(enter(registry, "office", fp, &renamed), "office-" + fp);
  // Three entries but two tunnels: the renamed one took the place of the first.
  EXPECT_EQ(registry.size(), 2u);
  for (const std::string& slug : {"desk-" + fp, "office-" + fp, "anything-" + fp}) {
    EXPECT_EQ(registry.find(slug), renamed) << slug;
  }
  EXPECT_EQ(registry.find("desk"), keyless);
  // A bare fingerprint has no label, so it is looked up as an ordinary name, which nobody holds
  // yet.
  EXPECT_EQ(registry.find(fp), nullptr);
  // The replaced tunnel, closing, frees nothing of its successor.
  registry.remove("desk-" + fp, first.get());
  EXPECT_EQ(registry.find("desk-" + fp), renamed);

  std::shared_ptr<Tunnel> squatter;
  // The suffix takes the slug out of the keyed form, so a lookup of it cannot lead to the keyed
  // host.
  EXPECT_EQ(enter(registry, "office-" + fp, std::nullopt, &squatter), "office-" + fp + "-2");
  EXPECT_EQ(registry.find("office-" + fp + "-2"), squatter);
  EXPECT_EQ(enter(registry, fp, std::nullopt, nullptr), fp);
  EXPECT_EQ(registry.find("office-" + fp), renamed);

  // No host registered this label: the fingerprint and the tunnel decide what is removed. The
  // three keyless tunnels stay.
  registry.remove("anything-" + fp, renamed.get());
  EXPECT_EQ(registry.find("office-" + fp), nullptr);
  EXPECT_EQ(registry.size(), 3u);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::relay
