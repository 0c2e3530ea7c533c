/*
 * Checks the readers that turn marker, merge and prospect rows into what is served: a merge map,
 * merge classes, one folded record per party, and the owner's slug. The ledger class writes rows
 * as JSON text and hands back either the current rows or all of them, and that choice matters. The
 * map is built from current rulings, while the classes are built from the full history. The folded
 * records then combine the current markers with a merge map.
 */
#include "kl/d2/identity/identity_readers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/d2/tests/support/reader_fixtures.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::ReaderLedger;

class ReaderIdentityLedger : public ReaderLedger {
 public:
  ReaderIdentityLedger() : ReaderLedger({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "PROSPECT_V1"}) {}

  // The extra text is pasted in just before the closing brace, so it must start with a comma and
  // be valid JSON members. Nothing is escaped, so the slugs and labels must not contain quotes.
  void marker(std::string_view slug, std::string_view label, std::string_view kind, std::string_view extra = "") {
    std::string members = fmt::format(
        R"({{"slug":"{}","label":"{}","kind":"identity","entity_kind":"{}","status":"core","contains":[],)"
        R"("cited_ref":"","cited_quote":"","cited_span":[],"refs":[],"worker_provider":"w"{}}})",
        slug, label, kind, extra);
    put("identity-marker", 1, "d2:identity:" + std::string(slug), members);
  }
  // When voided is true the master argument is ignored and no master_slug member is written.
  void merge(std::string_view synonym, std::string_view master, bool voided = false) {
    std::string members =
        voided ? fmt::format(R"({{"synonym_slug":"{}","voided":true,"rationale":"r"}})", synonym)
               : fmt::format(R"({{"synonym_slug":"{}","master_slug":"{}","rationale":"r"}})", synonym, master);
    put("identity-merge", 1, "d2:identity-merge:" + std::string(synonym), members);
  }
  // Keyed by the full row key, with its prefix, not by the bare slug.
  RowTable marker_table() {
    RowTable table;
    for (const auto& row : current("identity-marker")) table.put(core::fsl::row_key(*row), row);
    return table;
  }
  SlugMap served_merges() { return served_identity_merges(current("identity-merge"), marker_table()); }
};

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(ServedIdentityMerges, ChainsResolveAndOnlyLiveRulingsWithAMasterCount) {
  {
    ReaderIdentityLedger ledger;
    for (auto slug : {"a", "b", "c"}) ledger.marker(slug, slug, "person");
    ledger.merge("a", "b");
    ledger.merge("b", "c");
    EXPECT_EQ(ledger.served_merges().entries(), (Entries{{"a", "c"}, {"b", "c"}}));
  }
  {
    ReaderIdentityLedger ledger;
    for (auto slug : {"a", "b"}) ledger.marker(slug, slug, "person");
    ledger.merge("a", "b");
    ledger.merge("b", "a");
    // The cycle is broken at the smaller slug: a becomes the master and has no entry of its own.
    EXPECT_EQ(ledger.served_merges().entries(), (Entries{{"b", "a"}}));
  }
  {
    ReaderIdentityLedger ledger;
    ledger.marker("b", "b", "person");
    ledger.merge("a", "b");
    ledger.merge("x", "ghost");
    ledger.merge("a", "", true);
    // Empty for two reasons: the void is the newest ruling for a, and ghost has no marker row.
    EXPECT_TRUE(ledger.served_merges().empty());
    // The classes ignore voiding and the newest-row rule: every ruling joins its slugs.
    ledger.merge("c", "b");
    // This takes all rulings, not the current ones, so the voided pair still counts. With c joined
    // to b, the class is a, b and c, and ghost belongs to the class of x even without a marker.
    MergeClasses classes = identity_merge_classes(ledger.all("identity-merge"));
    std::vector<std::string> abc = {"a", "b", "c"};
    EXPECT_EQ(**classes.find("a"), abc);
    EXPECT_EQ(**classes.find("b"), abc);
    EXPECT_EQ(**classes.find("c"), abc);
    EXPECT_EQ(**classes.find("x"), (std::vector<std::string>{"ghost", "x"}));
  }
}

TEST(FoldServedIdentities, OneRecordPerPartyWithTheMastersOwnLabelAndKind) {
  ReaderIdentityLedger ledger;
  // The alias list mixes forms on purpose: a bare string has no label member and is read as
  // "undefined", and a null label is read as "null".
  ledger.marker("pat-smith", "Pat S.", "other",
                R"(,"aliases":[{"label":"Pat"},{"label":"P. Smith"},"legacy",{"label":null}],"handles":["pat@x.test"])");
  ledger.marker("pat", "Pat Smith", "person", R"(,"aliases":[{"label":"Pat"}],"handles":["pat@x.test","pat@y.test"])");
  ledger.marker("legacy", "Old Label", "org");
  ledger.marker("orphan", "", "person", R"(,"aliases":[])");
  ledger.merge("pat-smith", "pat");
  SlugMap merges = ledger.served_merges();
  merges.put("orphan", "nobody");  // a master without a marker row of its own

  // Records come in slug order. "pat" keeps its own label and kind although the synonym's row was
  // written first, while aliases and handles are pooled with repeats dropped. "legacy" has no
  // alias list, so its label fills in. "nobody" has no row, so its slug serves as the label and
  // its kind is empty.
  EXPECT_EQ(fold_served_identities(ledger.current("identity-marker"), merges),
            (std::vector<ServedIdentity>{
                {"legacy", "Old Label", {"Old Label"}, "org", {}},
                {"nobody", "nobody", {}, "", {}},
                {"pat", "Pat Smith", {"Pat", "P. Smith", "undefined", "null"}, "person", {"pat@x.test", "pat@y.test"}},
            }));
}

TEST(IdentityReaders, OwnerHandlesAndSmallResolutions) {
  ReaderIdentityLedger ledger;
  ledger.put("prospect", 1, "d2:prospect:me", R"({"name":"Me","handles":["Me <ME@Example.test>","not an address"]})");
  HandleSet handles = prospect_handle_set(ledger.current("prospect"));
  EXPECT_EQ(handles.texts(), (std::vector<std::string>{"me@example.test"}));
  std::vector<std::string> addresses = {"nobody", "me@EXAMPLE.test"};
  EXPECT_TRUE(addresses_contain_canonical(addresses, handles));
  // The shortened span holds just "nobody", so the match above came from the second address, whose
  // capitals did not matter.
  EXPECT_FALSE(addresses_contain_canonical(std::span(addresses).first(1), handles));

  // Without a marker that holds the prospect's address the answer is an empty text, not a failure.
  // One matching marker is enough to change it.
  EXPECT_EQ(owner_identity_slug(ledger.runtime().log()), "");
  ledger.marker("me", "Me", "person", R"(,"handles":["me@example.test"])");
  EXPECT_EQ(owner_identity_slug(ledger.runtime().log()), "me");

  SlugMap first, second;
  EXPECT_EQ(resolve_identity_slug(first, second, "s"), "s");
  first.put("s", "t");
  second.put("t", "u");
  second.put("u", "v");
  // Each map is applied once, in order: s gives t in the first and t gives u in the second. The
  // entry from u to v is not followed, so chains must be flattened before they get here.
  EXPECT_EQ(resolve_identity_slug(first, second, "s"), "u");
  EXPECT_EQ(merge_identity_target(boost::json::object{{"synonym_slug", "ann"}}), "d2:identity-merge:ann");
  // A payload without a synonym still yields a target, with nothing after the prefix.
  EXPECT_EQ(merge_identity_target(boost::json::object{}), "d2:identity-merge:");
}

}  // namespace
}  // namespace ovik_kl::d2
