/*
 * Feeds stored rows, written here as JSON, to the readers that serve identity markers and merge
 * suggestions or find a marker by address, and compares what comes out. Some rows hold bare
 * strings where others have objects, null or missing fields, or numbers among texts. The aliases
 * that serve_identity_markers gives show the same "undefined" texts that the first test expects of
 * alias_label_texts.
 */
#include "kl/d2/identity/marker_readers.hpp"

#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/reader_fixtures.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::shared_row;
using testing::object_of;

TEST(AliasReaders, ThreeReadingsOfOneAliasArrayStayDistinct) {
  boost::json::array aliases =
      object_of(R"({"a":[{"label":"A"},"B",{"cited_ref":"x"},{"text":"T","label":"L"},{"label":null},7]})")
          .at("a")
          .as_array();
  // Each reading keeps one entry per item, so positions line up. This one turns a missing label
  // into the text "undefined" and a null one into "null"; the bare string "B" has no label and
  // becomes "undefined" too.
  EXPECT_EQ(alias_label_texts(aliases),
            (std::vector<std::string>{"A", "undefined", "undefined", "L", "null", "undefined"}));
  // A bare string counts as itself here, and text wins over label, giving "T"; alias_labels takes
  // only string labels and leaves the rest empty.
  EXPECT_EQ(alias_item_texts(aliases), (std::vector<std::string>{"A", "B", "", "T", "", ""}));
  EXPECT_EQ(alias_labels(aliases), (std::vector<std::string>{"A", "", "", "L", "", ""}));
  EXPECT_EQ(read_marker_aliases(object_of(R"({"a":[{"label":"A","cited_ref":"m","refs":["r",1]},"B"]})").at("a").as_array()),
            (std::vector<MarkerAlias>{{"A", "m", "", {"r", "1"}}, {"", "", "", {}}}));
}

TEST(ServeIdentityMarkers, EachRowKeepsItsOwnSlugWithMergeStateUserFlagAndContact) {
  testing::ReaderLedger ledger({"IDENTITY_MARKER_V1"});
  ledger.put("identity-marker", 1, "d2:identity:pat-s",
             R"({"slug":"pat-s","label":"Pat S","kind":"identity","entity_kind":"person","status":"synonym",
                 "contains":["c"],"cited_ref":"d2:artifact:1","cited_quote":"q","cited_span":[1,4],"refs":["r"],
                 "worker_provider":"w","handles":["Pat <PAT@Acme.test>"],
                 "aliases":[{"label":"Pat"},"legacy",{"cited_ref":"x"}]})");
  ledger.put("identity-marker", 1, "d2:identity:pat",
             R"({"slug":"pat","label":"Pat","kind":"identity","entity_kind":"person","status":"core","contains":[],
                 "cited_ref":"","cited_quote":"","cited_span":[],"refs":[],"worker_provider":"w"})");
  SlugMap merges;
  merges.put("pat-s", "pat");
  // A slug merged into itself does not count as merged away: pat is served with an empty
  // adopted_by.
  merges.put("pat", "pat");
  MarkerContacts contacts;
  contacts["pat"] = MarkerContact{true, true, SurfaceCorrespondence{3, 2, 1, 4, "f", "l", true, false}};
  HandleSet owner;
  owner.insert("pat@acme.test");

  auto served = serve_identity_markers(ledger.current("identity-marker"), merges, contacts, owner);
  ASSERT_EQ(served.size(), 2u);
  const SurfaceIdentityMarker& merged = served[0];
  EXPECT_EQ(merged.id, "d2:identity:pat-s");
  EXPECT_EQ(merged.slug, "pat-s");
  EXPECT_EQ(merged.adopted_by, "pat");
  EXPECT_EQ(merged.aliases, (std::vector<std::string>{"Pat", "undefined", "undefined"}));
  EXPECT_EQ(merged.handles, (std::vector<std::string>{"Pat <PAT@Acme.test>"}));
  EXPECT_EQ(js::js_stringify(merged.cited_span), "[1,4]");
  EXPECT_EQ(js::js_stringify(merged.contains), R"(["c"])");
  EXPECT_TRUE(merged.user);
  EXPECT_FALSE(merged.automated || merged.list);
  // The contact is filed under pat and is not passed on to its synonym pat-s, which keeps the
  // default.
  EXPECT_EQ(merged.correspondence, SurfaceCorrespondence{});

  const SurfaceIdentityMarker& master = served[1];
  EXPECT_EQ(master.adopted_by, "");
  // With no aliases field in the row, the label is served as the one alias.
  EXPECT_EQ(master.aliases, (std::vector<std::string>{"Pat"}));
  EXPECT_FALSE(master.user);
  EXPECT_TRUE(master.automated && master.list);
  EXPECT_EQ(master.correspondence.threads, 4u);
}

TEST(ServeIdentitySuggestions, OnlyTwoSlugsThatStillNameTwoIdentities) {
  std::vector<core::fsl::SharedRow> rows = {
      shared_row(R"({"_key":"s1","slugs":["a","b"],"labels":["A","B"],"evidence":"e","status":"open","merge_ref":"m"})"),
      shared_row(R"({"_key":"s2","slugs":["a","c"]})"),
      shared_row(R"({"_key":"s3","slugs":["a","b","d"]})"),
      shared_row(R"({"_key":"s4","slugs":"a,b"})"),
  };
  SlugMap merges;
  merges.put("c", "a");
  // s2 goes because c is merged into a, leaving one identity; s3 names three slugs, and s4 holds a
  // string instead of an array.
  EXPECT_EQ(serve_identity_suggestions(rows, merges),
            (std::vector<SurfaceIdentitySuggestion>{{"s1", {"a", "b"}, {"A", "B"}, "e", "", "", "", "open"}}));
}

TEST(MarkerWithCanonicalHandle, FindsTheFirstOwnerOfTheCanonicalAddress) {
  std::vector<core::fsl::SharedRow> rows = {
      shared_row(R"({"_key":"d2:identity:x","handles":["nothing here",5]})"),
      shared_row(R"({"_key":"d2:identity:ann","handles":["Ann Lee <Ann.Lee@Example.TEST>"]})"),
      shared_row(R"({"_key":"d2:identity:ann2","handles":["ann.lee@example.test"]})"),
  };
  // The text without an address and the number 5 are passed over. ann comes before ann2, and its
  // address matches once the name, brackets and capitals are set aside.
  auto found = marker_with_canonical_handle(rows, "ann.lee@example.test");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(core::fsl::row_key(*found), "d2:identity:ann");
  EXPECT_EQ(marker_with_canonical_handle(rows, "bob@example.test"), nullptr);
}

}  // namespace
}  // namespace ovik_kl::d2
