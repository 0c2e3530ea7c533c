/*
 * Puts identity rows by hand into a test runtime's log, runs the marker fold over them, and checks
 * both the index it returns and the rows it writes. Cases that check writes take the log's row
 * count once their set-up is done, so that what comes after it belongs to the step under test. The
 * identity finish works on the index that a fold returned, through a pointer, so the fold runs
 * first and its result has to stay alive. A table case calls the weak word function directly, and
 * the last case runs fold and finish through the engine lock.
 */
#include "kl/d2/read/marker_fold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/identity/identity_rulings.hpp"
#include "kl/d2/identity/identity_schemas.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kind_rows;
using testing::MarkerFixture;
using testing::put_marker;
using testing::put_merge;
using testing::put_row;
using testing::TestRuntime;
using testing::written_text;
using Texts = std::vector<std::string>;

// ABSTENTION_V1 is left out here, so the case that lets the program seed the owner by itself
// registers it before folding.
TestRuntime fold_runtime() {
  return TestRuntime(
      {"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "IDENTITY_SUGGESTION_V1", "PROJECT_MARKER_V2", "ARTIFACT_TRIAGE_V1"});
}

// Takes artifacts before prospects, while the call inside passes prospects first; keep the two
// orders apart when adding a case. Leaving the seed empty leaves the owner to the program's own
// seeding.
std::expected<ReadStart, core::GateError> fold(TestRuntime& rt, const std::vector<ArtifactRecord>& artifacts = {},
                                               const std::vector<ProspectRecord>& prospects = {},
                                               const OwnerSeed& seed = {}) {
  return identity_marker_fold(rt.runtime(), "openai", prospects, artifacts, seed);
}

// Keeps the index's entry order, so comparing the result checks the order of the slugs as well as
// which ones are there.
Texts slugs_of(const MarkerIndex& index) {
  Texts slugs;
  for (const auto& entry : index.markers.entries()) slugs.push_back(entry.first);
  return slugs;
}

// The four rows give two entries: ann-lee keeps first place from its first row but has the values
// of its second, and the row with an empty slug gives no entry.
TEST(MarkerFold, TheIndexHoldsTheNewestRowOfEachSlugWhereItsFirstRowStood) {
  TestRuntime rt = fold_runtime();
  put_marker(rt, {"ann-lee", "Ann Lee", "person", {}, {"Ann Lee"}});
  put_marker(rt, {"", "Nobody", "person", {}, {}});
  put_marker(rt, {"zed-quill", "Zed Quill", "person", {}, {}});  // no aliases: its label is its one variant
  put_marker(rt, {"ann-lee", "Ann B. Lee", "person", {"ann@brindle.io"}, {"Ann B. Lee"}});
  // Counted after the rows are put, so an equal count at the end means that the fold itself wrote
  // nothing.
  const std::size_t before = rt.log().rows().size();

  auto start = fold(rt);
  ASSERT_TRUE(start.has_value()) << start.error().display();
  EXPECT_EQ(slugs_of(start->index), (Texts{"ann-lee", "zed-quill"}));
  const MarkerRecord& ann = *start->index.markers.find("ann-lee");
  EXPECT_EQ(ann.label, "Ann B. Lee");
  // The first ann-lee row had no handles, so this address shows that the second row's values were
  // taken.
  EXPECT_EQ(ann.handles.texts(), (Texts{"ann@brindle.io"}));
  // The row had no aliases, so the expected one is made from the label; m0 is the ref the marker
  // carries when the case names none.
  const MarkerView zed = clone_marker(*start->index.markers.find("zed-quill"));
  EXPECT_EQ(zed.aliases, (std::vector<MarkerAlias>{{"Zed Quill", "m0", "Zed Quill", {"m0"}}}));
  // Loaded markers carry their fingerprints, so the fold's mint writes nothing.
  EXPECT_EQ(rt.log().rows().size(), before);
}

// The first argument of put_merge is the synonym and the second its master, so brindle-co folds
// into brindle. The master takes over what the synonym holds and keeps its own slug.
TEST(MarkerFold, AMergedSynonymLendsItsMasterHandlesAliasesAndTheHigherKind) {
  TestRuntime rt = fold_runtime();
  put_marker(rt, {"brindle", "Brindle", "other", {}, {"Brindle"}});
  put_marker(rt, {"brindle-co", "Brindle Co", "org", {"hello@brindle.io"}, {"Brindle Co"}, {"m5"}});
  put_merge(rt, "brindle-co", "brindle");  // the owner's ruling
  const std::size_t before = rt.log().rows().size();

  auto start = fold(rt);
  ASSERT_TRUE(start.has_value()) << start.error().display();
  const MarkerView master = clone_marker(*start->index.markers.find("brindle"));
  // The master was put as other and the synonym as org, and org wins.
  EXPECT_EQ(master.entity_kind, EntityKind::org);
  EXPECT_EQ(master.handles, (Texts{"hello@brindle.io"}));
  // The master's own ref m0 comes first, then m5 from the synonym.
  EXPECT_EQ(master.refs, (Texts{"m0", "m5"}));
  // Asserted, not just expected, because the next line reads the second alias and would run past
  // the end of a shorter list.
  ASSERT_EQ(master.aliases.size(), 2u);
  EXPECT_EQ(master.aliases[1].label, "Brindle Co");
  // The merge map decides whether a marker is live, so the check needs the index's merges as well
  // as the slug.
  EXPECT_FALSE(is_live_marker(start->index.merges, "brindle-co"));
  // Only the master changed, so only the master is minted again.
  const auto written = rt.rows_after(before);
  // Two markers were put, so a fold that minted each marker again would give two rows here.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(core::fsl::row_key(*written[0]), "d2:identity:brindle");
  EXPECT_EQ(core::fsl::row_field_text(*written[0], "entity_kind"), "org");
}

// The seed adds a second person, Ann B. Lee, beside the stored Ann Lee. The fold then has to mint
// the seeded marker and join the two by its own rule, since no merge row was put.
TEST(MarkerFold, TheOwnerSeedIsMintedAndTheFoldRulesMergeWhatTheyJoin) {
  TestRuntime rt = fold_runtime();
  put_marker(rt, {"ann-lee", "Ann Lee", "person", {}, {"Ann Lee"}});
  OwnerSeed seed = [](core::KlRuntime&, std::string_view, std::span<const ProspectRecord>,
                      const MarkerSourceTexts& sources, MarkerIndex& index,
                      const VocabFold&) -> std::expected<void, core::GateError> {
    // The source texts are already built when the seed is called, so a seed can cite a prospect's
    // text.
    EXPECT_TRUE(sources.contains("prospect:owner"));
    MarkerRecord seeded;
    seeded.slug = "ann-b-lee";
    seeded.label = "Ann B. Lee";
    seeded.entity_kind = EntityKind::person;
    // The cited quote is a literal part of the source text under this ref, which begins with the
    // prospect's name.
    seeded.cited_ref = "prospect:owner";
    seeded.cited_quote = "Ann B. Lee";
    seeded.refs.insert("prospect:owner");
    add_marker_alias(seeded, "Ann B. Lee", "prospect:owner", "Ann B. Lee", "prospect:owner");
    // The seed writes no row: it changes the index in place and leaves the minting to the fold.
    index.markers.put(seeded.slug, seeded);
    return {};
  };
  auto start = fold(rt, {}, {ProspectRecord{"prospect:owner", "Ann B. Lee", "", "", "", {"ann@brindle.io"}}}, seed);
  ASSERT_TRUE(start.has_value()) << start.error().display();
  // Counts the rows under the seeded key: none would mean it was not minted, two that it was
  // minted twice.
  EXPECT_EQ(rt.log().index().rows_for_key("d2:identity:ann-b-lee").size(), 1u);
  const auto merges = kind_rows(rt, kIdentityMergeKind);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(core::fsl::row_field_text(*merges[0], "rule"), "person-fold");
  EXPECT_EQ(core::fsl::row_intent_id(*merges[0]), "d2-identity-fold");
  EXPECT_EQ(start->index.merges.size(), 1u);
  // Name, org, role and status are joined by line breaks, then the handle follows. The three empty
  // fields keep their places, which gives the four line breaks between name and address.
  EXPECT_EQ(start->source_texts.at("prospect:owner"), "Ann B. Lee\n\n\n\nann@brindle.io");
}

// Passes no seed, so the marker found here comes from the program's own reading of the prospect.
TEST(MarkerFold, TheProgramSeedsTheOwnerFromTheProspectsHandles) {
  TestRuntime rt = fold_runtime();
  rt.register_entry("ABSTENTION_V1");
  auto start = fold(rt, {}, {ProspectRecord{"prospect:owner", "Ann Lee", "Brindle", "", "", {"ann@brindle.io"}}});
  ASSERT_TRUE(start.has_value()) << start.error().display();
  const auto markers = kind_rows(rt, kIdentityMarkerKind);
  // The prospect also names the org Brindle, yet the count of one shows that the org gets no
  // marker at this step.
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(core::fsl::row_field_texts(*markers[0], "handles"), (Texts{"ann@brindle.io"}));
  EXPECT_EQ(core::fsl::row_field_texts(*markers[0], "refs"), (Texts{"prospect:owner"}));
}

// The bulk mail is dropped from the mail texts but stays in the source texts, so a quote from it
// can still be looked up.
TEST(MarkerFold, MailTextsLeaveBulkMailOutAndSourceTextsTakeTheProspectLast) {
  TestRuntime rt = fold_runtime();
  put_row(rt, "d2:artifact-triage:bulk", "artifact-triage",
          R"({"artifact_ref":"art:bulk","bulk":true,"signals":["list"],"evidence":"list","raw_chars":1,)"
          R"("clean_chars":1,"strip_version":1})");
  // The third artifact has the same key as the prospect, so the two compete for one entry in the
  // source texts.
  const std::vector<ArtifactRecord> artifacts = {
      {"art:1", "p:1", "From: Ann Lee <ann@brindle.io>\nSubject: hi\n\nHello there.\n"},
      {"art:bulk", "p:1", "From: News <news@list.example>\n\nSale!\n"},
      {"p:1", "p:1", "shadowed"},
  };
  auto start = fold(rt, artifacts, {ProspectRecord{"p:1", "Ann", "Brindle", "", "", {}}});
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->bulk_mails.texts(), (Texts{"art:bulk"}));
  // Three mails went in and the bulk one is gone, which leaves two.
  EXPECT_EQ(start->mail_texts.size(), 2u);
  EXPECT_FALSE(start->mail_texts.contains("art:bulk"));
  EXPECT_EQ(start->source_texts.at("art:bulk"), artifacts[1].raw_content);
  // The prospect's text replaced "shadowed". With no handles nothing follows the status, so there
  // are three line breaks and not four.
  EXPECT_EQ(start->source_texts.at("p:1"), "Ann\nBrindle\n\n");
  // Two mails have a From line, but the bulk one adds no header entry.
  ASSERT_EQ(start->address_evidence.header_entries.size(), 1u);
  EXPECT_EQ(start->address_evidence.header_entries[0].ref, "art:1");
}

// Uses each label as the slug too, unchanged, so labels within one case have to differ.
ProjectRecords projects(std::initializer_list<std::pair<std::string, std::vector<std::string>>> labels) {
  ProjectRecords records;
  for (const auto& [label, aliases] : labels) {
    ProjectRecord record;
    record.slug = label;
    record.label = label;
    for (const std::string& alias : aliases) {
      ProjectAlias wording;
      wording.text = alias;
      record.aliases.push_back(std::move(wording));
    }
    records.put(label, record);
  }
  return records;
}

// The counts overlap from the start of the list. For mails(12, 4, 3), m0 to m2 name both projects,
// m3 names Orion alone and m4 to m11 name neither.
core::OrderedTextMap<std::string> mails(std::size_t count, std::size_t with_orion, std::size_t with_vega) {
  core::OrderedTextMap<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "status update";
    // Names Orion twice in one mail and in two spellings, so the mentions outnumber the mails that
    // hold them.
    if (i < with_orion) text += " Orion, orion again";
    if (i < with_vega) text += " vega";
    texts.put("m" + std::to_string(i), text);
  }
  return texts;
}

TEST(MarkerFold, WeakProjectWordsTable) {
  struct Case {
    ProjectRecords projects;
    core::OrderedTextMap<std::string> mails;
    Texts weak;
  };
  // In the first three rows a word is weak because two projects share it, in labels or in an
  // alias: "atlas", then "atlas" again by way of an alias, then "q3x". The last two use mail
  // counts. Four of 12 mails make "orion" weak while three of 12 leave "vega" alone, and with 11
  // mails nothing is weak, although four of 11 is a larger share.
  const std::vector<Case> cases = {
      {projects({{"Atlas 2026", {}}, {"Atlas Prime", {}}}), {}, {"atlas"}},
      {projects({{"Atlas 2026", {}}, {"Q3", {}}, {"Q3x", {"Atlas"}}}), {}, {"atlas"}},
      {projects({{"Q3x", {}}, {"Q3x rollout", {"with this"}}}), {}, {"q3x"}},
      {projects({{"Orion", {}}, {"Vega", {}}}), mails(11, 4, 3), {}},
      {projects({{"Orion", {}}, {"Vega", {}}}), mails(12, 4, 3), {"orion"}},
  };
  for (const Case& c : cases) {
    // The failure message reads the first project's label, so each case needs at least one
    // project.
    EXPECT_EQ(weak_project_words(c.projects, c.mails).texts(), c.weak) << c.projects.entries().front().first;
  }
}

// Two pending items are put into the folded index by hand. The one for the voided pair has to come
// out as a suggestion, and the one for the merged pair as nothing.
TEST(MarkerFold, AMergeTheOwnerVoidedBecomesASuggestionAndMergedPairsAreNotSuggested) {
  TestRuntime rt = fold_runtime();
  put_marker(rt, {"ann-lee", "Ann Lee", "person", {}, {}});
  put_marker(rt, {"bo-chen", "Bo Chen", "person", {}, {}});
  put_marker(rt, {"cy-park", "Cy Park", "person", {}, {}});
  put_merge(rt, "bo-chen", "", "", true);  // the owner reinstated bo-chen
  put_merge(rt, "cy-park", "ann-lee");
  auto start = fold(rt);
  ASSERT_TRUE(start.has_value());
  MarkerIndex& index = start->index;
  // The owner has already undone a merge of bo-chen, so the finish may not merge it again and asks
  // through a suggestion instead.
  index.pending_merges.push_back(
      PendingMerge{"ann-lee", "bo-chen", "same mailbox", "m1", "Ann or Bo", MergeEvidence::handle, MergeRule::model});
  // cy-park is already merged into ann-lee, so a suggestion for the pair would ask about something
  // settled.
  index.pending_suggestions.push_back(
      PendingSuggestion{"cy-park", "ann-lee", "Cy Park", "Ann Lee", "statement", "r", "m1", "q"});
  Texts extracted;
  IdentityFinishRequest request{&index, "openai", {}, {}};
  // Claim 2 is put before claim 1, so the expected list tells insertion order from key order.
  request.written_commitments.put("d2:claim:2", "intent-2");
  request.written_commitments.put("d2:claim:1", "intent-1");
  // Captures the local list by reference, so the list has to outlive both finish calls that use
  // this request.
  request.record_extraction = [&](core::KlRuntime&, std::string_view key, std::string_view intent,
                                  std::string_view provider) -> std::expected<void, std::string> {
    extracted.push_back(std::string(key) + "|" + std::string(intent) + "|" + std::string(provider));
    return {};
  };
  // Taken after the fold, so that rows the fold may have written are not counted as the finish's.
  const std::size_t before = rt.log().rows().size();
  auto finish = identity_finish(rt.runtime(), request);
  ASSERT_TRUE(finish.has_value());
  EXPECT_EQ(extracted, (Texts{"d2:claim:2|intent-2|openai", "d2:claim:1|intent-1|openai"}));
  const auto written = rt.rows_after(before);
  // One row covers both pending items: the suggestion for bo-chen, with no merge row beside it and
  // nothing for cy-park.
  ASSERT_EQ(written.size(), 1u);
  // Compares the whole row, so field order and stamps count too. The rationale and citation come
  // from the pending merge, and the evidence reads "model", although the merge was given handle
  // evidence under the model rule.
  EXPECT_EQ(written_text(*written[0]),
            R"({"_key":"d2:identity-suggestion:ann-lee:bo-chen","_schema":"identity-suggestion","_version":1,)"
            R"("_projection_version":1,"_actor":")" +
                rt.actor_id() +
                R"(","_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"d2-identity-suggest",)"
                R"("_epistemic":"inferred","slugs":["ann-lee","bo-chen"],)"
                R"("labels":["Ann Lee","Bo Chen"],"evidence":"model","rationale":"same mailbox",)"
                R"("cited_ref":"m1","cited_quote":"Ann or Bo","status":"open"})");
  // The slug list still holds the merged cy-park, while the known set below leaves it out.
  EXPECT_EQ(finish->marker_slugs, (Texts{"ann-lee", "bo-chen", "cy-park"}));
  EXPECT_TRUE(finish->known.known.contains("bo-chen"));
  EXPECT_FALSE(finish->known.known.contains("cy-park"));

  // A second finish finds the pair suggested already and writes nothing.
  auto again = identity_finish(rt.runtime(), request);
  ASSERT_TRUE(again.has_value());
  // The mark is the one from before the first finish, so the single row is the one that finish
  // wrote.
  EXPECT_EQ(rt.rows_after(before).size(), 1u);
}

TEST(EngineLockedMarkerFold, TheFoldAndTheFinishRunUnderTheEngineLock) {
  engine::testing::TestEngine te;
  // An ASSERT inside this lambda leaves the lambda, not the test, so a failed registration is
  // reported and the test carries on.
  te.engine->engine_lock_run([](core::KlRuntime& runtime) {
    ASSERT_TRUE(register_recognition_schemas(runtime).has_value());
    ASSERT_TRUE(ensure_identity_merge_schema(runtime).has_value());
    ASSERT_TRUE(ensure_identity_suggestion_schema(runtime).has_value());
  });
  const std::vector<ProspectRecord> prospects = {{"prospect:1", "Owner", "", "", "", {"owner@example.com"}}};
  const std::vector<ArtifactRecord> artifacts = {
      {"artifact:1", "prospect:1",
       "From: Jane Roe <jane@example.com>\nTo: owner@example.com\nSubject: Plan\n\nHello.\n"}};

  auto start = engine_locked_identity_marker_fold(*te.engine, "openai", prospects, artifacts);
  ASSERT_TRUE(start.has_value()) << start.error().display();
  // One entry comes from the From line and one from the To line of the single mail.
  EXPECT_EQ(start->address_evidence.header_entries.size(), 2u);
  bool owner_held = false;
  // Searches by handle and not by slug, so the case does not depend on how the seeded owner's slug
  // is formed.
  for (const auto& [slug, record] : start->index.markers.entries()) {
    owner_held = owner_held || record.handles.contains("owner@example.com");
  }
  EXPECT_TRUE(owner_held);

  IdentityFinishRequest request{&start->index, "openai", {}, {}};
  auto finish = engine_locked_identity_finish(*te.engine, request);
  ASSERT_TRUE(finish.has_value());
  // No merge is put here, and the finish lists one slug for each marker in the index.
  EXPECT_EQ(finish->marker_slugs.size(), start->index.markers.size());
}

}  // namespace
}  // namespace ovik_kl::d2
