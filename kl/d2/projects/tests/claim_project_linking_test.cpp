/*
 * Runs claim-to-project links through apply_claim_project_link on a test runtime and checks both
 * the outcome and the rows it appends. The fixture tests seed earlier rows, note the log size,
 * link, and compare what was added since. Where a test passes a ProjectLinkIndex, it builds the
 * index after seeding and reuses it, so each call sees what the calls before it changed. The
 * LinkRanks tests skip the log and call the ranking functions on links held in memory.
 */
#include "kl/d2/projects/claim_project_linking.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using LinkRows = std::vector<std::string>;

// The key stays unset; the relinking test below shows that the index ends up with one built from
// claim and project, such as "d2:link:c1:a".
ClaimProjectLink new_link(std::string_view claim, std::string_view project, std::string_view rule,
                          std::string_view kind, std::string_view basis = "{}") {
  ClaimProjectLink link;
  link.claim_ref = std::string(claim);
  link.project_slug = std::string(project);
  link.rule = std::string(rule);
  link.evidence_kind = std::string(kind);
  link.cited_ref = "mail-1";
  link.basis = testing::object_of(basis);
  return link;
}

// Links written through the real linking, read back as "key rule kind retracted reason
// retracted_by" per row written.
class LinkingLedger : public ::testing::Test {
 protected:
  LinkingLedger() : rt_({"CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1", "PROJECT_MARKER_V2"}) {}

  // A failed call is reported by the EXPECT and then reads as `refused`, so a test that expects
  // `refused` still fails when the call returned an error.
  LinkOutcome link(const ClaimProjectLink& link, bool ignore_declined = false, ProjectLinkIndex* index = nullptr) {
    auto outcome = apply_claim_project_link(rt_.runtime(), "d2-link-test", link, index, ignore_declined);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().display());
    return outcome.value_or(LinkOutcome::refused);
  }

  // Appends a prior row under "d2:link:<claim>:<project>".
  void stored(std::string_view claim, std::string_view project, std::string_view kind, std::string_view tail = "") {
    // The tail lands directly after "retracted":, so it has to begin with the boolean and may go
    // on with further members: `true,"reason":"unlinked"` closes the object as a retracted link
    // with a reason. An empty tail writes false.
    testing::put_row(rt_, fmt::format("d2:link:{}:{}", claim, project), "claim-project-link",
                     fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":)"
                                 R"({{"kind":"{}"}},"basis":{{}},"retracted":{}}})",
                                 claim, project, kind, tail.empty() ? "false" : tail));
  }

  // The basis holds a member of its own so that the superseding test can see it kept beside the
  // one that is added.
  void declined(std::string_view key, std::string_view claim, std::string_view project) {
    testing::put_row(rt_, key, "claim-project-verdict",
                     fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","verdict":"declined",)"
                                 R"("rule":"judge-thread/v1","basis":{{"tier":1}},"rationale":"r","ai_trace_ref":"t"}})",
                                 claim, project));
  }

  // Expects a log size taken earlier with size() and gives one line per later row, in the order
  // written. A field is printed only when the row has it, so a missing reason shows up as a
  // missing word.
  LinkRows rows_since(std::size_t before) {
    LinkRows rows;
    for (const core::fsl::SharedRow& row : rt_.rows_after(before)) {
      std::string line = fmt::format("{} {}", core::fsl::row_key(*row), core::fsl::row_field_text(*row, "_schema"));
      for (std::string_view field : {"retracted", "reason", "retracted_by", "verdict"})
        if (row->contains(field)) line += fmt::format(" {}={}", field, core::fsl::row_field_text(*row, field));
      rows.push_back(std::move(line));
    }
    return rows;
  }

  std::size_t size() { return rt_.log().rows().size(); }

  testing::TestRuntime rt_;
};

// Lower ranks are stronger: read is 1 and thread is 4, as the rank test below shows. The winner is
// written first, and the retraction after it names the winner's key. The weaker newcomer writes no
// row at all. Separate claims keep the two halves from affecting each other.
TEST_F(LinkingLedger, AStrongerLinkDisplacesAWeakerOneAndAWeakerOneIsKeptOut) {
  stored("c1", "a", "thread");
  std::size_t before = size();
  EXPECT_EQ(link(new_link("c1", "b", "read/v1", "read")), LinkOutcome::linked);
  EXPECT_EQ(rows_since(before), (LinkRows{"d2:link:c1:b claim-project-link retracted=false",
                                          "d2:link:c1:a claim-project-link retracted=true reason=outranked "
                                          "retracted_by=d2:link:c1:b"}));

  stored("c2", "a", "read");
  // Taken again because the seeded row for c2 has itself lengthened the log.
  before = size();
  EXPECT_EQ(link(new_link("c2", "b", "thread/v1", "thread")), LinkOutcome::outranked);
  EXPECT_EQ(rows_since(before), LinkRows{});
}

// The shared index carries the state from call to call. The second thread link only ties with the
// first and is refused; the term link is stronger and replaces the record under the same key.
TEST_F(LinkingLedger, RelinkingOneProjectNeedsAStrongerKindAndKeepsOneRecord) {
  ProjectLinkIndex index = build_project_link_index(rt_.log().index());
  EXPECT_EQ(link(new_link("c1", "a", "thread/v1", "thread"), false, &index), LinkOutcome::linked);
  EXPECT_EQ(link(new_link("c1", "a", "thread/v1", "thread"), false, &index), LinkOutcome::refused);
  EXPECT_EQ(link(new_link("c1", "a", "term/v1", "term"), false, &index), LinkOutcome::linked);
  ASSERT_EQ(index.links.find("c1")->size(), 1u);
  EXPECT_EQ(index.links.find("c1")->front().key, "d2:link:c1:a");
  EXPECT_EQ(index.links.find("c1")->front().evidence_kind, "term");
  // Two rows for three calls: the refused one wrote nothing, and the replacement is a newer row
  // under the same key, with no separate retraction.
  EXPECT_EQ(core::fsl::rows_of_schema(rt_.log().index(), "claim-project-link").size(), 2u);
}

TEST_F(LinkingLedger, AnOwnersUnlinkRefusesAllButAnAuthoredLink) {
  stored("c1", "a", "read", R"(true,"reason":"unlinked")");
  // Has to follow the seeding, or the index would not hold the unlink that refuses the term link.
  ProjectLinkIndex index = build_project_link_index(rt_.log().index());
  EXPECT_EQ(link(new_link("c1", "a", "term/v1", "term"), false, &index), LinkOutcome::refused);
  EXPECT_EQ(link(new_link("c1", "a", "authored/v1", "authored"), false, &index), LinkOutcome::linked);
  // The authored link also clears the unlink from the index, so later calls with this index no
  // longer meet it.
  EXPECT_FALSE(index.unlinked.find("c1")->contains("a"));
  const core::fsl::SharedRow written = core::fsl::latest_row_by_key(rt_.log().index(), "d2:link:c1:a");
  EXPECT_EQ(core::fsl::row_field_text(*written, "_epistemic"), "observed");
}

// A decline stops the judge and term links, but not the name-match link, which goes through
// without the ignore flag. The flag lets a judge link through as well.
TEST_F(LinkingLedger, ADeclineRefusesJudgeAndTermLinksUntilIgnoredAndIsThenSuperseded) {
  struct Case {
    std::string rule;
    std::string kind;
    bool ignore_declined;
    LinkOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"judge-thread/v1", "judge", false, LinkOutcome::refused},
      {"term/v1", "term", false, LinkOutcome::refused},
      {"read/v1", "name-match", false, LinkOutcome::linked},
      {"judge-recall/v1", "judge", true, LinkOutcome::linked},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh claim for each case, c0 to c3, so that no case meets links or verdicts left by
    // another.
    const std::string claim = fmt::format("c{}", n++);
    const std::string verdict = "d2:verdict:" + claim;
    declined(verdict, claim, "a");
    EXPECT_EQ(link(new_link(claim, "a", c.rule, c.kind), c.ignore_declined), c.outcome) << c.rule;
    const core::fsl::SharedRow newest = core::fsl::latest_row_by_key(rt_.log().index(), verdict);
    // A refused link must leave the decline standing as the newest row under its key.
    if (c.outcome != LinkOutcome::linked) {
      EXPECT_EQ(core::fsl::row_field_text(*newest, "verdict"), "declined") << c.rule;
      continue;
    }
    // The superseding row goes under the verdict's own key and repeats the decline's members in
    // order, changing only the verdict word and adding the link's key to the basis.
    EXPECT_EQ(ovik_kl::testing::payload_text(*newest),
              fmt::format(R"({{"claim_ref":"{0}","project_slug":"a","verdict":"superseded","rule":"judge-thread/v1",)"
                          R"("basis":{{"tier":1,"superseded_by":"d2:link:{0}:a"}},"rationale":"r","ai_trace_ref":"t"}})",
                          claim))
        << c.rule;
  }
}

// A pair link is ranked by the source_kind in its basis, so one derived from a read link gets 1. A
// missing or unranked source gives 9, while the same "mixed-thread" as a link's own kind has no
// rank at all.
TEST(LinkRanks, PairLinksTakeTheRankOfTheirSourceKind) {
  struct Case {
    std::string kind;
    std::string basis;
    std::optional<int> rank;
  };
  const std::vector<Case> cases = {
      {"pair", R"({"source_kind":"read"})", 1}, {"pair", R"({"source_kind":"mixed-thread"})", 9},
      {"pair", "{}", 9},                        {"authored", "{}", 0},
      {"thread", "{}", 4},                      {"mixed-thread", "{}", std::nullopt},
      {"", "{}", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(link_rule_rank(new_link("c", "p", "pair/v1", c.kind, c.basis)), c.rank) << c.kind << " " << c.basis;
}

TEST(LinkRanks, ALinkWithoutARankNeitherBlocksNorIsDisplaced) {
  const std::vector<ClaimProjectLink> current = {new_link("c", "a", "thread/v1", "mixed-thread"),
                                                 new_link("c", "b", "thread/v1", "thread")};
  const LinkDecision decision = link_outranks(new_link("c", "d", "read/v1", "read"), current, {}, {});
  // The read link outranks the thread link on b and displaces it. The link on a has no rank to
  // compare, so it stays and does not block the new one.
  EXPECT_EQ(decision.outcome, LinkOutcome::linked);
  ASSERT_EQ(decision.displaced.size(), 1u);
  EXPECT_EQ(decision.displaced[0].project_slug, "b");
  // An unranked link of the same project lifts the same-project check.
  const std::vector<ClaimProjectLink> same = {new_link("c", "d", "thread/v1", "thread"),
                                              new_link("c", "d", "thread/v1", "odd")};
  // The thread link alone would refuse an equal newcomer, as in the relinking test; the "odd" one
  // beside it makes the difference.
  EXPECT_EQ(link_outranks(new_link("c", "d", "thread/v1", "thread"), same, {}, {}).outcome, LinkOutcome::linked);
  // The other direction: a newcomer without a rank displaces nothing, not even the thread link on
  // b.
  EXPECT_EQ(link_outranks(new_link("c", "x", "thread/v1", "odd"), current, {}, {}).displaced.size(), 0u);
}

}  // namespace
}  // namespace ovik_kl::d2
