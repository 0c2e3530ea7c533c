/*
 * Tests the folding of one project into another, first as a plan and then as rows. The plan tests
 * call plan_project_merge on a link index held in memory and compare the ordered steps it returns,
 * as well as the index, which it changes in place. The ledger tests run merge_project_into on a
 * test runtime and read the log to see the folded marker and the moved links. Throughout, "f" is
 * the project folded away and "t" the one that survives.
 */
#include "kl/d2/projects/project_merge.hpp"

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Builds a link with a fixed citation. The rule stays "read/v1" unless given, whatever the
// evidence kind, so in the plan cases it is the kind that varies.
ClaimProjectLink merge_link(std::string claim, std::string slug, std::string kind,
                            std::string rule = "read/v1") {
  ClaimProjectLink link;
  // The key must be built before the next two lines move claim and slug away. Claim "c" and slug
  // "f" give "d2:link:c:f".
  link.key = "d2:link:" + claim + ":" + slug;
  link.claim_ref = std::move(claim);
  link.project_slug = std::move(slug);
  link.rule = std::move(rule);
  link.evidence_kind = std::move(kind);
  link.cited_ref = "mail-1";
  // Gives the basis one member, so tests can see that it survives a move and that "merged_from" is
  // placed after it.
  link.basis["tier"] = 1;
  return link;
}

ProjectLinkIndex index_of(std::initializer_list<ClaimProjectLink> links) {
  ProjectLinkIndex index;
  // Links are grouped by claim and keep the order of the list within a claim. The index's set of
  // unlinked projects stays empty; a test that needs it fills it itself.
  for (const ClaimProjectLink& link : links) index.links.slot(link.claim_ref).push_back(link);
  return index;
}

/// "write <key>" or "retract <key> <reason> <retracted_by>" per step.
std::vector<std::string> step_lines(const std::vector<MergeStep>& steps) {
  std::vector<std::string> lines;
  for (const MergeStep& step : steps) {
    lines.push_back(step.form == MergeStep::Form::write
                        ? "write " + step.link.key
                        : "retract " + step.link.key + " " + step.reason + " " + step.retracted_by);
  }
  return lines;
}

TEST(ProjectMergePlan, EachLinkIsDecidedAgainstTheIndexAsEarlierStepsLeftIt) {
  struct Case {
    const char* name;
    ProjectLinkIndex index;
    std::vector<std::string> steps;
  };
  ProjectLinkIndex unlinked = index_of({merge_link("c", "f", "read")});
  // Records that claim "c" was taken off "t" by the owner. The plan then writes no link to "t",
  // though the link to "f" still goes.
  unlinked.unlinked.slot("c").insert("t");
  // Read evidence outranks thread and term evidence here, but a link already held by the survivor
  // stands even against a weaker "f" link, and a move beaten by a third project is not written. In
  // all five cases the "f" link is retracted as "merged" and names the "t" key, also where no link
  // to "t" exists. The first case lists its claims as c3, c1, c2 and expects steps for c1, c2, c3.
  Case cases[] = {
      {"three claims in key order",
       index_of({merge_link("c3", "f", "read"), merge_link("c1", "f", "read"), merge_link("c2", "f", "thread")}),
       {"write d2:link:c1:t", "retract d2:link:c1:f merged d2:link:c1:t", "write d2:link:c2:t",
        "retract d2:link:c2:f merged d2:link:c2:t", "write d2:link:c3:t", "retract d2:link:c3:f merged d2:link:c3:t"}},
      {"a stronger link to the survivor stands",
       index_of({merge_link("c", "f", "thread"), merge_link("c", "t", "read")}),
       {"retract d2:link:c:f merged d2:link:c:t"}},
      {"a weaker third project is displaced",
       index_of({merge_link("c", "f", "read"), merge_link("c", "x", "thread")}),
       {"write d2:link:c:t", "retract d2:link:c:x outranked d2:link:c:t", "retract d2:link:c:f merged d2:link:c:t"}},
      {"a stronger third project outranks the move",
       index_of({merge_link("c", "f", "term"), merge_link("c", "x", "read")}),
       {"retract d2:link:c:f merged d2:link:c:t"}},
      {"the owner unlinked the survivor", unlinked, {"retract d2:link:c:f merged d2:link:c:t"}},
  };
  // Taken by non-const reference because planning edits the case's own index.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step_lines(plan_project_merge(c.index, "f", "t")), c.steps);
    // Whatever was decided for a claim, the index must hold no link to the folded project
    // afterwards.
    for (const auto& [claim, links] : c.index.links.entries()) {
      for (const ClaimProjectLink& link : links) EXPECT_NE(link.project_slug, "f") << link.key;
    }
  }
}

TEST(ProjectMergePlan, TheMovedLinkKeepsItsEvidenceAndNamesWhereItCameFrom) {
  ProjectLinkIndex index = index_of({merge_link("c", "f", "thread", "judge-thread/v1")});
  // Stands for the trace of an earlier merge. The move overwrites it with "f", so a link names
  // only the last project it came from.
  index.links.slot("c")[0].basis["merged_from"] = "older";
  std::vector<MergeStep> steps = plan_project_merge(index, "f", "t");
  // One write and one retraction. Only the written link is compared: it keeps rule, evidence and
  // tier, and changes project and "merged_from".
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(js::js_stringify(claim_project_link_payload(steps[0].link)),
            R"({"claim_ref":"c","project_slug":"t","rule":"judge-thread/v1","evidence":{"kind":"thread",)"
            R"("cited_ref":"mail-1","cited_span":[0,0],"cited_quote":"","rationale":""},)"
            R"("basis":{"tier":1,"merged_from":"f"},"retracted":false})");
  // The moved link takes the old one's place in the index and does not sit beside it.
  ASSERT_EQ(index.links.find("c")->size(), 1u);
  EXPECT_EQ(index.links.find("c")->front().key, "d2:link:c:t");
}

class ProjectMergeLedger : public ::testing::Test {
 protected:
  ProjectMergeLedger() {
    if (!register_project_schemas(rt_.runtime())) throw std::runtime_error("project schemas");
  }
  // Writes a marker directly, with the slug doubling as label. The row is marked observed, which
  // lets a test tell it from the merge's own row.
  void project(std::string slug) {
    ProjectRecord record;
    record.slug = slug;
    record.label = slug;
    if (!project_marker_draft(rt_.runtime(), "test-intent", record, fsl::Epistemic::observed)) {
      throw std::runtime_error("marker");
    }
  }
  void link(const ClaimProjectLink& link) {
    if (!write_claim_project_link(rt_.runtime(), "test-intent", link.key, claim_project_link_payload(link))) {
      throw std::runtime_error("link");
    }
  }
  testing::TestRuntime rt_;
};

// Links are stored for c2, c1, c3 and moved in the order c1, c2, c3. No index is passed, so the
// links have to come from the log.
TEST_F(ProjectMergeLedger, MergingMarksTheFoldAndMovesEveryLinkOnce) {
  project("f");
  project("t");
  for (const char* claim : {"c2", "c1", "c3"}) link(merge_link(claim, "f", "read"));
  const std::size_t before = rt_.log().rows().size();
  auto moved = merge_project_into(rt_.runtime(), "d2-merge-0001", "f", "t", nullptr);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, 3u);

  std::vector<std::string> lines;
  for (const fsl::SharedRow& row : rt_.rows_after(before)) {
    std::string line = std::string(fsl::row_key(*row));
    // The reason is printed as JSON and therefore appears in quotes. A marker row has neither
    // reason nor basis and stays a bare key.
    if (js::ValueView reason = row->if_contains("reason")) line += " " + js::js_stringify(*reason);
    if (js::ValueView basis = row->if_contains("basis")) {
      // Only the last member of the basis is shown. It is "merged_from" on a moved link and "tier"
      // on a retraction, so the retracted row is seen to keep its old basis. Stepping back from
      // the end needs a non-empty basis, which merge_link provides.
      line += " " + std::string((basis->as_object().end() - 1)->key());
    }
    lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "d2:project:f", "d2:link:c1:t merged_from", "d2:link:c1:f \"merged\" tier",
                       "d2:link:c2:t merged_from", "d2:link:c2:f \"merged\" tier", "d2:link:c3:t merged_from",
                       "d2:link:c3:f \"merged\" tier"}));
  fsl::RowView marker = *rt_.rows_after(before).front();
  std::string last_payload_key;
  for (const auto& member : marker) {
    if (!member.key().starts_with("_")) last_payload_key = member.key();
  }
  EXPECT_EQ(last_payload_key, "merged_into");
  EXPECT_EQ(fsl::row_version(marker), 2u);
  // The first marker of "f" was observed; the row written by the merge is inferred and does not
  // inherit that.
  EXPECT_EQ(fsl::row_epistemic(marker), fsl::Epistemic::inferred);
  EXPECT_EQ(fsl::row_field_text(*fsl::latest_row_by_key(rt_.log().index(), "d2:link:c1:f"), "retracted_by"),
            "d2:link:c1:t");

  const std::size_t after = rt_.log().rows().size();
  // A second merge of the same pair, a merge of "t" into itself and one of an unknown project all
  // succeed with a count of 0 and add no row.
  auto again = merge_project_into(rt_.runtime(), "d2-merge-0002", "f", "t", nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(*merge_project_into(rt_.runtime(), "d2-merge-0003", "t", "t", nullptr), 0u);
  EXPECT_EQ(*merge_project_into(rt_.runtime(), "d2-merge-0004", "nobody", "t", nullptr), 0u);
  EXPECT_EQ(rt_.log().rows().size(), after);
}

// The survivor already holds the claim by a read link, which is stronger than the thread link
// being moved.
TEST_F(ProjectMergeLedger, ARefusedMoveStillRetractsTheOldLink) {
  project("f");
  project("t");
  link(merge_link("c", "f", "thread", "thread/v1"));
  link(merge_link("c", "t", "read"));
  // Built after both links are in the log, since this index, and not a fresh one, is given to the
  // merge.
  ProjectLinkIndex index = build_project_link_index(rt_.log().index());
  auto moved = merge_project_into(rt_.runtime(), "d2-merge-0001", "f", "t", &index);
  ASSERT_TRUE(moved);
  // The result counts links written to the survivor, so a merge that only retracts reports 0.
  EXPECT_EQ(*moved, 0u);
  fsl::SharedRow old = fsl::latest_row_by_key(rt_.log().index(), "d2:link:c:f");
  EXPECT_EQ(fsl::row_field_text(*old, "reason"), "merged");
  EXPECT_EQ(fsl::row_field_text(*old, "retracted_by"), "d2:link:c:t");
  // Still its single row: the standing link was not rewritten.
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:link:c:t").size(), 1u);
  // The given index holds the plan's changes.
  ASSERT_EQ(index.links.find("c")->size(), 1u);
  EXPECT_EQ(index.links.find("c")->front().key, "d2:link:c:t");
}

}  // namespace
}  // namespace ovik_kl::d2

namespace ovik_kl::d2 {
namespace {

// Leaves out the link to the folded project and keeps the others in index order. A slug the claim
// is not linked to leaves out nothing, so all three come back, which also shows that the first
// call left the index unchanged. A claim not in the index gives an empty result.
TEST(ProjectMergePlan, TheLinksAMergeWeighsAreTheClaimsOthers) {
  ProjectLinkIndex index = index_of({merge_link("c", "f", "read"), merge_link("c", "x", "thread"),
                                     merge_link("c", "y", "term")});
  std::vector<std::string> keys;
  for (const ClaimProjectLink& link : links_kept_by_merge(index, "c", "f")) keys.push_back(link.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"d2:link:c:x", "d2:link:c:y"}));
  EXPECT_EQ(links_kept_by_merge(index, "c", "nobody").size(), 3u);
  EXPECT_TRUE(links_kept_by_merge(index, "absent", "f").empty());
}

}  // namespace
}  // namespace ovik_kl::d2
