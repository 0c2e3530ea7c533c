#include "kl/d2/projects/project_acts.hpp"

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

ProjectRecord project(std::string slug, std::string label, ProjectStatus status = ProjectStatus::tracked) {
  ProjectRecord record;
  record.slug = std::move(slug);
  record.label = std::move(label);
  record.status = status;
  return record;
}

ProjectRecords records_of(std::initializer_list<ProjectRecord> list) {
  ProjectRecords records;
  for (const ProjectRecord& record : list) records.put(record.slug, record);
  return records;
}

TEST(ProjectActs, TrackingChoosesTheRecordByMatchKey) {
  ProjectRecord harbor = project("harbor-rollout", "harbor-rollout!");
  ProjectRecord aliased = project("quay", "Quay", ProjectStatus::dismissed);
  aliased.aliases.push_back(ProjectAlias{"Dock Work", std::nullopt, std::nullopt, 1, AliasKind::name, AliasSource::owner});
  ProjectRecord folded = project("old", "Old Name", ProjectStatus::untracked);
  folded.merged_into = "harbor-rollout";
  ProjectRecord lost = project("lost", "Lost");
  lost.merged_into = "gone";
  ProjectRecords records = records_of({harbor, aliased, folded, lost});

  struct Case {
    const char* label;
    const char* description;
    const char* slug;
    bool write;
    bool is_new;
  };
  const Case cases[] = {
      {"Harbor Rollout", "", "harbor-rollout", false, false},     // tracked, unchanged
      {"Harbor Rollout", "the port", "harbor-rollout", true, false},
      {"dock-work", "", "quay", true, true},                      // by alias, dismissed comes back
      {"OLD name", "", "harbor-rollout", false, false},           // the survivor of a merge
      {"Brand New", "", "brand-new", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto plan = track_project_record(records, c.label, c.description);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->record.slug, c.slug);
    EXPECT_EQ(plan->write, c.write);
    EXPECT_EQ(plan->is_new, c.is_new);
    EXPECT_EQ(plan->record.status, ProjectStatus::tracked);
  }
  EXPECT_EQ(track_project_record(records, "Harbor Rollout", "")->record.label, "harbor-rollout!");
  auto missing = track_project_record(records, "lost", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "TypeError: Cannot read properties of undefined (reading 'status')");
  EXPECT_EQ(missing.error().size(), 65u);
}

TEST(ProjectActs, SeedingWritesOneMarkerAndRejectsNamesWithoutLettersOrDigits) {
  testing::TestRuntime rt;
  auto rejected = seed_project_from_name(rt.runtime(), kIngestProjectsIntent, "!!!", std::nullopt);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().door_text(),
            "Error: trackProjectByLabel: '!!!' has no usable name (blank or punctuation-only)");

  // Registered as the surface would at boot, so the seed's one row can be seen alone.
  ASSERT_TRUE(register_project_schemas(rt.runtime()));
  const std::size_t before = rt.log().rows().size();
  auto seeded = seed_project_from_name(rt.runtime(), kIngestProjectsIntent, "  Harbor ", std::nullopt);
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(*seeded, "harbor");
  auto written = rt.rows_after(before);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(testing::written_text(*written[0]),
            "{\"_key\":\"d2:project:harbor\",\"_schema\":\"project-marker\",\"_version\":2,\"_projection_version\":1,"
            "\"_actor\":\"" + rt.actor_id() +
                "\",\"_created_at\":\"2024-01-15T10:00:00.000Z\",\"_intent_id\":\"d2-ingest-projects\","
                "\"_epistemic\":\"observed\",\"slug\":\"harbor\",\"label\":\"Harbor\",\"aliases\":[],"
                "\"description\":\"\",\"source\":\"owner\",\"status\":\"tracked\",\"excluded_terms\":[]}");

  // Seeding it again changes nothing; a new description is a new marker, even though the
  // newest marker is the seed's own.
  ASSERT_TRUE(seed_project_from_name(rt.runtime(), kIngestProjectsIntent, "harbor", ""));
  EXPECT_EQ(rt.log().rows().size(), before + 1);
  ASSERT_TRUE(seed_project_from_name(rt.runtime(), kIngestProjectsIntent, "Harbor", "the port"));
  ProjectRecords records = project_markers_by_slug(rt.log().index());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.find("harbor")->description, "the port");
}

TEST(ProjectActs, MarkerRowsReadBackAsTheirRecords) {
  ProjectRecord record = project("harbor", "Harbor", ProjectStatus::proposed);
  record.source = ProjectSource::engine;
  record.aliases.push_back(ProjectAlias{"hb", "d2:artifact:x", "the hb rollout", 0.5, AliasKind::term, AliasSource::read});
  record.aliases.push_back(ProjectAlias{"Harbour", std::nullopt, std::nullopt, 1, AliasKind::name, AliasSource::owner});
  record.excluded_terms = {"beta build"};
  record.cited_ref = "d2:artifact:x";
  record.merged_into = "port";
  EXPECT_EQ(js::js_stringify(boost::json::value(project_marker_payload(record))),
            R"({"slug":"harbor","label":"Harbor","aliases":[{"text":"hb","kind":"term","source":"read","confidence":0.5,)"
            R"("cited_ref":"d2:artifact:x","cited_quote":"the hb rollout"},{"text":"Harbour","kind":"name","source":"owner",)"
            R"("confidence":1}],"description":"","source":"engine","status":"proposed","cited_ref":"d2:artifact:x",)"
            R"("merged_into":"port","excluded_terms":["beta build"]})");
  fsl::Row row = project_marker_payload(record);
  EXPECT_EQ(read_project_record(row), record);

  // Alias defaults: a legacy string element, and a cited alias without a source.
  auto aliases = read_project_aliases(testing::object_of(R"({"a":["legacy",{"text":"x","cited_ref":"r"}]})").at("a").as_array());
  EXPECT_EQ(aliases[0], (ProjectAlias{"", std::nullopt, std::nullopt, 1, AliasKind::name, AliasSource::owner}));
  EXPECT_EQ(aliases[1], (ProjectAlias{"x", "r", std::nullopt, 0.9, AliasKind::name, AliasSource::read}));
}

TEST(ProjectActs, MergeChainsStopAtTheEndOrACycle) {
  ProjectRecord a = project("a", "A");
  a.merged_into = "b";
  ProjectRecord b = project("b", "B");
  b.merged_into = "a";
  ProjectRecord c = project("c", "C");
  c.merged_into = "d";
  ProjectRecords records = records_of({a, b, c});
  EXPECT_EQ(resolve_project_merge(records, "a"), "a");
  EXPECT_EQ(resolve_project_merge(records, "c"), "d");
  EXPECT_EQ(resolve_project_merge(records, "zzz"), "zzz");
}

}  // namespace
}  // namespace ovik_kl::d2

namespace ovik_kl::d2 {
namespace {

class ProjectActHandlers : public ::testing::Test {
 protected:
  ProjectActHandlers() : door_(std::make_shared<IngestDoor>()) {
    if (!register_project_schemas(rt_.runtime())) throw std::runtime_error("project schemas");
    register_project_handlers(rt_.runtime().dispatcher, door_);
  }

  boost::json::object act(std::string_view kind, std::string_view payload, std::string requester = "owner") {
    auto receipt = rt_.dispatch(kind, testing::object_of(payload), std::move(requester));
    if (!receipt) throw std::runtime_error(receipt.error());
    last_intent_ = receipt->intent_id;
    if (!receipt->outcome.is_answered()) return {{"refused", std::string(receipt->outcome.message())}};
    return receipt->outcome.output();
  }

  std::vector<fsl::SharedRow> markers() { return fsl::rows_of_schema(rt_.log().index(), kProjectMarkerKind); }
  ProjectRecord current(std::string_view slug) { return *project_markers_by_slug(rt_.log().index()).find(slug); }
  std::deque<BackfillRequest> backfills() { return door_->state().backfill_queue; }

  testing::TestRuntime rt_;
  std::shared_ptr<IngestDoor> door_;
  std::string last_intent_;
};

std::string answer(const boost::json::object& object) { return js::js_stringify(boost::json::value(object)); }

TEST_F(ProjectActHandlers, TrackingANewProjectAsksForAFullSearch) {
  EXPECT_EQ(answer(act("d2.project.track", R"({"label":" Harbor Rollout ","description":"the port"})")),
            R"({"slug":"harbor-rollout"})");
  ASSERT_EQ(markers().size(), 1u);
  EXPECT_EQ(fsl::row_version(*markers()[0]), 2u);
  EXPECT_EQ(fsl::row_epistemic(*markers()[0]), fsl::Epistemic::observed);
  EXPECT_EQ(fsl::row_key(*markers()[0]), "d2:project:harbor-rollout");
  EXPECT_EQ(fsl::row_intent_id(*markers()[0]), last_intent_);
  EXPECT_FALSE(markers()[0]->contains("_projection_version"));
  EXPECT_EQ(current("harbor-rollout").description, "the port");
  EXPECT_EQ(backfills(), (std::deque<BackfillRequest>{{"harbor-rollout", BackfillTrigger::TrackProject, {}}}));
  EXPECT_EQ(answer(act("d2.project.track", R"({"label":"  "})")), R"({"refused":"label is required"})");
}

TEST_F(ProjectActHandlers, TrackingATrackedProjectOnlyAddsItsNewWordings) {
  act("d2.project.track", R"({"label":"Harbor"})");
  const std::size_t before = markers().size();
  act("d2.project.track", R"({"label":"harbor!","aliases":["x",5,"","  ","X"]})");
  // x and 5, once each; no marker of the track itself.
  EXPECT_EQ(markers().size(), before + 2);
  std::vector<std::string> texts;
  for (const ProjectAlias& alias : current("harbor").aliases) texts.push_back(alias.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "5"}));
  EXPECT_EQ(backfills(), (std::deque<BackfillRequest>{{"harbor", BackfillTrigger::TrackProject, {}},
                                                      {"harbor", BackfillTrigger::Alias, "x"},
                                                      {"harbor", BackfillTrigger::Alias, "5"}}));
}

TEST_F(ProjectActHandlers, UntrackAndTrackAgainComesBackWithAFullSearch) {
  act("d2.project.track", R"({"label":"Harbor"})");
  EXPECT_EQ(answer(act("d2.project.untrack", R"({"slug":"harbor"})")), R"({"slug":"harbor"})");
  const std::size_t before = markers().size();
  act("d2.project.untrack", R"({"slug":"harbor"})");
  EXPECT_EQ(markers().size(), before);
  EXPECT_EQ(current("harbor").status, ProjectStatus::untracked);
  EXPECT_EQ(answer(act("d2.project.untrack", R"({"slug":"nope"})")), R"({"refused":"no project nope"})");
  act("d2.project.track", R"({"label":"Harbor"})");
  EXPECT_EQ(current("harbor").status, ProjectStatus::tracked);
  EXPECT_EQ(backfills().size(), 2u);
  EXPECT_EQ(backfills().back().trigger, BackfillTrigger::TrackProject);
}

// A dismissed project comes back with one tracked marker, its new wordings each on a
// marker of their own, and one full search instead of a search per wording.
TEST_F(ProjectActHandlers, TrackingADismissedProjectAsksForOneFullSearch) {
  ProjectOffer offer;
  offer.label = "Osprey";
  ASSERT_TRUE(offer_project_suggestion(rt_.runtime(), "d2-offer-0001", offer));
  act("d2.project.dismiss", R"({"key":"d2:project-suggestion:osprey"})");
  ASSERT_EQ(current("osprey").status, ProjectStatus::dismissed);
  const std::size_t before = markers().size();
  EXPECT_EQ(answer(act("d2.project.track", R"({"label":"osprey","aliases":["Osprey Line"]})")),
            R"({"slug":"osprey"})");
  EXPECT_EQ(markers().size(), before + 2);
  EXPECT_EQ(fsl::row_field_text(*markers()[before], "status"), "tracked");
  EXPECT_EQ(current("osprey").aliases.size(), 1u);
  EXPECT_EQ(backfills(), (std::deque<BackfillRequest>{{"osprey", BackfillTrigger::TrackProject, {}}}));
}

TEST_F(ProjectActHandlers, UpdateChangesOnlyWhatThePayloadNames) {
  act("d2.project.track", R"({"label":"Harbor","description":"the port"})");
  const std::size_t before = markers().size();
  act("d2.project.update", R"({"slug":"harbor","aliases":["hb","pier"]})");
  EXPECT_EQ(markers().size(), before + 2);
  EXPECT_EQ(backfills(), (std::deque<BackfillRequest>{{"harbor", BackfillTrigger::TrackProject, {}},
                                                      {"harbor", BackfillTrigger::Alias, "hb"},
                                                      {"harbor", BackfillTrigger::Alias, "pier"}}));
  EXPECT_EQ(current("harbor").description, "the port");
  act("d2.project.update", R"({"slug":"harbor","label":"Harbor Two"})");
  EXPECT_EQ(current("harbor").description, "the port");
  EXPECT_EQ(current("harbor").label, "Harbor Two");
  act("d2.project.update", R"({"slug":"harbor","description":null})");
  EXPECT_EQ(current("harbor").description, "");
  EXPECT_EQ(answer(act("d2.project.update", R"({"slug":"zzz"})")), R"({"refused":"no project zzz"})");
}

TEST_F(ProjectActHandlers, AStruckTermDropsItsWordingsAndRetractsItsLinks) {
  act("d2.project.track", R"({"label":"Harbor","aliases":["Beta Build","pier"]})");
  // Two links of the project: one by the term, one by a name match; one of another project.
  auto link_row = [&](std::string key, std::string project, std::string kind, std::string basis) {
    core::HandlerContext context{rt_.actor_id(), rt_.runtime().clock, rt_.runtime(), rt_.log()};
    core::Intent intent;
    intent.intent_id = "test-links";
    ClaimProjectLink link;
    link.key = key;
    link.claim_ref = "d2:claim:1";
    link.project_slug = project;
    link.rule = kind == "term" ? "term/v1" : kind == "thread" ? "thread/v1" : "name-match/v1";
    link.evidence_kind = kind;
    link.basis = testing::object_of(basis);
    ASSERT_TRUE(write_act_row(context, intent, key, kClaimProjectLinkKind, claim_project_link_payload(link)));
  };
  link_row("d2:link:d2:claim:1:harbor", "harbor", "term", R"({"term":"beta build"})");
  link_row("d2:link:d2:claim:2:harbor", "harbor", "name-match", R"({"matched":"BETA builds"})");
  link_row("d2:link:d2:claim:3:other", "other", "term", R"({"term":"beta build"})");
  // Drawn from the first link's thread: it goes with the link it came from.
  link_row("d2:link:d2:claim:4:harbor", "harbor", "thread", R"({"from":"d2:link:d2:claim:1:harbor"})");

  act("d2.project.update", R"({"slug":"harbor","excluded_terms":["Beta Build"]})");
  ProjectRecord record = current("harbor");
  EXPECT_EQ(record.excluded_terms, (std::vector<std::string>{normalize_words("Beta Build")}));
  ASSERT_EQ(record.aliases.size(), 1u);
  EXPECT_EQ(record.aliases[0].text, "pier");
  auto retracted = [&](std::string_view key) {
    auto history = rt_.log().index().rows_for_key(key);
    return fsl::row_field_is_true(*history.back(), "retracted");
  };
  EXPECT_TRUE(retracted("d2:link:d2:claim:1:harbor"));
  EXPECT_EQ(fsl::row_field_text(*rt_.log().index().rows_for_key("d2:link:d2:claim:1:harbor").back(), "reason"),
            "excluded-term");
  EXPECT_TRUE(retracted("d2:link:d2:claim:2:harbor"));
  EXPECT_FALSE(retracted("d2:link:d2:claim:3:other"));
  EXPECT_TRUE(retracted("d2:link:d2:claim:4:harbor"));
  // A struck wording is never added again.
  const std::size_t before = markers().size();
  act("d2.project.update", R"({"slug":"harbor","aliases":["BETA  build"]})");
  EXPECT_EQ(markers().size(), before);
}

TEST_F(ProjectActHandlers, ALabelWithoutALetterOrDigitIsRefusedAndNeverMatches) {
  // A project whose label folds to nothing must not catch every such label.
  ProjectRecord blank = project("", "\u2014", ProjectStatus::dismissed);
  ProjectRecords records = records_of({blank});
  auto plan = track_project_record(records, "???", "");
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->is_new);
  EXPECT_EQ(plan->record.label, "???");

  const std::size_t before = rt_.log().rows().size();
  EXPECT_EQ(answer(act("d2.project.track", R"({"label":"Проект"})")),
            R"x({"refused":"label needs a letter or digit (a-z, 0-9)"})x");
  // Only the dispatch trace of the refused intent is new.
  for (const fsl::SharedRow& row : rt_.rows_after(before)) EXPECT_NE(fsl::row_schema(*row), kProjectMarkerKind);
  EXPECT_TRUE(backfills().empty());
}

TEST_F(ProjectActHandlers, AnAgentWithoutADelegationIsRefused) {
  auto refused = act("d2.project.track", R"({"label":"Harbor"})", "agent:x");
  EXPECT_TRUE(refused.contains("refused"));
  EXPECT_TRUE(markers().empty());
  EXPECT_TRUE(backfills().empty());
}

TEST(ProjectActDescriptors, EveryActNamesItsCode) {
  ASSERT_EQ(project_act_descriptors().size(), 8u);
  for (std::size_t code = 0; code < 8; ++code) {
    EXPECT_EQ(project_act_code(project_act_descriptors()[code].act), static_cast<ProjectActCode>(code));
  }
  EXPECT_EQ(project_act_code("track"), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::d2
