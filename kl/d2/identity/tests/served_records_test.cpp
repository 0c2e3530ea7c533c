/*
 * Checks how stored rows are read and filtered before they are served: the text of missing fields,
 * the memberships, abstentions, claims and subject records that are kept, and the folding of
 * project links. The filters run on JSON rows parsed in place, while the link test writes to a
 * ledger and folds the current rows read back from it. Project records steer two of the tests:
 * their status decides which subject records are hidden, and their merges redirect links.
 */
#include "kl/d2/identity/served_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/reader_fixtures.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::parse_row;

TEST(ServedRecordFields, MissingFieldsReadTheEcmaScriptWay) {
  core::fsl::Row row = parse_row(R"({"slug":null,"value":7,"title":null})");
  // A field that is present but null reads as "null" and an absent one as "undefined". `title_or`
  // makes no such difference: a null title takes the fallback just as a missing one does.
  EXPECT_EQ(field_text_or_undefined(row, "slug"), "null");
  EXPECT_EQ(field_text_or_undefined(row, "value"), "7");
  EXPECT_EQ(field_text_or_undefined(row, "missing"), "undefined");
  EXPECT_EQ(title_or(row, "fallback"), "fallback");
  EXPECT_EQ(title_or(parse_row(R"({"title":"T"})"), "fallback"), "T");
  // The fallback is plain text to `title_or`, so the "undefined" read from a missing slug passes
  // through as the title.
  EXPECT_EQ(title_or(parse_row("{}"), field_text_or_undefined(parse_row("{}"), "slug")), "undefined");
}

TEST(ServedRecordFilters, RealmMembershipsAndAbstentions) {
  struct Case {
    std::string_view row;
    bool kept;
  };
  // Realm and unit kind decide together: in the same realm an artifact is dropped and an article
  // kept. A null realm without a unit kind is kept.
  for (Case c : std::initializer_list<Case>{
           {R"({"realm":"business-ground","unit_kind":"artifact"})", false},
           {R"({"realm":"business-ground","unit_kind":"identity-marker"})", false},
           {R"({"realm":"business-ground","unit_kind":"article"})", true},
           {R"({"realm":null})", true},
       }) {
    EXPECT_EQ(keeps_realm_membership(parse_row(c.row)), c.kept) << c.row;
  }
  // For an out-of-realm row of the realm stage the subject's prefix decides: identities and
  // artifacts go, records stay. The last case keeps an identity at the marker stage, so that rule
  // is bound to the stage; it also shows that the text "true" does not count as retracted.
  for (Case c : std::initializer_list<Case>{
           {R"({"reason":"ungrounded","subject":"d2:record:x"})", false},
           {R"({"subject":"d2:record:x"})", false},
           {R"({"reason":"over-size","subject":"conflict:1"})", false},
           {R"({"stage":"realm","reason":"out-of-realm","subject":"d2:identity:x"})", false},
           {R"({"stage":"realm","reason":"out-of-realm","subject":"d2:artifact:x"})", false},
           {R"({"stage":"realm","reason":"out-of-realm","subject":"d2:record:x"})", true},
           {R"({"stage":"realm","reason":"out-of-realm","subject":"d2:record:x","retracted":true})", false},
           {R"({"stage":"marker","reason":"out-of-realm","subject":"d2:identity:x","retracted":"true"})", true},
       }) {
    EXPECT_EQ(keeps_abstention(parse_row(c.row)), c.kept) << c.row;
  }
}

TEST(ServedRecordFilters, LiveClaimsAndUnretiredRows) {
  // The map leads from a replaced claim to its successor. Only the key side hides a claim, so
  // "d2:claim:new" stays live.
  SupersessionMap superseded;
  superseded.put("d2:claim:old", "d2:claim:new");
  EXPECT_TRUE(keeps_live_claim(parse_row(R"({"_key":"d2:claim:new","retracted":false})"), superseded));
  EXPECT_FALSE(keeps_live_claim(parse_row(R"({"_key":"d2:claim:old"})"), superseded));
  EXPECT_FALSE(keeps_live_claim(parse_row(R"({"_key":"d2:claim:x","retracted":true})"), superseded));
  // A claim without `_key` cannot be looked up in the map, and the filter throws instead of
  // choosing an answer.
  EXPECT_THROW(keeps_live_claim(parse_row("{}"), superseded), InternalFault);
  EXPECT_TRUE(keeps_unretired(parse_row(R"({"retired":"true"})")));
  EXPECT_FALSE(keeps_unretired(parse_row(R"({"retired":true})")));
}

ProjectRecords projects_on_file() {
  ProjectRecords projects;
  for (auto [slug, status] : {std::pair{"roof", ProjectStatus::tracked}, std::pair{"deck", ProjectStatus::dismissed}}) {
    ProjectRecord record;
    record.slug = slug;
    record.label = slug;
    record.status = status;
    projects.put(slug, record);
  }
  return projects;
}

TEST(ServedRecordFilters, SubjectRecordsOfProjectsNoLongerLiveAreHidden) {
  ProjectRecords projects = projects_on_file();
  // "roof" is given twice and "ghost" has no record: the live set must hold "roof" once and pass
  // over the slug it cannot find.
  std::vector<std::string> slugs = {"roof", "deck", "roof", "ghost"};
  // The liveness rule is passed in by the caller. This one depends on the order of the
  // `ProjectStatus` values: tracked must not come after proposed, and dismissed must, or the set
  // below changes.
  auto live_by_status = [](const ProjectRecords& records, std::string_view slug) {
    const ProjectRecord* record = records.find(slug);
    return record != nullptr && !record->merged_into && record->status <= ProjectStatus::proposed;
  };
  OrderedTextSet live = live_project_slugs(slugs, projects, live_by_status);
  EXPECT_EQ(live.texts(), (std::vector<std::string>{"roof"}));

  struct Case {
    std::string_view row;
    bool kept;
  };
  // "deck" has a project record but is not live, so it is hidden when its only kind is project or
  // when no kind is given. A second kind or an `adopted_by` keeps it. "ann" has no project record
  // and stays even as a project, until `retired` hides her row.
  for (Case c : std::initializer_list<Case>{
           {R"({"slug":"deck","subject_kind":["project"]})", false},
           {R"({"slug":"deck"})", false},
           {R"({"slug":"deck","subject_kind":["project","person"]})", true},
           {R"({"slug":"deck","subject_kind":["project"],"adopted_by":"roof"})", true},
           {R"({"slug":"roof","subject_kind":["project"]})", true},
           {R"({"slug":"ann","subject_kind":["project"]})", true},
           {R"({"slug":"ann","retired":true})", false},
       }) {
    EXPECT_EQ(keeps_subject_record(parse_row(c.row), projects, live), c.kept) << c.row;
  }
}

}  // namespace
}  // namespace ovik_kl::d2

namespace ovik_kl::d2 {
namespace {

// A smaller link than the default reader's, to show that the fold works with whatever type its
// parser returns.
struct LinkStandIn {
  std::string key;
  std::string claim_ref;
  std::string project_slug;
  bool retracted = false;
  std::optional<std::string> reason;
};

// The braces fill the members in their declared order, so both orders must change together. The
// first three are all strings, and a swap among them would still compile.
LinkStandIn parse_link_stand_in(core::fsl::RowView row) {
  return {std::string(core::fsl::row_key(row)), core::fsl::row_field_text(row, "claim_ref"),
          core::fsl::row_field_text(row, "project_slug"), core::fsl::row_field_is_true(row, "retracted"),
          core::fsl::row_field_truthy_text(row, "reason")};
}

TEST(ServedProjectLinks, NewestRowPerKeyWithProjectsResolvedThroughMerges) {
  testing::ReaderLedger ledger({"CLAIM_PROJECT_LINK_V1"});
  auto link = [&](std::string_view key, std::string_view claim, std::string_view project, std::string_view tail) {
    // Doubled braces come out as single ones in `fmt`. The tail lands right behind the last fixed
    // field, so it has to begin with its own comma.
    ledger.put("claim-project-link", 1, key,
               fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":{{}},"basis":{{}}{}}})",
                           claim, project, tail));
  };
  link("l1", "c1", "old-roof", R"(,"retracted":false)");
  link("l2", "c1", "deck", R"(,"retracted":false)");
  // Same key as the row before, so this newer row replaces it: "l2" no longer links "c1" to "deck"
  // but reports the pair as unlinked.
  link("l2", "c1", "deck", R"(,"retracted":true,"reason":"unlinked")");
  link("l3", "c2", "old-roof", R"(,"retracted":true,"reason":"unlinked")");
  // Retracted for another reason than "unlinked", so it yields neither a link nor an unlinked
  // entry. That is why "c2" lists only "roof" as unlinked below.
  link("l4", "c2", "deck", R"(,"retracted":true,"reason":"excluded-term")");
  link("l5", "c2", "deck", R"(,"retracted":false)");
  ProjectRecords projects;
  ProjectRecord old_roof;
  old_roof.slug = "old-roof";
  // Sends "old-roof" to "roof" both for the live link "l1" and for the retracted "l3", whose
  // unlinked entry must name the surviving project.
  old_roof.merged_into = "roof";
  projects.put("old-roof", old_roof);
  ProjectRecord roof;
  roof.slug = "roof";
  projects.put("roof", roof);

  auto served = served_project_links(ledger.current("claim-project-link"), projects, parse_link_stand_in);
  std::vector<std::string> links;
  for (const auto& [claim, list] : served.links.entries()) {
    for (const auto& l : list) links.push_back(claim + ":" + l.key + "->" + l.project_slug);
  }
  EXPECT_EQ(links, (std::vector<std::string>{"c1:l1->roof", "c2:l5->deck"}));
  ASSERT_EQ(served.unlinked.size(), 2u);
  EXPECT_EQ(served.unlinked.find("c1")->texts(), (std::vector<std::string>{"deck"}));
  EXPECT_EQ(served.unlinked.find("c2")->texts(), (std::vector<std::string>{"roof"}));

  // Without a parser argument the default reader is used, and the same rows must fold to the same
  // result.
  auto read = served_project_links(ledger.current("claim-project-link"), projects);
  ASSERT_EQ(read.links.size(), 2u);
  EXPECT_EQ(read.links.find("c1")->at(0).project_slug, "roof");
  EXPECT_EQ(read.links.find("c1")->at(0).key, "l1");
  EXPECT_EQ(read.unlinked.find("c2")->texts(), (std::vector<std::string>{"roof"}));
}

}  // namespace
}  // namespace ovik_kl::d2
