/*
 * Checks which ruling stands for a contact once its synonyms are merged into it. The first test
 * writes markers, merges and rulings to a ledger and folds them through its index and its merges.
 * The second hands rows straight to the fold with an empty merge map, so that only the reading of
 * the fields is at stake.
 */
#include "kl/d2/identity/network_rulings.hpp"

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::ContactLedger;

NetworkRulings rulings_of(ContactLedger& ledger) {
  return network_rulings(core::fsl::current_rows_of_schema(ledger.log().index(), "network-membership"),
                         load_identity_merges(ledger.log()));
}

TEST(NetworkRulings, OneStandingRulingPerMergedContact) {
  ContactLedger ledger;
  for (std::string_view slug : {"p", "q", "r", "r1", "r2", "s", "s1", "v", "v1", "a-solo"}) {
    ledger.marker(slug, slug, "person", {});
  }
  for (auto [synonym, master] : {std::pair{"q", "p"}, {"r1", "r"}, {"r2", "r"}, {"s1", "s"}, {"v1", "v"}}) {
    ledger.merge(synonym, master);
  }
  const std::string early = "2025-03-01T00:00:00.000Z";
  const std::string late = "2025-03-02T00:00:00.000Z";
  ledger.set_created_at(early);
  ledger.ruling("p", true);
  // Both rulings on synonyms of "r" carry the same time and "r" has none of its own. "r1" stands
  // although "r2" was written first, so a tie does not go to the earlier row.
  ledger.ruling("r2", false);
  ledger.ruling("r1", true);
  ledger.ruling("s", false);  // the contact's own slug wins a tie, whatever the row order
  ledger.ruling("s1", true);
  ledger.ruling("v", true);
  ledger.set_created_at(late);
  ledger.ruling("q", false);  // a later ruling on a synonym replaces the master's own
  ledger.ruling("v1", true, true);  // the newest ruling is voided: the contact has none
  ledger.ruling("a-solo", true);    // written last, listed first: order is by slug

  // The key is the master's slug, the ruling inside keeps the slug it was written under: "p" holds
  // the one from "q". "v" is absent, because the voided row on "v1" is newer than the ruling on
  // "v" and does not let the older one return.
  std::vector<std::pair<std::string, NetworkRuling>> expected = {
      {"a-solo", {"a-solo", "owner says so", late, true}},
      {"p", {"q", "owner says so", late, false}},
      {"r", {"r1", "owner says so", early, true}},
      {"s", {"s", "owner says so", early, false}},
  };
  EXPECT_EQ(rulings_of(ledger).entries(), expected);
}

TEST(NetworkRulings, ReadsOnlyTheExactJsonValues) {
  using ovik_kl::testing::shared_row;
  // The text "true" and the number 1 do not count as membership, a 1 does not void, and a numeric
  // rationale reads as empty. The last three rows give no entry, for want of a non-empty text
  // slug.
  std::vector<core::fsl::SharedRow> rows = {
      shared_row(R"({"slug":"a","member":"true","voided":1,"rationale":7})"),
      shared_row(R"({"slug":"b","member":1})"),
      shared_row(R"({"slug":5,"member":true})"),
      shared_row(R"({"slug":"","member":true})"),
      shared_row(R"({"member":true})"),
  };
  std::vector<std::pair<std::string, NetworkRuling>> expected = {{"a", {"a", "", "", false}}, {"b", {"b", "", "", false}}};
  EXPECT_EQ(network_rulings(rows, VocabFold{}).entries(), expected);
  EXPECT_TRUE(network_rulings({}, VocabFold{}).empty());
}

}  // namespace
}  // namespace ovik_kl::d2
