/*
 * Pins down how refusals are recorded, counted, settled and retracted, by running each operation
 * on a test ledger and reading the written rows back. Recording can touch two rows: the abstention
 * itself, keyed by stage, subject and reason, and a retry counter keyed by stage and a hash of the
 * subject. Three counted attempts settle a subject, and a retraction that finds open rows sets its
 * counter back to zero. The tests compare keys, row order and row counts, so a change to any of
 * these in the ledger format shows up here.
 */
#include "kl/d2/rows/abstentions.hpp"

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::TestRuntime;
using testing::written_text;

// Both row kinds are registered because a counted refusal writes one row of each.
TestRuntime abstention_runtime() { return TestRuntime({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"}); }

// Gives the rows under one key as stored text, in the order the index yields them, so a test can
// check both the content and the number of versions.
std::vector<std::string> texts_of_key(TestRuntime& rt, std::string_view key) {
  std::vector<std::string> texts;
  for (const auto& row : rt.log().index().rows_for_key(key)) texts.push_back(written_text(*row));
  return texts;
}

// Calls with the same subject give equal refusals, which the repeat tests rely on; the last
// member, the count, is left unset.
Abstention sample(std::string subject = "Q3 plan") {
  return Abstention{AbstentionStage::article, AbstentionReason::no_grounded_facts, std::move(subject),
                    "no fact grounded", "openai", std::nullopt};
}

// The expected keys are written out in full instead of being computed, so a change to the slug,
// the cut or the hash fails here even if it is applied consistently.
TEST(AbstentionKeys, FollowTheSlugAndHashRules) {
  struct Case {
    AbstentionStage stage;
    std::string subject;
    AbstentionReason reason;
    std::string key;
  };
  const Case cases[] = {
      {AbstentionStage::article, "Q3 plan / budget (second)", AbstentionReason::no_grounded_facts,
       "d2:abstain:article:Q3-plan-budget-second:no-grounded-facts:32ce32a3"},
      {AbstentionStage::marker, "?!", AbstentionReason::ungrounded, "d2:abstain:marker::ungrounded:545f940d"},
      // 61 slug characters cut to 48; the hash still tells the two subjects apart.
      {AbstentionStage::realm, std::string(30, 'a') + " " + std::string(30, 'b'), AbstentionReason::out_of_realm,
       "d2:abstain:realm:" + std::string(30, 'a') + "-" + std::string(17, 'b') + ":out-of-realm:dca42c86"},
      {AbstentionStage::realm, std::string(30, 'a') + " " + std::string(30, 'b') + "c", AbstentionReason::out_of_realm,
       "d2:abstain:realm:" + std::string(30, 'a') + "-" + std::string(17, 'b') + ":out-of-realm:cf0366b9"},
  };
  for (const Case& c : cases) EXPECT_EQ(abstention_key(c.stage, c.subject, c.reason), c.key) << c.subject;

  // The empty subject leaves the 32-bit FNV-1a hash at its starting value, 811c9dc5, which shows
  // that the stage is not mixed into the hash.
  EXPECT_EQ(abstention_retry_key(AbstentionStage::article, ""), "ops:abstain-retry:article:811c9dc5");
  // A character above U+FFFF counts as its two surrogate units.
  EXPECT_EQ(abstention_retry_key(AbstentionStage::recognition, "x\xF0\x9F\x98\x80"),
            "ops:abstain-retry:recognition:71c60a4a");
}

TEST(AbstentionNames, RoundTrip) {
  // The loop treats the reasons as consecutive values from zero with `unquoted` as the last one; a
  // reason placed after it would not be covered until this bound moves.
  for (int i = 0; i <= static_cast<int>(AbstentionReason::unquoted); ++i) {
    auto reason = static_cast<AbstentionReason>(i);
    EXPECT_EQ(parse_abstention_reason(abstention_reason_name(reason)), reason);
  }
  EXPECT_EQ(abstention_reason_name(AbstentionReason::declined_by_owner), "declined-by-owner");
  EXPECT_EQ(parse_abstention_stage("recognition"), AbstentionStage::recognition);
  // Parsing is case-sensitive, and an unknown name gives no value instead of a default.
  EXPECT_FALSE(parse_abstention_stage("Article").has_value());
}

TEST(RecordAbstention, WritesOnceAndCountsEveryAttempt) {
  TestRuntime rt = abstention_runtime();
  Abstention refusal = sample();
  std::string key = abstention_key(refusal.stage, refusal.subject, refusal.reason);
  std::string retry_key = abstention_retry_key(refusal.stage, refusal.subject);

  // The same refusal is reported three times: each report returns the same key, but the checks
  // below find one abstention row and three counter rows.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto recorded = record_abstention(rt.runtime(), "stage-7", refusal, true);
    ASSERT_TRUE(recorded.has_value()) << recorded.error().display();
    EXPECT_EQ(*recorded, key);
  }

  // The fixed part of the stored row: the exact comparison below also covers the order of the
  // members, which text comparison makes significant.
  std::string stamp = R"("_schema":"abstention","_version":1,"_projection_version":1,"_actor":")" + rt.actor_id() +
                      R"(","_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"stage-7","_epistemic":"derived")";
  EXPECT_EQ(texts_of_key(rt, key),
            std::vector<std::string>{R"({"_key":")" + key + "\"," + stamp +
                                     R"(,"stage":"article","subject":"Q3 plan","reason":"no-grounded-facts",)"
                                     R"("detail":"no fact grounded","worker_provider":"openai","retracted":false})"});

  // Each attempt appends a new counter row instead of changing the old one, so the history reads
  // 1, 2, 3, and the third row is the first to be settled.
  std::vector<std::string> retries;
  for (const auto& row : rt.log().index().rows_for_key(retry_key)) {
    retries.push_back(core::fsl::row_field_text(*row, "attempts") + "/" + core::fsl::row_field_text(*row, "settled"));
  }
  EXPECT_EQ(retries, (std::vector<std::string>{"1/false", "2/false", "3/true"}));
  EXPECT_TRUE(abstention_retry_settled(rt.runtime(), refusal.stage, refusal.subject));
}

TEST(RecordAbstention, ANewDetailProviderOrCountWritesAgain) {
  TestRuntime rt = abstention_runtime();
  Abstention refusal = sample();
  // An open abstention with a count reports that count, not its number of rows: two reports with
  // count 2 leave one row and an answer of 2.
  refusal.count = 2;
  std::string key = abstention_key(refusal.stage, refusal.subject, refusal.reason);
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", refusal, false).has_value());
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", refusal, false).has_value());
  EXPECT_EQ(abstention_open(rt.runtime(), refusal.stage, refusal.subject, refusal.reason), 2u);

  // Each of the next three reports changes one member that is not part of the key, so the rows
  // under the same key grow from one to four while the latest count stays 3.
  refusal.count = 3;
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", refusal, false).has_value());
  refusal.worker_provider = "anthropic";
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", refusal, false).has_value());
  refusal.detail = "another quote";
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", refusal, false).has_value());
  EXPECT_EQ(rt.log().index().rows_for_key(key).size(), 4u);
  EXPECT_EQ(abstention_open(rt.runtime(), refusal.stage, refusal.subject, refusal.reason), 3u);
  // Without a counter no retry row is written.
  EXPECT_TRUE(rt.log().index().rows_for_key(abstention_retry_key(refusal.stage, refusal.subject)).empty());
}

TEST(RecordAbstention, AReasonTheLedgerDoesNotKnowIsStoredAsUngrounded) {
  // The abstention schema is left out here so that the narrower definition built below can be
  // registered in its place.
  TestRuntime rt({"ABSTENTION_RETRY_V1"});
  // A ledger registered before "unquoted" existed.
  const auto* entry = core::schemas::find_schema_entry("ABSTENTION_V1");
  ASSERT_NE(entry, nullptr);
  // This is a copy, so removing a reason from it does not touch the shared schema entry that other
  // tests read.
  core::schemas::SchemaDefinition older = entry->definition;
  for (json::object& field : older.fields) {
    if (field.at("name").as_string() != "reason") continue;
    json::array& allowed = field.at("enum").as_array();
    // Drops the last allowed value, which has to be "unquoted" for this test to mean anything; a
    // new reason appended to the schema would be removed instead.
    allowed.erase(allowed.end() - 1);
  }
  rt.register_definition(older, "old-registration");

  Abstention refusal = sample();
  refusal.reason = AbstentionReason::unquoted;
  auto recorded = record_abstention(rt.runtime(), "s", refusal, false);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().display();
  // The key keeps the reason that was asked for, while the stored member falls back to
  // "ungrounded" and the detail carries the real reason as a prefix. Callers can therefore still
  // find the row by the original reason.
  EXPECT_EQ(*recorded, abstention_key(refusal.stage, refusal.subject, AbstentionReason::unquoted));
  core::fsl::RowView row = *rt.log().index().rows_for_key(*recorded).back();
  EXPECT_EQ(core::fsl::row_field_text(row, "reason"), "ungrounded");
  EXPECT_EQ(core::fsl::row_field_text(row, "detail"), "[unquoted] no fact grounded");
  // Reporting it again matches the stored, prefixed detail.
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", refusal, false).has_value());
  EXPECT_EQ(rt.log().index().rows_for_key(*recorded).size(), 1u);
}

TEST(RecordAbstention, AGateRefusalIsReturned) {
  // With just the counter's schema registered, the counter write succeeds and the abstention write
  // is refused.
  TestRuntime rt({"ABSTENTION_RETRY_V1"});
  std::uint64_t before = rt.log().count();
  auto recorded = record_abstention(rt.runtime(), "s", sample(), true);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().display(), "FSL write rejected: no registered schema for 'abstention/1'");
  // The counter was counted before the refusal.
  EXPECT_EQ(rt.log().count(), before + 1);
}

TEST(RetractAbstentions, RetractsInKeyOrderAndResetsTheCounter) {
  TestRuntime rt = abstention_runtime();
  // Two refusals share a subject and differ in reason, so they have two abstention keys but one
  // counter; the third has another subject and must come through the retraction untouched.
  Abstention first = sample();
  Abstention second = sample();
  second.reason = AbstentionReason::over_size;
  Abstention other = sample("Q4 plan");
  for (const Abstention* a : {&first, &second, &other}) {
    ASSERT_TRUE(record_abstention(rt.runtime(), "s", *a, true).has_value());
  }

  std::size_t before = rt.log().rows().size();
  // An empty reason asks for every open reason of the subject; the result counts the retracted
  // abstentions and leaves out the counter row.
  auto retracted = retract_abstentions(rt.runtime(), "success-1", first.stage, first.subject, std::nullopt);
  ASSERT_TRUE(retracted.has_value()) << retracted.error().display();
  EXPECT_EQ(*retracted, 2u);
  std::vector<std::string> written;
  for (const auto& row : rt.rows_after(before)) {
    // The two fields can be joined because each row kind has just one of them and the other reads
    // as an empty text: an abstention gives "true", the counter gives "0".
    written.push_back(std::string(core::fsl::row_key(*row)) + " " + core::fsl::row_field_text(*row, "retracted") +
                      core::fsl::row_field_text(*row, "attempts"));
  }
  EXPECT_EQ(written, (std::vector<std::string>{
                         abstention_key(first.stage, first.subject, first.reason) + " true",
                         abstention_key(second.stage, second.subject, second.reason) + " true",
                         abstention_retry_key(first.stage, first.subject) + " 0",
                     }));
  EXPECT_EQ(abstention_open(rt.runtime(), first.stage, first.subject, first.reason), 0u);
  EXPECT_FALSE(abstention_retry_settled(rt.runtime(), first.stage, first.subject));

  // Nothing open: nothing written.
  before = rt.log().rows().size();
  // With no open abstention even the counter is left alone, so repeating a success does not grow
  // the ledger.
  auto again = retract_abstentions(rt.runtime(), "success-2", first.stage, first.subject, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(rt.log().rows().size(), before);

  // The next refusal writes a fresh row and the counter restarts.
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", first, true).has_value());
  std::string key = abstention_key(first.stage, first.subject, first.reason);
  EXPECT_EQ(core::fsl::row_field_text(*rt.log().index().rows_for_key(key).back(), "retracted"), "false");
  EXPECT_EQ(core::fsl::row_field_text(
                *rt.log().index().rows_for_key(abstention_retry_key(first.stage, first.subject)).back(), "attempts"),
            "1");
  // One reason only.
  auto one = retract_abstentions(rt.runtime(), "s", other.stage, other.subject, AbstentionReason::over_size);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 0u);
}

TEST(IdentityPassPending, ReadsThePassRowThenTheCounter) {
  TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "IDENTITY_PASS_V1"});
  constexpr auto kStage = AbstentionStage::recognition;
  // Neither a pass row nor a counter exists yet, so the work is still to be done.
  EXPECT_TRUE(identity_pass_pending(rt.runtime(), "art/1", 4, kStage));

  // The counter is matched through the subject "identity:" plus the artifact ref; without that
  // prefix the three attempts would not settle this artifact.
  Abstention refusal{kStage, AbstentionReason::ungrounded, "identity:art/1", "d", "p", std::nullopt};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_abstention(rt.runtime(), "s", refusal, true).has_value());
  EXPECT_FALSE(identity_pass_pending(rt.runtime(), "art/1", 4, kStage));

  // A finished pass is recognised by its row, with no counter involved. The row carries version 4,
  // so asking for version 4 finds it done, while version 5 makes the artifact pending again.
  RowDraft pass("d2:identity-pass:art-2", "identity-pass", "s", core::fsl::Epistemic::derived);
  pass.projection_version = 4;
  pass.payload = testing::object_of(R"({"artifact_ref":"art/2","worker_provider":"p"})");
  ASSERT_TRUE(write_derived_row(rt.runtime(), std::move(pass)).has_value());
  EXPECT_FALSE(identity_pass_pending(rt.runtime(), "art/2", 4, kStage));
  EXPECT_TRUE(identity_pass_pending(rt.runtime(), "art/2", 5, kStage));
}

// A hash collision puts two subjects under one counter key, so reading the newest row of that key
// is not enough: the counter has to be matched by its stored subject as well.
TEST(RetryCounterCollision, TwoSubjectsUnderOneKeyKeepTheirOwnCounters) {
  TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "IDENTITY_PASS_V1"});
  constexpr auto kStage = AbstentionStage::recognition;
  // Two artifact refs whose "identity:" subjects have one 32-bit FNV-1a (found by a
  // birthday search over "m<n>").
  const std::string settled_ref = "d2:artifact:m766276";
  const std::string other_ref = "d2:artifact:m1252220";
  const std::string settled_subject = "identity:" + settled_ref;
  const std::string other_subject = "identity:" + other_ref;
  // The collision is checked first, since the rest of the test would pass without proving anything
  // if the keys differed.
  ASSERT_EQ(abstention_retry_key(kStage, settled_subject), abstention_retry_key(kStage, other_subject));
  ASSERT_EQ(abstention_retry_key(kStage, settled_subject), "ops:abstain-retry:recognition:45356a82");
  const std::string retry_key = abstention_retry_key(kStage, settled_subject);
  // Reads the index afresh at each call and shows the rows as "ref attempts/settled", with the
  // common "identity:" prefix cut off.
  auto attempts_of_key = [&] {
    std::vector<std::string> seen;
    for (const auto& row : rt.log().index().rows_for_key(retry_key)) {
      seen.push_back(core::fsl::row_field_text(*row, "subject").substr(std::string_view("identity:").size()) + " " +
                     core::fsl::row_field_text(*row, "attempts") + "/" + core::fsl::row_field_text(*row, "settled"));
    }
    return seen;
  };

  Abstention settled{kStage, AbstentionReason::ungrounded, settled_subject, "d", "p", std::nullopt};
  Abstention other{kStage, AbstentionReason::ungrounded, other_subject, "d", "p", std::nullopt};
  // The other subject reports before and after the three attempts, so a counter that ignored
  // subjects would settle too early: its third row would already come from the second `settled`
  // report.
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", other, true).has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_abstention(rt.runtime(), "s", settled, true).has_value());
  // The other subject's attempt is not counted towards this one's settling, and the
  // next report of the other one goes on from its own count.
  ASSERT_TRUE(record_abstention(rt.runtime(), "s", other, true).has_value());
  EXPECT_EQ(attempts_of_key(), (std::vector<std::string>{other_ref + " 1/false",
                                                         settled_ref + " 1/false", settled_ref + " 2/false",
                                                         settled_ref + " 3/true", other_ref + " 2/false"}));
  EXPECT_TRUE(abstention_retry_settled(rt.runtime(), kStage, settled_subject));
  EXPECT_FALSE(abstention_retry_settled(rt.runtime(), kStage, other_subject));
  EXPECT_FALSE(identity_pass_pending(rt.runtime(), settled_ref, 4, kStage));
  EXPECT_TRUE(identity_pass_pending(rt.runtime(), other_ref, 4, kStage));

  // Retracting the other subject resets only its own counter.
  auto retracted = retract_abstentions(rt.runtime(), "s", kStage, other_subject, std::nullopt);
  ASSERT_TRUE(retracted.has_value());
  EXPECT_EQ(*retracted, 1u);
  // The reset row becomes the newest one under the shared key, yet the settled subject must still
  // be judged by its own last row, 3/true.
  EXPECT_EQ(attempts_of_key().back(), other_ref + " 0/false");
  EXPECT_TRUE(abstention_retry_settled(rt.runtime(), kStage, settled_subject));
  EXPECT_FALSE(identity_pass_pending(rt.runtime(), settled_ref, 4, kStage));
  EXPECT_TRUE(identity_pass_pending(rt.runtime(), other_ref, 4, kStage));
}

}  // namespace
}  // namespace ovik_kl::d2
