/*
 * Checks how the rulings in a log become two views: the map from synonym to final master, and the
 * groups of slugs that were ever joined. The map follows the newest ruling for each synonym and
 * needs the master to have a marker. The groups take in voided rulings and masters without markers
 * as well. A last test combines the map with prospect addresses to find which person identities
 * belong to the owner.
 */
#include "kl/d2/identity/identity_merges.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kl/d2/tests/support/identity_ledger.hpp"

namespace ovik_kl::d2 {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using testing::IdentityLedger;

TEST(IdentityMerges, MapTable) {
  struct Case {
    Pairs rulings;
    Pairs map;
  };
  // A chain is flattened, so a goes straight to c. In a cycle the smallest slug is the master and
  // has no entry: a and b yield b to a, and c and d yield d to c, with the outside a led to c too.
  // A ruling of a slug on itself adds nothing.
  const std::vector<Case> cases = {
      {{{"a", "b"}, {"b", "c"}}, {{"a", "c"}, {"b", "c"}}},
      {{{"a", "b"}, {"b", "a"}}, {{"b", "a"}}},
      {{{"a", "c"}, {"c", "d"}, {"d", "c"}}, {{"a", "c"}, {"d", "c"}}},
      {{{"a", "a"}, {"", "b"}}, {}},
      // Keys in UTF-16 order: "B" before "a", U+10000 before U+E000.
      {{{"\uE000", "m"}, {"\U00010000", "m"}, {"a", "m"}, {"B", "m"}},
       {{"B", "m"}, {"a", "m"}, {"\U00010000", "m"}, {"\uE000", "m"}}},
  };
  for (const auto& c : cases) {
    IdentityLedger ledger;
    for (const auto& [synonym, master] : c.rulings) {
      // Every master gets a marker first, because a ruling whose master has none would be left out
      // of the map.
      ledger.marker(master);
      ledger.merge(synonym, master);
    }
    EXPECT_EQ(load_identity_merges(ledger.log()).entries(), c.map);
  }
}

TEST(IdentityMerges, VoidedRulingAndMissingMasterAreHonouredOnTheNextCall) {
  IdentityLedger ledger;
  ledger.marker("b");
  ledger.merge("a", "b");
  ledger.void_merge("a");
  // Each load reflects the log as it stands, so the void takes effect at once and a later ruling
  // for the same synonym revives the merge.
  EXPECT_TRUE(load_identity_merges(ledger.log()).empty());
  ledger.merge("a", "b");
  EXPECT_EQ(load_identity_merges(ledger.log()).entries(), (Pairs{{"a", "b"}}));

  ledger.merge("x", "y");  // y has no identity row yet
  EXPECT_EQ(load_identity_merges(ledger.log()).entries(), (Pairs{{"a", "b"}}));
  ledger.marker("y");
  EXPECT_EQ(load_identity_merges(ledger.log()).entries(), (Pairs{{"a", "b"}, {"x", "y"}}));
}

using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The groups with their member lists spelled out.
Groups plain(const MergeGroups& groups) {
  Groups out;
  // The members are held behind a pointer; copying them out makes the comparison one of contents
  // and not of addresses.
  for (const auto& [slug, members] : groups.entries()) out.emplace_back(slug, *members);
  return out;
}

TEST(IdentityMerges, RootsCountEveryRulingEvenVoidedOnes) {
  IdentityLedger ledger;
  ledger.marker("b");
  ledger.merge("a", "b");
  ledger.void_merge("a");
  ledger.merge("c", "b");
  ledger.merge("d", "d");
  const std::vector<std::string> group = {"a", "b", "c"};
  // The void for a does not take it out of the group, and the self-ruling for d forms none.
  EXPECT_EQ(plain(identity_merge_roots(ledger.log())), (Groups{{"a", group}, {"b", group}, {"c", group}}));
}

TEST(IdentityMerges, GroupsStandWhereTheirFirstMemberWasSeen) {
  IdentityLedger ledger;
  ledger.merge("z", "y");
  ledger.merge("b", "a");
  ledger.merge("y", "b");  // joins both groups under a's root
  ledger.merge("q", "p");
  // The z group was seen first, so it stands before p and q even after it was joined with the
  // group of a and b. Within a group the members are sorted.
  const std::vector<std::string> big = {"a", "b", "y", "z"};
  const std::vector<std::string> small = {"p", "q"};
  EXPECT_EQ(plain(identity_merge_roots(ledger.log())),
            (Groups{{"a", big}, {"b", big}, {"y", big}, {"z", big}, {"p", small}, {"q", small}}));
}

TEST(IdentityMerges, OwnerIdentitiesAreMergedPersonMasters) {
  IdentityLedger ledger;
  EXPECT_TRUE(identity_marker_records(ledger.log()).empty());
  ledger.prospect("d2:prospect:mailbox", {"Owner+work@Example.com", "not an address"});
  ledger.marker("owner-a", "person", {"owner@example.com"});
  ledger.marker("owner-b", "person", {"<owner@example.com>"});
  ledger.marker("owner", "person");
  ledger.merge("owner-a", "owner");
  ledger.merge("owner-b", "owner");
  ledger.marker("acme", "org", {"owner@example.com"});
  ledger.marker("stranger", "person", {"someone@example.com"});
  ledger.marker("alias", "person", {"owner@example.com"});
  EXPECT_EQ(prospects_by_handle(ledger.log()).texts(), (std::vector<std::string>{"owner@example.com"}));
  // "owner" has no handle of its own and qualifies through the two markers merged into it. "alias"
  // is unmerged and so its own master. The org is left out although it holds the address.
  EXPECT_EQ(identity_marker_records(ledger.log()), (std::vector<std::string>{"alias", "owner"}));
}

}  // namespace
}  // namespace ovik_kl::d2
