/*
 * Covers the in-memory index of identity markers and its path to the log. Mentions add aliases,
 * refs and handles to a held record; a mint then settles the label from the aliases and writes a
 * row if the record's fingerprint differs from the stored one. With writes deferred, a mint stops
 * after the label, and a flush writes what has changed. Claim markers take a shorter way, from one
 * claim to a row without an index. Row counts are the main measure, since a needless write shows
 * up as one more row.
 */
#include "kl/d2/identity/marker_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_row;
using testing::TestRuntime;
using testing::written_text;

// Returns earlier rows of a key along with the newest, in the order written, so the size counts
// writes rather than distinct markers.
std::vector<core::fsl::SharedRow> marker_rows(TestRuntime& rt) {
  return core::fsl::rows_of_schema(rt.log().index(), kIdentityMarkerKind);
}

// Sets only slug, label and kind. The label is not entered as an alias, so a record made this way
// has no alias to choose a label from.
MarkerRecord record(std::string slug, std::string label, EntityKind kind = EntityKind::person) {
  MarkerRecord r;
  r.slug = std::move(slug);
  r.label = std::move(label);
  r.entity_kind = kind;
  return r;
}

// Only the status separates the projects in these tests: a tracked one holds back a marker of the
// same name, a proposed one does not.
void put_project(TestRuntime& rt, std::string_view slug, std::string_view status) {
  put_row(rt, "d2:project:" + std::string(slug), "project-marker",
          R"({"slug":")" + std::string(slug) + R"(","label":"Atlas","aliases":[],"source":"owner","status":")" +
              std::string(status) + R"("})",
          core::fsl::Epistemic::observed, 2);
}

TEST(MarkerIndex, MintedRowTextIsPinnedAndANameLabelBeatsAnAddressSeenMoreOften) {
  TestRuntime rt({"IDENTITY_MARKER_V1"});
  MarkerIndex index;
  MarkerRecord r = record("ilse-varga", "ilse@brindle.io");
  // Arrival order is deliberately unsorted: the row must not depend on it.
  for (std::string ref : {"mail:3", "mail:1", "mail:2"}) {
    r.refs.insert(ref);
    // The blanks around the address are trimmed, so the three calls build one alias with three
    // refs. Its evidence ends up as mail:1, whose pair sorts first, though mail:3 came first.
    add_marker_alias(r, " ilse@brindle.io ", ref, "From: ilse@brindle.io", ref);
  }
  // One ref against the address's three, yet this becomes the label, because a name goes before an
  // address.
  add_marker_alias(r, "Ilse Varga", "mail:2", "Ilse Varga wrote", "mail:2");
  r.handles.insert("ilse@brindle.io");
  r.handles.insert("ilse@home.example");
  r.contains.insert("zed");
  r.contains.insert("amy");
  r.cited_ref = "mail:2";
  r.cited_quote = "Ilse Varga wrote";
  // From 4 to 20 is 16 units, the length of the quote "Ilse Varga wrote".
  r.cited_span = {4, 20};
  index.markers.put(r.slug, r);

  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "openai").has_value());
  const auto rows = marker_rows(rt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(written_text(*rows[0]),
            R"({"_key":"d2:identity:ilse-varga","_schema":"identity-marker","_version":1,"_projection_version":1,)"
            R"("_actor":")" +
                rt.actor_id() +
                R"(","_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"d2-identity-mint","_epistemic":"inferred",)"
                R"("slug":"ilse-varga","label":"Ilse Varga","kind":"identity",)"
                R"("entity_kind":"person","status":"core","contains":["amy","zed"],"cited_ref":"mail:2",)"
                R"("cited_quote":"Ilse Varga wrote","cited_span":[4,20],"refs":["mail:1","mail:2","mail:3"],)"
                R"("handles":["ilse@brindle.io","ilse@home.example"],"aliases":[)"
                R"({"label":"Ilse Varga","cited_ref":"mail:2","cited_quote":"Ilse Varga wrote","refs":["mail:2"]},)"
                R"({"label":"ilse@brindle.io","cited_ref":"mail:1","cited_quote":"From: ilse@brindle.io",)"
                R"("refs":["mail:1","mail:2","mail:3"]}],"worker_provider":"openai"})");
  // The mint also puts the chosen label into the held record, which began with the address.
  EXPECT_EQ(index.markers.find("ilse-varga")->label, "Ilse Varga");
}

TEST(MarkerIndex, AnUnchangedMarkerIsWrittenOnceWhateverProviderMintsIt) {
  TestRuntime rt({"IDENTITY_MARKER_V1"});
  MarkerIndex index;
  MarkerRecord r = record("oren-talby", "Oren Talby");
  add_marker_alias(r, "Oren Talby", "mail:1", "Oren Talby", "mail:1");
  index.markers.put(r.slug, r);
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "openai").has_value());
  // Another provider alone is no change: the row names its provider, but that does not count when
  // the marker is compared with what was last written.
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "anthropic").has_value());
  EXPECT_EQ(marker_rows(rt).size(), 1u);

  // Changes the held record in place. The label stays "Oren Talby", whose evidence from mail:1
  // sorts first at equal ref counts, so the new alias alone is enough for a second row.
  add_marker_alias(*index.markers.find("oren-talby"), "O. Talby", "mail:4", "O. Talby", "mail:4");
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "openai").has_value());
  EXPECT_EQ(marker_rows(rt).size(), 2u);
}

// While the index defers its writes, mints settle labels only; a flush then writes each
// changed marker once, with every change since its last row, and leaves the deferral set.
TEST(MarkerIndex, DeferredMintsWriteNothingAndOneFlushWritesEachChangedMarkerOnce) {
  TestRuntime rt({"IDENTITY_MARKER_V1"});
  MarkerIndex index;
  MarkerRecord org = record("brindle", "brindle@brindle.io", EntityKind::org);
  add_marker_alias(org, "brindle@brindle.io", "mail:0", "brindle@brindle.io", "mail:0");
  index.markers.put(org.slug, org);
  // This mint is not deferred and leaves one row, against which the flush later judges what has
  // changed.
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "openai").has_value());
  ASSERT_EQ(marker_rows(rt).size(), 1u);

  index.writes_deferred = true;
  for (std::string ref : {"mail:1", "mail:2", "mail:3"}) {
    MarkerRecord& held = *index.markers.find("brindle");
    held.refs.insert(ref);
    add_marker_alias(held, "Brindle", ref, "Brindle", ref);
    // Three changes and three mints would have made three rows without the deferral.
    ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "openai").has_value());
  }
  EXPECT_EQ(marker_rows(rt).size(), 1u);
  // The label is settled in memory even though nothing was written.
  EXPECT_EQ(index.markers.find("brindle")->label, "Brindle");

  // Added without a mint, so the flush itself has to find it.
  index.markers.put("ann-lee", record("ann-lee", "Ann Lee"));
  ASSERT_TRUE(flush_identity_markers(rt.runtime(), index, "openai").has_value());
  EXPECT_TRUE(index.writes_deferred);
  const auto rows = marker_rows(rt);
  // One row from before, plus one each for ann-lee and brindle.
  ASSERT_EQ(rows.size(), 3u);
  // ann-lee is written first although brindle entered the index earlier, so a flush goes by slug
  // and not by arrival.
  EXPECT_EQ(core::fsl::row_key(*rows[1]), "d2:identity:ann-lee");
  EXPECT_EQ(core::fsl::row_key(*rows[2]), "d2:identity:brindle");
  // mail:0 is missing because it was given only to an alias; adding an alias does not touch the
  // refs of the record.
  EXPECT_EQ(js::js_stringify(rows[2]->at("refs")), R"(["mail:1","mail:2","mail:3"])");
  EXPECT_EQ(core::fsl::row_field_text(*rows[2], "label"), "Brindle");

  // The first flush brought the fingerprints up to date, so a second one finds nothing to write.
  ASSERT_TRUE(flush_identity_markers(rt.runtime(), index, "openai").has_value());
  EXPECT_EQ(marker_rows(rt).size(), 3u);
}

// Sets are sorted by UTF-16 code units, where a pair's high half sorts before U+FF5E;
// byte order would put it last.
TEST(MarkerIndex, SetsAreSortedInUtf16Order) {
  TestRuntime rt({"IDENTITY_MARKER_V1"});
  MarkerIndex index;
  MarkerRecord r = record("zoe", "Zoe");
  // The second text starts with U+1F600, whose first UTF-16 unit is D83D and so below FF5E, while
  // its first byte F0 is above EF. The x ends each hex escape, as it is no hex digit.
  for (std::string text : {"\xEF\xBD\x9Ex", "\xF0\x9F\x98\x80x", "ax"}) {
    r.refs.insert(text);
    r.contains.insert(text);
    r.handles.insert(text);
  }
  index.markers.put(r.slug, r);
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "openai").has_value());
  const auto rows = marker_rows(rt);
  ASSERT_EQ(rows.size(), 1u);
  for (std::string_view field : {"contains", "refs", "handles"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(js::js_stringify(rows[0]->at(field)), "[\"ax\",\"\xF0\x9F\x98\x80x\",\"\xEF\xBD\x9Ex\"]");
  }
}

TEST(MarkerIndex, LabelChoiceTable) {
  struct Alias {
    std::string label, cited_ref, cited_quote;
    std::vector<std::string> refs;
  };
  struct Case {
    std::vector<Alias> aliases;
    std::string label;
  };
  // The rules apply in turn, and each group needs the ones before it to tie. The pair is compared
  // ref first: ["m1","z"] goes before ["m2","q"] even though z sorts after q.
  const std::vector<Case> cases = {
      // A name wins over an address, whatever the ref counts.
      {{{"a@b.io", "m1", "q", {"m1", "m2", "m3"}}, {"Ann Lee", "m1", "q", {"m1"}}}, "Ann Lee"},
      {{{"Ann Lee", "m1", "q", {"m1"}}, {"a@b.io", "m1", "q", {"m1", "m2"}}}, "Ann Lee"},
      // More refs win among names.
      {{{"Ann Lee", "m1", "q", {"m1"}}, {"Ann B. Lee", "m2", "q", {"m2", "m3"}}}, "Ann B. Lee"},
      // Same ref count: the evidence pair whose JSON text sorts first.
      {{{"Ann Lee", "m2", "q", {"m2"}}, {"Ann B. Lee", "m1", "z", {"m1"}}}, "Ann B. Lee"},
      {{{"Ann B. Lee", "m1", "z", {"m1"}}, {"Ann Lee", "m1", "a", {"m1"}}}, "Ann Lee"},
      // Same pair: the label that sorts first.
      {{{"ann lee", "m1", "q", {"m1"}}, {"Ann Lee", "m1", "q", {"m1"}}}, "Ann Lee"},
  };
  for (const Case& c : cases) {
    TestRuntime rt({"IDENTITY_MARKER_V1"});
    MarkerIndex index;
    // "initial" is not among the aliases, so a match with the table shows that the label was
    // chosen from them.
    MarkerRecord r = record("ann-lee", "initial");
    for (const Alias& alias : c.aliases) {
      // An alias takes one ref per call, so the number of refs in the table is the number of
      // calls, all with the same evidence.
      for (const std::string& ref : alias.refs)
        add_marker_alias(r, alias.label, alias.cited_ref, alias.cited_quote, ref);
    }
    index.markers.put(r.slug, r);
    ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "p").has_value());
    EXPECT_EQ(index.markers.find("ann-lee")->label, c.label) << c.aliases.front().label;
  }
}

TEST(MarkerIndex, AnOtherMarkerWithoutHandlesNamingATrackedProjectIsNeverWritten) {
  TestRuntime rt({"IDENTITY_MARKER_V1", "PROJECT_MARKER_V2"});
  put_project(rt, "atlas", "tracked");
  put_project(rt, "orbit", "proposed");
  MarkerIndex index;
  // Both markers are of kind other and have no handles; only the status of the project behind them
  // differs.
  index.markers.put("atlas", record("atlas", "Atlas", EntityKind::other));
  index.markers.put("orbit", record("orbit", "Orbit", EntityKind::other));
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "p").has_value());
  ASSERT_EQ(marker_rows(rt).size(), 1u);
  EXPECT_EQ(core::fsl::row_key(*marker_rows(rt)[0]), "d2:identity:orbit");
  // A marker that is held back gets no fingerprint, so later mints do not take it for written.
  EXPECT_FALSE(index.fingerprints.contains("atlas"));

  // One handle is enough to lift the exclusion. orbit has not changed, so the count goes from 1 to
  // 2 and not to 3.
  index.markers.find("atlas")->handles.insert("atlas@brindle.io");
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "p").has_value());
  EXPECT_EQ(marker_rows(rt).size(), 2u);

  // A deferred mint settles labels as a writing one does: never on the tracked project's
  // name, always on the others.
  MarkerIndex deferred;
  // A second index over the same log, so the two rows already there must stay the only ones.
  deferred.writes_deferred = true;
  for (std::string_view slug : {"atlas", "orbit"}) {
    MarkerRecord held = record(std::string(slug), std::string(slug), EntityKind::other);
    add_marker_alias(held, "Program " + std::string(slug), "mail:1", "the program", "mail:1");
    deferred.markers.put(held.slug, held);
  }
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), deferred, "p").has_value());
  EXPECT_EQ(marker_rows(rt).size(), 2u);
  // Its alias "Program atlas" would have been chosen, as "Program orbit" is for the other marker,
  // but the tracked project's name is left alone.
  EXPECT_EQ(deferred.markers.find("atlas")->label, "atlas");
  EXPECT_EQ(deferred.markers.find("orbit")->label, "Program orbit");
}

TEST(MarkerIndex, AFailedWriteKeepsTheOldFingerprintSoTheNextRunWritesItAgain) {
  TestRuntime rt(
      std::initializer_list<std::string_view>{});  // the identity-marker kind is not registered: the gate refuses
  MarkerIndex index;
  index.markers.put("ann-lee", record("ann-lee", "Ann Lee"));
  // A value that differs from the real fingerprint, so the mint attempts the write and the kept
  // value can be recognised afterwards.
  index.fingerprints.put("ann-lee", "old");
  auto minted = mint_identity_markers(rt.runtime(), index, "p");
  ASSERT_FALSE(minted.has_value());
  EXPECT_NE(minted.error().display().find("identity-marker"), std::string::npos) << minted.error().display();
  // The fingerprint may move only after the row is written. If it moved first, the next mint would
  // see no change and the row would never be added.
  EXPECT_EQ(*index.fingerprints.find("ann-lee"), "old");

  // With the kind registered, the same index is minted again without any change to the marker, and
  // the kept fingerprint alone brings the write about.
  rt.register_entry("IDENTITY_MARKER_V1");
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "p").has_value());
  EXPECT_EQ(marker_rows(rt).size(), 1u);
  EXPECT_EQ(*index.fingerprints.find("ann-lee"), marker_fingerprint(*index.markers.find("ann-lee")));
}

TEST(MarkerIndex, AliasesKeepTheEvidencePairThatSortsFirstAndIgnoreBlankLabels) {
  MarkerRecord r = record("ann-lee", "Ann Lee");
  // The label is a space, a no-break space and a tab, so trimming has to reach beyond ASCII blanks
  // to leave nothing.
  add_marker_alias(r, " \u00A0\t", "m1", "q", "m1");
  EXPECT_TRUE(r.aliases.empty());

  add_marker_alias(r, "Ann Lee", "m2", "b", "m2");
  // The trailing blank is trimmed, so this joins the same alias. Its pair ["m1","z"] sorts before
  // both ["m2","b"] and ["m3","a"], as the ref is compared before the quote.
  add_marker_alias(r, "Ann Lee ", "m1", "z", "m1");
  add_marker_alias(r, "Ann Lee", "m3", "a", "m3");
  ASSERT_EQ(r.aliases.size(), 1u);
  const MarkerAliasEvidence& alias = *r.aliases.find("Ann Lee");
  EXPECT_EQ(alias.cited_ref, "m1");
  EXPECT_EQ(alias.cited_quote, "z");
  // In memory the refs keep the order they arrived in; sorting is left to the written row.
  EXPECT_EQ(alias.refs.texts(), (std::vector<std::string>{"m2", "m1", "m3"}));
}

TEST(MarkerIndex, AdoptionRaisesTheKindAndTradesAnAddressLabelForAName) {
  struct Case {
    EntityKind marker;
    EntityKind mention;
    EntityKind after;
  };
  // A mention can lift other to org or to person, but a person mention leaves an org as it is, and
  // an other mention leaves a person as it is.
  for (const Case& c : std::vector<Case>{{EntityKind::other, EntityKind::org, EntityKind::org},
                                         {EntityKind::person, EntityKind::other, EntityKind::person},
                                         {EntityKind::org, EntityKind::person, EntityKind::org},
                                         {EntityKind::other, EntityKind::person, EntityKind::person}}) {
    MarkerRecord r = record("x", "X", c.marker);
    adopt_into_marker(r, MarkerCandidate{"X", {}, std::nullopt, c.mention}, "m1", "q", {0, 1});
    EXPECT_EQ(r.entity_kind, c.after);
  }

  MarkerRecord by_address = record("ann", "ann@brindle.io");
  by_address.cited_ref = "m5";
  by_address.cited_quote = "q";
  // The new evidence ["m1","Ann Lee here"] sorts before ["m5","q"], so ref, quote and span are
  // replaced together. Taking only some of them would leave a span that belongs to another quote.
  adopt_into_marker(by_address,
                    MarkerCandidate{"Ann Lee", {"ann@brindle.io", "a@x.io"}, std::nullopt, EntityKind::person}, "m1",
                    "Ann Lee here", {3, 15});
  // The view lists handles sorted, though the candidate gave them the other way round. The old
  // address label is no alias because it was set directly, and m5 is not among the refs because it
  // was only cited.
  EXPECT_EQ(clone_marker(by_address), (MarkerView{"ann",
                                                  "Ann Lee",
                                                  {},
                                                  "m1",
                                                  "Ann Lee here",
                                                  {"m1"},
                                                  {"a@x.io", "ann@brindle.io"},
                                                  {MarkerAlias{"Ann Lee", "m1", "Ann Lee here", {"m1"}}},
                                                  {3, 15},
                                                  EntityKind::person}));

  // The reverse trade is not made: an address does not displace a name.
  MarkerRecord by_name = record("ann", "Ann Lee");
  by_name.cited_ref = "m1";
  adopt_into_marker(by_name, MarkerCandidate{"ann@brindle.io", {}, std::nullopt, EntityKind::person}, "m9", "q", {});
  EXPECT_EQ(by_name.label, "Ann Lee");
  EXPECT_EQ(by_name.cited_ref, "m1");  // ["m9","q"] sorts after ["m1",""]
}

TEST(MarkerIndex, MailAddressLabelTable) {
  // Blanks around the address are ignored, including the wide one, U+3000.
  for (std::string_view yes : {"a@b.io", "  ilse.varga@brindle.co.uk\u3000", "x@y.z"}) {
    EXPECT_TRUE(is_mail_address_label(yes)) << yes;
  }
  // Each text breaks one part of the shape: a single @ with text before it, a dot after it with
  // text behind, and no blank inside.
  for (std::string_view no : {"Ann Lee", "a@b", "@b.io", "a@b.", "a b@c.io", "a@b@c.io", "Ann <a@b.io>", ""}) {
    EXPECT_FALSE(is_mail_address_label(no)) << no;
  }
}

TEST(MarkerIndex, AClaimMarkerIsMintedOnceAndNeverForATrackedProject) {
  TestRuntime rt({"IDENTITY_MARKER_V1", "PROJECT_MARKER_V2"});
  put_project(rt, "atlas", "tracked");
  // In order: kind, slug, label, cited ref, quote and span. The span from 7 to 19 has 12 units, as
  // has "Brindle Corp".
  ClaimMarker brindle{"org", "brindle", "Brindle", "mail:1", "Brindle Corp", {7, 19}};
  ASSERT_TRUE(mint_claim_markers(rt.runtime(), "openai", brindle).has_value());
  ASSERT_EQ(marker_rows(rt).size(), 1u);
  core::fsl::RowView row = *marker_rows(rt)[0];
  // The claim's own citation becomes the evidence of its one alias and that alias's only ref.
  EXPECT_EQ(js::js_stringify(core::fsl::row_field_array(row, "aliases")),
            R"([{"label":"Brindle","cited_ref":"mail:1","cited_quote":"Brindle Corp","refs":["mail:1"]}])");
  EXPECT_EQ(core::fsl::row_field_text(row, "entity_kind"), "org");
  EXPECT_EQ(js::js_stringify(core::fsl::row_field_array(row, "cited_span")), "[7,19]");

  // Kind, label and citation all differ, but the slug already has a marker, and that is enough to
  // leave the first row standing.
  ClaimMarker again{"person", "brindle", "Someone Else", "mail:2", "q", {0, 1}};
  ASSERT_TRUE(mint_claim_markers(rt.runtime(), "openai", again).has_value());
  ClaimMarker project{"other", "atlas", "Atlas", "mail:1", "Atlas", {0, 5}};
  ASSERT_TRUE(mint_claim_markers(rt.runtime(), "openai", project).has_value());
  // One check for both calls: neither the repeated slug nor the tracked project has added a row.
  EXPECT_EQ(marker_rows(rt).size(), 1u);
}

TEST(MarkerIndex, LiveMarkersAreThoseTheMergesLeaveInPlaceSortedByCodeUnits) {
  core::OrderedTextMap<MarkerRecord> markers;
  // U+10000 is D800 DC00 in UTF-16 and so sorts before U+E000; by UTF-8 bytes, F0 against EE, the
  // two would change places.
  for (std::string slug : {"b", "\uE000", "\U00010000", "a", "c"}) markers.put(slug, record(slug, slug));
  VocabFold merges;
  // The key is the slug that gives way and the value the one that takes it in, so c drops out of
  // the list and a stays.
  merges.put("c", "a");
  std::vector<std::string> live;
  for (const MarkerRecord* r : live_marker_records(markers, merges)) live.push_back(r->slug);
  EXPECT_EQ(live, (std::vector<std::string>{"a", "b", "\U00010000", "\uE000"}));
}

}  // namespace
}  // namespace ovik_kl::d2
