// The parts of LAN discovery that need no network: the host label, the scope
// read from TXT strings and the assembly of browse results. Advertising and
// browsing themselves are tested inside network namespaces (mdns_netns_test).
#include "core/mdns.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

// A host name as the system may give it, and the label that must be made from it.
struct LabelCase {
  std::string_view host_name;
  std::string_view label;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << '"' << c.host_name << '"'; }

class HostLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(HostLabelTest, MapsTheHostName) { EXPECT_EQ(mdns_host_label(GetParam().host_name), GetParam().label); }

// In "Office PC (2)" the blanks and brackets each become "-", giving "Office-PC--2-", and the "-"
// at the end is then cut off. In the "Caf" row an accented letter, a blank, a symbol and another
// blank give four dashes, although they take eight bytes. A name of which nothing is left gives
// "quillet". Some literals are split because a hex escape would otherwise swallow a following "e"
// or "b" as one more digit.
INSTANTIATE_TEST_SUITE_P(Names, HostLabelTest,
                         ::testing::Values(LabelCase{"Office PC (2)", "Office-PC--2"},  // inner runs stay
                                           LabelCase{"MyLaptop42", "MyLaptop42"},       // case is kept
                                           LabelCase{"Studio.2", "Studio-2"}, LabelCase{"--a--b--", "a--b"},
                                           // One "-" per character, not per byte of its encoding.
                                           LabelCase{"Stra\xc3\x9f"
                                                     "e 1",
                                                     "Stra-e-1"},
                                           LabelCase{"Caf\xc3\xa9 \xf0\x9f\x8e\xb5 Bar", "Caf----Bar"},
                                           LabelCase{"  !!! ???  ", "quillet"}, LabelCase{"", "quillet"},
                                           LabelCase{"\xce\xa9\xd0\xbc\xd0\xb5\xd0\xb3\xd0\xb0",
                                                     "quillet"},  // "Ωмега"
                                           // An invalid byte counts as one character.
                                           LabelCase{"a\xff"
                                                     "b",
                                                     "a-b"}));

// The strings of one TXT record in the order they are read, and the scope that must come out. The
// order matters where a key occurs twice.
struct ScopeCase {
  std::vector<std::string> txt;
  std::string_view scope;
};

void PrintTo(const ScopeCase& c, std::ostream* os) {
  for (const auto& s : c.txt) *os << '"' << s << "\" ";
}

class ScopeFromTxtTest : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeFromTxtTest, ReadsTheFirstScopeKey) {
  EXPECT_EQ(mdns_scope_from_txt(GetParam().txt), GetParam().scope);
}

// The key is matched without regard to case but the value is kept as written, so "SCOPE=remote"
// gives "remote" and "scope=Remote" gives "Remote". The value starts after the first "=", hence
// "a=b" from "scope=a=b". A missing key, a key without "=" and an empty value all give "local".
// The byte FF is not valid UTF-8 and turns into the replacement character, EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Properties, ScopeFromTxtTest,
    ::testing::Values(ScopeCase{{}, "local"}, ScopeCase{{""}, "local"}, ScopeCase{{"scope=remote"}, "remote"},
                      ScopeCase{{"scope=local"}, "local"}, ScopeCase{{"other=1", "scope=remote"}, "remote"},
                      ScopeCase{{"scope"}, "local"}, ScopeCase{{"scope="}, "local"},
                      ScopeCase{{"SCOPE=remote"}, "remote"}, ScopeCase{{"scope=Remote"}, "Remote"},
                      ScopeCase{{"scopes=remote", "scop=remote"}, "local"}, ScopeCase{{"scope=a=b"}, "a=b"},
                      // Only the first occurrence of a key counts, even without a value.
                      ScopeCase{{"scope=remote", "scope=local"}, "remote"},
                      ScopeCase{{"scope", "scope=remote"}, "local"},
                      // A string without a key is no occurrence.
                      ScopeCase{{"=local", "scope=remote"}, "remote"},
                      ScopeCase{{"scope=re\xffmote"}, "re\xef\xbf\xbdmote"}));

// Leaving out the TXT strings gives a record without a scope, which is why such rows below expect
// "local".
MdnsResolution resolution(std::string instance, std::vector<std::string> addresses, std::uint16_t port,
                          std::vector<std::string> txt = {}) {
  return MdnsResolution{std::move(instance), std::move(addresses), port, std::move(txt)};
}

// The resolutions are fed in the order listed, and that order decides which one a name keeps.
struct AssemblyCase {
  std::string_view what;
  std::vector<MdnsResolution> received;
  std::vector<BrowsedService> expected;  // in name order
};

void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.what; }

class BrowseResultsTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(BrowseResultsTest, KeepsTheFirstUsableResolutionPerName) {
  MdnsBrowseResults results;
  // The result of add() is ignored here; AddTellsWhetherAnEntryWasMade checks it.
  for (const auto& r : GetParam().received) results.add(r);
  auto entries = results.entries();
  // Brings the entries into the name order of the expected lists, so the order that entries()
  // gives is not tested.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(entries, GetParam().expected) << GetParam().what;
  // Asks by the shortened, valid UTF-8 name of the entry, not by the instance name that was
  // received.
  for (const auto& entry : GetParam().expected) EXPECT_TRUE(results.contains(entry.name)) << entry.name;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, BrowseResultsTest,
    ::testing::Values(
        AssemblyCase{"nothing received", {}, {}},
        AssemblyCase{"one host",
                     {resolution("Office PC (2)", {"10.200.0.1"}, 7391, {"scope=remote"})},
                     {{"Office PC (2)", "10.200.0.1", 7391, "remote"}}},
        AssemblyCase{"the first resolution wins over later address, port and scope",
                     {resolution("Studio", {"10.200.0.1"}, 7391, {"scope=local"}),
                      resolution("Studio", {"10.200.0.9"}, 8000, {"scope=remote"})},
                     {{"Studio", "10.200.0.1", 7391, "local"}}},
        AssemblyCase{"an IPv6-only resolution adds nothing and blocks nothing",
                     {resolution("Six", {"fd00::5", "fe80::1"}, 1), resolution("Studio", {"fd00::7"}, 2),
                      resolution("Studio", {"10.200.0.2"}, 3)},
                     {{"Studio", "10.200.0.2", 3, "local"}}},
        AssemblyCase{"the first IPv4 address of the set is taken",
                     {resolution("Mixed", {"fe80::1", "10.0.0.2", "10.0.0.3"}, 9, {"scope=remote"})},
                     {{"Mixed", "10.0.0.2", 9, "remote"}}},
        AssemblyCase{"no resolution without any address", {resolution("Bare", {}, 9)}, {}},
        AssemblyCase{"the name ends at the first dot, and so do its rivals",
                     {resolution("Studio.2", {"10.0.0.2"}, 1), resolution("Studio.3", {"10.0.0.3"}, 2),
                      resolution("Studio", {"10.0.0.4"}, 3)},
                     {{"Studio", "10.0.0.2", 1, "local"}}},
        AssemblyCase{
            "two hosts",
            {resolution("Office PC", {"10.200.0.1"}, 7391), resolution("Office PC #2", {"10.200.0.2"}, 7392)},
            {{"Office PC", "10.200.0.1", 7391, "local"}, {"Office PC #2", "10.200.0.2", 7392, "local"}}},
        AssemblyCase{"an instance name that is not valid UTF-8 is made valid",
                     {resolution("Caf\xe9", {"10.0.0.5"}, 5)},
                     {{"Caf\xef\xbf\xbd", "10.0.0.5", 5, "local"}}}));

TEST(BrowseResultsTest, AddTellsWhetherAnEntryWasMade) {
  MdnsBrowseResults results;
  // A resolution without an IPv4 address makes no entry and does not reserve its name either.
  EXPECT_FALSE(results.add(resolution("Six", {"fd00::5"}, 1)));
  EXPECT_FALSE(results.contains("Six"));
  EXPECT_TRUE(results.add(resolution("Studio.2", {"10.0.0.2"}, 1)));
  // "Studio.2" was stored under "Studio", so this is a second resolution for the same name and
  // changes nothing.
  EXPECT_FALSE(results.add(resolution("Studio", {"10.0.0.3"}, 1)));
  EXPECT_TRUE(results.contains("Studio"));
  // The lookup does not shorten the name it is given; callers have to ask with the part before the
  // first dot.
  EXPECT_FALSE(results.contains("Studio.2"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
