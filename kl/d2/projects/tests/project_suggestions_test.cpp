/*
 * Exercises the engine's side of project suggestions: offering a label, rewriting, dropping and
 * folding a suggestion, and choosing which ones the term judge sees. An accepted offer leaves two
 * things in the log, a suggestion row and a proposed project, and the tests follow both. Changes
 * are made by appending a newer row under the same key, built from the one before, so fields not
 * mentioned in a change normally carry over. Payloads are compared as text, which makes the order
 * of members part of what is checked.
 */
#include "kl/d2/projects/project_suggestions.hpp"

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

class SuggestionLedger : public ::testing::Test {
 protected:
  SuggestionLedger() {
    if (!register_project_schemas(rt_.runtime())) throw std::runtime_error("project schemas");
  }
  // Writes a marker directly, so a test can put a project into any status without going through an
  // offer or an act. Aliases are entered as owner-given names with confidence 1 and no citation.
  void put_project(std::string slug, std::string label, ProjectStatus status,
                   std::initializer_list<std::string> aliases = {}, std::optional<std::string> merged_into = {}) {
    ProjectRecord record;
    record.slug = std::move(slug);
    record.label = std::move(label);
    record.status = status;
    for (const std::string& text : aliases) record.aliases.push_back(
          ProjectAlias{text, std::nullopt, std::nullopt, 1, AliasKind::name, AliasSource::owner});
    record.merged_into = std::move(merged_into);
    if (!project_marker_draft(rt_.runtime(), "test-intent", record, fsl::Epistemic::observed)) {
      throw std::runtime_error("marker");
    }
  }
  // Turns an error into an exception, which leaves the tests free to compare the result itself.
  OfferResult offer(ProjectOffer offer) {
    auto result = offer_project_suggestion(rt_.runtime(), "d2-offer-0001", offer);
    if (!result) throw std::runtime_error(result.error().display());
    return *result;
  }
  // Citation and rationale are the same for all offers, while kind and claim count are left unset.
  // A test sets only the field it is about.
  ProjectOffer offer_of(std::string label) {
    ProjectOffer offer;
    offer.label = std::move(label);
    offer.cited_ref = "mail-1";
    offer.cited_quote = "the quote";
    offer.rationale = "why";
    return offer;
  }
  // Counts rows of all kinds, so an unchanged number proves that nothing at all was written.
  std::size_t rows() { return rt_.log().rows().size(); }
  fsl::SharedRow newest(std::string_view key) { return fsl::latest_row_by_key(rt_.log().index(), key); }
  /// The row's payload text without the system fields.
  std::string payload_text(std::string_view key) {
    // Held in a named variable on purpose: looping over a row reached through a temporary pointer
    // would not keep that pointer alive during the loop.
    const fsl::SharedRow row = newest(key);
    json::object payload;
    for (const auto& member : *row) {
      if (!member.key().starts_with("_")) payload[member.key()] = member.value().to_json();
    }
    return js::js_stringify(payload);
  }
  // Copies the record out of a temporary. The slug must exist, since the lookup is dereferenced
  // unchecked.
  ProjectRecord project_of(std::string_view slug) { return *project_markers_by_slug(rt_.log().index()).find(slug); }

  testing::TestRuntime rt_;
};

TEST_F(SuggestionLedger, OffersOfKnownNamesWriteNothing) {
  put_project("harbor-rollout", "Harbor Rollout", ProjectStatus::tracked, {"HB-Work"});
  put_project("quay", "Quay", ProjectStatus::dismissed);
  // Merged into a dismissed project. An offer of its name is judged by the project it leads to,
  // hence "quay" and closed below.
  put_project("old-quay", "Old Quay", ProjectStatus::proposed, {}, "quay");
  const std::size_t before = rows();
  // Letter case and the hyphen do not matter: "hb work" matches the alias "HB-Work". The result
  // names the project that owns the alias, not a slug made from the offered label.
  EXPECT_EQ(offer(offer_of("hb work")), (OfferResult{"harbor-rollout", OfferOutcome::tracked}));
  EXPECT_EQ(offer(offer_of("OLD quay!")), (OfferResult{"quay", OfferOutcome::closed}));
  // Nothing but punctuation: no slug to propose under.
  EXPECT_EQ(offer(offer_of("\u2014!!")).outcome, OfferOutcome::closed);
  EXPECT_EQ(rows(), before);
}

TEST_F(SuggestionLedger, RepeatedOffersCountClaimsOnTheFirstPayload) {
  ProjectOffer first = offer_of("Kestrel");
  // An explicit kind of none is written as an empty string. That differs from leaving the kind
  // unset, which writes no such member.
  first.kind = TermKind::none;
  EXPECT_EQ(offer(first), (OfferResult{"kestrel", OfferOutcome::suggested}));
  EXPECT_EQ(project_of("kestrel").status, ProjectStatus::proposed);
  EXPECT_EQ(project_of("kestrel").source, ProjectSource::engine);
  EXPECT_EQ(payload_text("d2:project-suggestion:kestrel"),
            R"({"key":"d2:project-suggestion:kestrel","project_slug":"kestrel","label":"Kestrel","evidence":"read",)"
            R"("rationale":"why","cited_ref":"mail-1","cited_quote":"the quote","claim_count":1,"status":"open",)"
            R"("kind":""})");
  // The same project in another spelling, with a new rationale and the spread flag set. None of
  // that reaches the row: label, evidence and rationale stay as first written, and only the count
  // goes from 1 to 2.
  ProjectOffer second = offer_of("KESTREL");
  second.rationale = "another reason";
  second.term_spread = true;
  offer(second);
  // The re-read keeps a kind only when it is truthy, so the empty kind goes.
  EXPECT_EQ(payload_text("d2:project-suggestion:kestrel"),
            R"({"key":"d2:project-suggestion:kestrel","project_slug":"kestrel","label":"Kestrel","evidence":"read",)"
            R"("rationale":"why","cited_ref":"mail-1","cited_quote":"the quote","claim_count":2,"status":"open"})");
  // An offer that brings its own count is not added to the stored one: the result is 7, not 2 + 7
  // = 9.
  ProjectOffer counted = offer_of("Kestrel");
  counted.claim_count = 7;
  offer(counted);
  EXPECT_EQ(fsl::row_field_text(*newest("d2:project-suggestion:kestrel"), "claim_count"), "7");
  // Three offers have written three rows, yet the version is 4, because it is that of the schema.
  EXPECT_EQ(fsl::row_version(*newest("d2:project-suggestion:kestrel")), 4u);
}

TEST_F(SuggestionLedger, AHandWrittenSuggestionWithoutStatusCountsAsOpen) {
  put_project("osprey", "Osprey", ProjectStatus::proposed);
  // Version 9 is registered as taking any fields, so a row without key and status can be stored.
  testing::accept_any_fields(rt_, "project-suggestion", 9);
  testing::put_row(rt_, "d2:project-suggestion:osprey", "project-suggestion",
                   R"({"project_slug":"osprey","label":"Osprey","claim_count":"2","evidence":"term-spread"})",
                   fsl::Epistemic::inferred, 9);
  // The offer repairs what the row lacks. The key is filled in, missing texts become empty, the
  // status becomes open, and the count stored as the text "2" is read as a number and raised to 3.
  // The evidence "term-spread" is kept, although this offer does not set the flag.
  offer(offer_of("osprey"));
  EXPECT_EQ(payload_text("d2:project-suggestion:osprey"),
            R"({"key":"d2:project-suggestion:osprey","project_slug":"osprey","label":"Osprey",)"
            R"("evidence":"term-spread","rationale":"","cited_ref":"","cited_quote":"","claim_count":3,)"
            R"("status":"open"})");
}

TEST_F(SuggestionLedger, ANewLabelOnATakenSlugGetsTheNextFreeSlug) {
  // Holds the slug "north-quay" under an unrelated label, so the offer of "North Quay" does not
  // count as a known name but still finds its slug taken. The next project blocks "-2" as well,
  // although it is untracked, which leaves "-3".
  put_project("north-quay", "Harbour Works", ProjectStatus::tracked);
  put_project("north-quay-2", "Pier Two", ProjectStatus::untracked);
  const ProjectRecord held = project_of("north-quay");
  const std::size_t marker_rows = rt_.log().index().rows_for_key("d2:project:north-quay").size();
  EXPECT_EQ(offer(offer_of("North Quay")), (OfferResult{"north-quay-3", OfferOutcome::suggested}));
  EXPECT_EQ(project_of("north-quay"), held);
  // Equal records alone would not reveal a rewrite with the same content; the unchanged row count
  // does.
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:project:north-quay").size(), marker_rows);
  EXPECT_EQ(project_of("north-quay-3").label, "North Quay");

  // A slug at the length limit keeps within it.
  const std::string long_label(64, 'a');
  put_project(long_label, "Other Name", ProjectStatus::tracked);
  // The label gives the slug of 64 letters that is already taken.
  OfferResult cut = offer(offer_of(long_label + " "));
  ASSERT_EQ(cut.outcome, OfferOutcome::suggested);
  // The base is shortened to make room for the suffix: 62 letters plus the two characters of "-2"
  // are 64 again.
  EXPECT_EQ(cut.slug, std::string(62, 'a') + "-2");
}

// Dropping closes the suggestion, and the project behind it is dismissed only while it is still
// proposed.
TEST_F(SuggestionLedger, DroppingRewritesTheRowAndDismissesAProposedProject) {
  put_project("harbor", "Harbor", ProjectStatus::tracked);
  ProjectOffer wording = offer_of("Kestrel");
  wording.offered_for = "harbor";
  wording.confidence = 0.5;
  wording.kind = TermKind::project;
  offer(wording);
  const std::string key = "d2:project-suggestion:kestrel";
  // Kind and rationale are replaced by the ones given here; citation, count and confidence stay.
  ASSERT_TRUE(drop_project_suggestion(rt_.runtime(), "d2-judge-0001", key, TermKind::ticket, "a ticket"));
  // "offered_for" goes; the last member ("kind") takes its place.
  EXPECT_EQ(payload_text(key),
            R"({"key":"d2:project-suggestion:kestrel","project_slug":"kestrel","label":"Kestrel","evidence":"read",)"
            R"("rationale":"a ticket","cited_ref":"mail-1","cited_quote":"the quote","claim_count":1,)"
            R"("status":"dropped","kind":"ticket","confidence":0.5})");
  EXPECT_EQ(project_of("kestrel").status, ProjectStatus::dismissed);

  // A tracked project is left alone; two equal writes are two rows.
  put_project("tern", "Tern", ProjectStatus::proposed);
  offer(offer_of("Tern"));
  // The project becomes tracked between the offer and the drop, so the drop must not touch its
  // marker.
  put_project("tern", "Tern", ProjectStatus::tracked);
  const std::size_t markers = rt_.log().index().rows_for_key("d2:project:tern").size();
  const std::size_t suggestions = rt_.log().index().rows_for_key("d2:project-suggestion:tern").size();
  ASSERT_TRUE(drop_project_suggestion(rt_.runtime(), "d2-judge-0001", "d2:project-suggestion:tern", TermKind::none, ""));
  ASSERT_TRUE(drop_project_suggestion(rt_.runtime(), "d2-judge-0001", "d2:project-suggestion:tern", TermKind::none, ""));
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:project:tern").size(), markers);
  // Both drops append a row even though the second changes nothing. Repeating a drop is harmless
  // to the state but not free of writes.
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:project-suggestion:tern").size(), suggestions + 2);

  const std::size_t before = rows();
  // An unknown key is a success that writes nothing, not an error.
  ASSERT_TRUE(drop_project_suggestion(rt_.runtime(), "d2-judge-0001", "d2:project-suggestion:none", TermKind::none, ""));
  EXPECT_EQ(rows(), before);
}

TEST_F(SuggestionLedger, ConfidenceIsWrittenOnlyWhenGivenAndIntegralAsAnInteger) {
  offer(offer_of("Kestrel"));
  const std::string key = "d2:project-suggestion:kestrel";
  // The status stays open while kind, rationale, target and confidence are set; the last member,
  // the counts, is left out at first.
  SuggestionUpdate update{key, "open", TermKind::project, "r", std::string("harbor"), 1.0, std::nullopt};
  ASSERT_TRUE(write_project_suggestion(rt_.runtime(), "d2-judge-0001", update));
  EXPECT_NE(payload_text(key).find(R"("offered_for":"harbor","confidence":1})"), std::string::npos) << payload_text(key);
  // The text "1" could also come from a floating-point value, so the stored type is checked too. A
  // fraction such as 0.72 keeps its decimals.
  EXPECT_TRUE(newest(key)->at("confidence").is_int64());
  update.confidence = 0.72;
  update.counts = testing::object_of(R"({"inside":3,"outside":1})");
  ASSERT_TRUE(write_project_suggestion(rt_.runtime(), "d2-judge-0001", update));
  // The re-read puts "kind" after "confidence"; new "counts" go last.
  EXPECT_NE(payload_text(key).find(R"("confidence":0.72,"kind":"project","counts":{"inside":3,"outside":1}})"),
            std::string::npos)
      << payload_text(key);
  // An unset optional means "leave as it is", not "remove": the next row still carries 0.72 and
  // the earlier counts.
  update.confidence.reset();
  update.counts.reset();
  ASSERT_TRUE(write_project_suggestion(rt_.runtime(), "d2-judge-0001", update));
  EXPECT_NE(payload_text(key).find(R"("confidence":0.72,"counts":{"inside":3,"outside":1})"), std::string::npos);

  // Only status and kind change. The target, confidence, counts and the rationale "r" from the
  // last update are carried along.
  ASSERT_TRUE(suggestion_back_to_candidate(rt_.runtime(), "d2-judge-0002", key, TermKind::meeting));
  EXPECT_EQ(payload_text(key),
            R"({"key":"d2:project-suggestion:kestrel","project_slug":"kestrel","label":"Kestrel","evidence":"read",)"
            R"("rationale":"r","cited_ref":"mail-1","cited_quote":"the quote","claim_count":1,"status":"candidate",)"
            R"("offered_for":"harbor","confidence":0.72,"counts":{"inside":3,"outside":1},"kind":"meeting"})");
  // Raises the count by one, from 1 to 2, also while the suggestion is only a candidate.
  ASSERT_TRUE(count_suggestion_claim(rt_.runtime(), "d2-judge-0003", key));
  EXPECT_EQ(fsl::row_field_text(*newest(key), "claim_count"), "2");
}

TEST_F(SuggestionLedger, FoldingFilesTheSuggestionThenMergesItsProject) {
  put_project("harbor", "Harbor", ProjectStatus::tracked);
  offer(offer_of("Kestrel"));
  // Gives the offered project a link, so the fold has something to move.
  ClaimProjectLink link;
  link.key = "d2:link:c1:kestrel";
  link.claim_ref = "c1";
  link.project_slug = "kestrel";
  ASSERT_TRUE(write_claim_project_link(rt_.runtime(), "test-intent", link.key, claim_project_link_payload(link)));
  const std::size_t before = rows();
  ASSERT_TRUE(fold_project_suggestion(rt_.runtime(), "d2-judge-0001", "d2:project-suggestion:kestrel", "harbor",
                                      TermKind::project, "a project of Harbor", nullptr));
  std::vector<std::string> keys;
  for (const fsl::SharedRow& row : rt_.rows_after(before)) keys.emplace_back(fsl::row_key(*row));
  // The suggestion is filed as folded before its project is marked as merged; then the link is
  // written under Harbor and the old one retracted.
  EXPECT_EQ(keys, (std::vector<std::string>{"d2:project-suggestion:kestrel", "d2:project:kestrel",
                                            "d2:link:c1:harbor", "d2:link:c1:kestrel"}));
  EXPECT_EQ(fsl::row_field_text(*newest("d2:project-suggestion:kestrel"), "status"), "folded");
  // A fold records its target in "offered_for", next to the status "folded".
  EXPECT_EQ(fsl::row_field_text(*newest("d2:project-suggestion:kestrel"), "offered_for"), "harbor");
  EXPECT_EQ(project_of("kestrel").merged_into, "harbor");
}

// Kestrel is offered again after Osprey. It keeps its first place and appears once, with a count
// of 2.
TEST_F(SuggestionLedger, TheCurrentListHasOneRecordPerKeyInFirstOrder) {
  offer(offer_of("Kestrel"));
  offer(offer_of("Osprey"));
  offer(offer_of("Kestrel"));
  std::vector<ProjectSuggestion> current = current_project_suggestions(rt_.log().index());
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].key, "d2:project-suggestion:kestrel");
  EXPECT_EQ(current[0].claim_count, 2);
  EXPECT_EQ(current[0].status, "open");
  EXPECT_EQ(current[1].project_slug, "osprey");
  // No kind was offered, so the field is unset and not an empty string.
  EXPECT_FALSE(current[1].kind);
}

// What the term judge is shown: a suggestion that still waits ("open" with no `into`, or
// "candidate", whatever its kind) on a project that is proposed and not merged.
TEST(ShownToTermJudge, AWaitingSuggestionOnAProposedUnmergedProject) {
  ProjectRecords records;
  // The slug is copied into the record first, because it is moved into the key when the record is
  // stored.
  const auto project = [&](std::string slug, ProjectStatus status, std::optional<std::string> merged_into = {}) {
    ProjectRecord record;
    record.slug = slug;
    record.status = status;
    record.merged_into = std::move(merged_into);
    records.put(std::move(slug), std::move(record));
  };
  project("proposed", ProjectStatus::proposed);
  project("tracked", ProjectStatus::tracked);
  project("folded", ProjectStatus::proposed, "tracked");
  struct Case {
    const char* status;
    std::optional<std::string> into;
    std::optional<std::string> kind;
    const char* project;
    bool shown;
  };
  // A target in "into" rules out an open suggestion but not a candidate, and a kind makes no
  // difference to either. The last three cases depend on the project alone: tracked, merged away,
  // or without a record, which counts as not shown.
  const Case cases[] = {
      {"open", std::nullopt, std::nullopt, "proposed", true},
      {"open", std::nullopt, "product", "proposed", true},
      {"open", "tracked", std::nullopt, "proposed", false},  // the owner folded it
      {"candidate", std::nullopt, "product", "proposed", true},
      {"candidate", "tracked", std::nullopt, "proposed", true},
      {"dropped", std::nullopt, std::nullopt, "proposed", false},
      {"open", std::nullopt, std::nullopt, "tracked", false},
      {"open", std::nullopt, std::nullopt, "folded", false},
      {"candidate", std::nullopt, std::nullopt, "missing", false},
  };
  for (const Case& c : cases) {
    ProjectSuggestion suggestion;
    suggestion.status = c.status;
    suggestion.into = c.into;
    suggestion.kind = c.kind;
    suggestion.project_slug = c.project;
    // Unset values are printed as "-" in the failure text, so a failing case can be recognised
    // from its message.
    EXPECT_EQ(shown_to_term_judge(suggestion, records), c.shown)
        << c.status << " into=" << c.into.value_or("-") << " kind=" << c.kind.value_or("-") << " " << c.project;
  }
}

}  // namespace
}  // namespace ovik_kl::d2
