/*
 * Pins down the small filters and selections that the read views are put together from. Most take
 * plain lists and return a subset or a rendering, with the input order kept, so the expected
 * values fix order and repeats as well as content. Those that ask about stored rows get a runtime,
 * write through the gate and pass the log's index. The last test picks one project link out of
 * several by project state, rank and key.
 */
#include "kl/d2/read/read_view_steps.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/d2/projects/link_pick.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::object_of;
using testing::TestRuntime;

fsl::SharedRow row_of(std::string_view text) { return fsl::make_stored_row(object_of(text)); }

std::vector<fsl::SharedRow> rows_of(std::initializer_list<std::string_view> texts) {
  std::vector<fsl::SharedRow> rows;
  for (std::string_view text : texts) rows.push_back(row_of(text));
  return rows;
}

TEST(ReadViewSteps, TokenFilters) {
  // The second text is a single character outside the BMP. It counts as two UTF-16 units, so it
  // stays while "a" is dropped. For the code-like filter letters alone and digits alone fail, and
  // "a1" is dropped although it mixes both.
  const std::vector<std::string> texts{"a", "\xF0\x90\x80\x80", "ab", "a1", "a1b", "abc", "123", "q3x9"};
  EXPECT_EQ(multi_unit_texts(texts), (std::vector<std::string>{"\xF0\x90\x80\x80", "ab", "a1", "a1b", "abc", "123",
                                                                "q3x9"}));
  EXPECT_EQ(code_like_tokens(texts), (std::vector<std::string>{"a1b", "q3x9"}));
}

TEST(ReadViewSteps, SlugTokensAreRunsOfLowerCaseLettersAndDigits) {
  // Upper case is not folded first but separates like any other character, so Q3x gives only 3x.
  // Runs of separators and empty text give no tokens, not empty ones.
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"q3-budget rev2", {"q3", "budget", "rev2"}},
      {"Q3x", {"3x"}},
      {"a1b2", {"a1b2"}},
      {"caf\xC3\xA9-bar", {"caf", "bar"}},  // a non-ASCII letter separates
      {"-- \t", {}},
      {"", {}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(split_slug_tokens(text), tokens) << text;
}

TEST(ReadViewSteps, KeysWithCounterpartyReadTheNewestRowOfEachKey) {
  TestRuntime rt;
  // A schema without field definitions, so the notes can carry any members through the gate.
  rt.log().registry().insert(core::schemas::SchemaDefinition{"note", 1, "experimental", true, {}});
  auto put = [&](std::string_view key, std::string_view members) {
    fsl::Row row = fsl::stamped_row(key, "note", 1, rt.actor_id(), testing::kTestNowText, "test-intent",
                                    fsl::Epistemic::derived);
    for (auto& member : object_of(members)) row[member.key()] = member.value();
    ASSERT_TRUE(core::gate_write(rt.log(), std::move(row)).has_value());
  };
  put("k1", R"({"to":"ann"})");
  put("k2", R"({"to":"ann"})");
  put("k2", R"({"to":"bo"})");  // moved away from ann
  put("k3", R"({})");           // no counterparty
  put("k4", R"({"to":"ann"})");
  // Returns nothing when the member is absent, which is not the same as an empty name. That is why
  // asking for "" finds no keys below, not even k3.
  const RowCounterparty to = [](fsl::RowView row) -> std::optional<std::string> {
    if (!row.contains("to")) return std::nullopt;
    return fsl::row_field_text(row, "to");
  };
  // k4 stands before k1 here and in the result, so the order of this list counts and not the order
  // of writing. k9 has no rows and is skipped.
  const std::vector<std::string> keys{"k4", "k1", "k2", "k3", "k9"};
  EXPECT_EQ(keys_with_counterparty(keys, rt.log().index(), to, "ann"), (std::vector<std::string>{"k4", "k1"}));
  EXPECT_EQ(keys_with_counterparty(keys, rt.log().index(), to, "bo"), (std::vector<std::string>{"k2"}));
  EXPECT_TRUE(keys_with_counterparty(keys, rt.log().index(), to, "").empty());
}

TEST(ReadViewSteps, ThreadHandlesWithoutTheExcludedOnesEachOnceInThreadOrder) {
  core::OrderedTextMap<std::vector<std::string>> handles;
  handles.put("t1", {"ann@x.test", "me@x.test", "bo@x.test"});
  handles.put("t2", {"cy@x.test", "ann@x.test"});
  core::OrderedTextSet owner;
  owner.insert("me@x.test");
  // Threads are walked in this order and not in the map's, so cy from t2 comes first. ann is in
  // both threads and is kept where first met, the owner's address is filtered out, and the unknown
  // t9 adds nothing.
  const std::vector<std::string> threads{"t2", "t9", "t1"};
  EXPECT_EQ(thread_handles_without(threads, handles, owner).texts(),
            (std::vector<std::string>{"cy@x.test", "ann@x.test", "bo@x.test"}));
  EXPECT_TRUE(thread_handles_without(std::vector<std::string>{"t9"}, handles, owner).empty());
  EXPECT_EQ(thread_handles_without(std::vector<std::string>{"t1"}, handles, {}).size(), 3u);
}

TEST(ReadViewSteps, RowSelections) {
  // Only the boolean true retires a row: the string "true" does not, nor does a missing member. A
  // row without a slug gives an empty text and a numeric slug gives its digits.
  std::vector<fsl::SharedRow> rows = rows_of({R"({"slug":"a","retired":true})", R"({"slug":"b","retired":"true"})",
                                              R"({"retired":false})", R"({"slug":1})"});
  EXPECT_EQ(unretired_slugs(rows), (std::vector<std::string>{"b", "", "1"}));

  // The reference must be a string equal to the key, so the array holding "k" does not match. Both
  // matching rows are returned, in list order.
  std::vector<fsl::SharedRow> links =
      rows_of({R"({"claim_ref":"k","n":1})", R"({"claim_ref":"k2"})", R"({"claim_ref":["k"]})", R"({"claim_ref":"k","n":2})"});
  std::string picked;
  for (const auto& row : collect_rows_for_claim_ref(links, "k")) picked += js::js_stringify(row);
  EXPECT_EQ(picked, R"({"claim_ref":"k","n":1}{"claim_ref":"k","n":2})");
}

TEST(ReadViewSteps, NamesWithText) {
  // alpha is listed twice and both entries hold y, so its name comes back twice: repeats are kept.
  // beta holds y as well but is not among the allowed names.
  const std::vector<NamedTexts> entries{{"alpha", {"x", "y"}}, {"beta", {"y"}}, {"gamma", {"y"}}, {"alpha", {"y"}}};
  const std::vector<std::string> allowed{"alpha", "gamma"};
  EXPECT_EQ(names_with_text(entries, allowed, "y"), (std::vector<std::string>{"alpha", "gamma", "alpha"}));
  EXPECT_TRUE(names_with_text(entries, allowed, "z").empty());
}

TEST(ReadViewSteps, RefsWithIdentityRetryReadTheCounterOfTheRecognitionStage) {
  TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  Abstention retried{AbstentionStage::recognition, AbstentionReason::malformed_output, "identity:r2", "d", "p", {}};
  ASSERT_TRUE(record_abstention(rt.runtime(), "test-intent", retried, true).has_value());
  // Recorded just like the first but under the marker stage. A lookup that went by subject alone
  // would return r3 too.
  Abstention other_stage{AbstentionStage::marker, AbstentionReason::malformed_output, "identity:r3", "d", "p", {}};
  ASSERT_TRUE(record_abstention(rt.runtime(), "test-intent", other_stage, true).has_value());
  const std::vector<std::string> refs{"r1", "r2", "r3"};
  EXPECT_EQ(refs_with_identity_retry(refs, rt.log().index()), (std::vector<std::string>{"r2"}));
}

TEST(ReadViewSteps, MailBlocks) {
  // The second mail has no text, yet its block keeps the empty line between the markers, so the
  // layout does not depend on the content.
  const std::vector<RefText> mails{{"r1", "hello"}, {"r2", ""}};
  EXPECT_EQ(labelled_mail_blocks(mails),
            (std::vector<std::string>{"=== ref=r1 ===\nhello\n=== end ===", "=== ref=r2 ===\n\n=== end ==="}));
  EXPECT_EQ(mail_ref_blocks(mails), (std::vector<std::string>{"MAIL ref=r1\nhello", "MAIL ref=r2\n"}));
}

TEST(ReadViewSteps, LiveCommitmentsKeepProposedAndOpen) {
  std::vector<Commitment> commitments(4);
  // The ids are the positions in this array, so the expected "13" means open at 1 and proposed at
  // 3, in input order.
  const CommitmentState states[] = {CommitmentState::done, CommitmentState::open, CommitmentState::declined,
                                    CommitmentState::proposed};
  for (std::size_t i = 0; i < 4; ++i) {
    commitments[i].id = std::to_string(i);
    commitments[i].state = states[i];
  }
  std::string ids;
  for (const Commitment& commitment : live_commitments(commitments)) ids += commitment.id;
  EXPECT_EQ(ids, "13");
}

ClaimProjectLink candidate(std::string key, std::string project, std::string kind) {
  ClaimProjectLink link;
  link.key = std::move(key);
  link.project_slug = std::move(project);
  link.evidence_kind = std::move(kind);
  return link;
}

TEST(LinkPick, LiveProjectStrongestRankThenSmallestKey) {
  ProjectRecords projects;
  // A tracked and a proposed project both count as live and can win a link; the dismissed one
  // cannot.
  for (auto [slug, status] : {std::pair{"p", ProjectStatus::tracked}, std::pair{"q", ProjectStatus::proposed},
                              std::pair{"d", ProjectStatus::dismissed}}) {
    ProjectRecord record;
    record.slug = slug;
    record.status = status;
    projects.put(slug, record);
  }
  ProjectRecord merged;
  merged.slug = "m";
  merged.merged_into = "p";
  projects.put("m", merged);

  struct Case {
    std::vector<ClaimProjectLink> links;
    std::string winner;  // "" for none
  };
  // At equal rank the smaller key wins, so k1 beats k2 although listed second. Rank goes before
  // key: read on k2 beats thread on k1. A project that is out removes its link before ranking, so
  // in the fourth case pair on k9 wins over authored on the dismissed project. With no live
  // project or no links there is no winner.
  const std::vector<Case> cases{
      {{candidate("k2", "p", "read"), candidate("k1", "q", "read")}, "k1"},
      {{candidate("k1", "p", "thread"), candidate("k2", "q", "read")}, "k2"},
      {{candidate("k1", "m", "authored"), candidate("k2", "d", "authored")}, ""},
      {{candidate("k1", "d", "authored"), candidate("k9", "p", "pair")}, "k9"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::optional<ClaimProjectLink> picked = pick_first_candidate(c.links, projects);
    EXPECT_EQ(picked ? picked->key : "", c.winner);
  }
}

}  // namespace
}  // namespace ovik_kl::d2
