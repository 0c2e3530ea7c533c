#include "kl/d2/follow_up/identity_pass.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;
using Texts = std::vector<std::string>;

// Each row as "<_key> <_intent_id> <payload JSON>", system fields other than the two
// left out: what a pass wrote, in ledger order.
Texts row_lines(const std::vector<fsl::SharedRow>& rows) {
  Texts lines;
  for (const fsl::SharedRow& row : rows) {
    boost::json::object payload;
    for (js::MemberView member : *row) {
      if (!member.key().starts_with('_') || member.key() == "_projection_version") {
        payload.emplace(member.key(), member.value().to_json());
      }
    }
    lines.push_back(std::string(fsl::row_key(*row)) + " " + std::string(fsl::row_intent_id(*row)) + " " +
                    js::js_stringify(payload));
  }
  return lines;
}

class IdentityPassTest : public ::testing::Test {
 protected:
  TestRuntime rt{{"IDENTITY_PASS_V1", "IDENTITY_MARKER_V1", "ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1",
                  "ABSTENTION_V1", "ABSTENTION_RETRY_V1", "ARTIFACT_V1", "ARTIFACT_TRIAGE_V1"}};

  std::vector<fsl::SharedRow> pass(const Texts& refs, const ReadState* counters = nullptr) {
    const std::size_t before = rt.log().rows().size();
    auto passed = identity_pass_rows(rt.runtime(), "openai", IdentityPassRead{refs, counters});
    EXPECT_TRUE(passed.has_value()) << passed.error().display();
    return rt.rows_after(before);
  }

  void org(std::string_view slug, std::string_view kind, std::string_view contains_json) {
    put_row(rt, "d2:identity:" + std::string(slug), "identity-marker",
            fmt::format(R"({{"slug":"{}","label":"L {}","kind":"identity","entity_kind":"{}","status":"borderline",)"
                        R"("contains":{},"cited_ref":"m0","cited_quote":"q","cited_span":[1,2],"refs":["m0"],)"
                        R"("worker_provider":"old","handles":["a@x.io"],"aliases":[{{"label":"L"}}]}})",
                        slug, slug, kind, contains_json),
            fsl::Epistemic::inferred);
  }

  void member(std::string_view key, std::string_view subject, std::string_view organisation,
              std::string_view extra = "") {
    put_claim(rt, key,
              fmt::format(R"({{"predicate_kind":"member-of","subject_slug":"{}","object_slug":"{}"{}}})", subject,
                          organisation, extra));
  }
};

TEST_F(IdentityPassTest, StampsEachRefOnceInCodeUnitOrderAndAgainNothing) {
  const Texts refs = {"d2:artifact:b", "d2:artifact:A", "d2:artifact:a"};
  EXPECT_EQ(row_lines(pass(refs)),
            (Texts{R"(d2:identity-pass:d2-artifact-A d2-identity-mint {"_projection_version":4,)"
                   R"("artifact_ref":"d2:artifact:A","worker_provider":"openai"})",
                   R"(d2:identity-pass:d2-artifact-a d2-identity-mint {"_projection_version":4,)"
                   R"("artifact_ref":"d2:artifact:a","worker_provider":"openai"})",
                   R"(d2:identity-pass:d2-artifact-b d2-identity-mint {"_projection_version":4,)"
                   R"("artifact_ref":"d2:artifact:b","worker_provider":"openai"})"}));
  EXPECT_TRUE(pass(refs).empty());
}

TEST_F(IdentityPassTest, ClearsOnlyTheIdentityAbstentionsOfRetriedMail) {
  Abstention refused{AbstentionStage::recognition, AbstentionReason::malformed_output, "identity:d2:artifact:r1",
                     "no answer", "openai", std::nullopt};
  ASSERT_TRUE(record_abstention(rt.runtime(), "d2-test", refused, true).has_value());

  const std::vector<fsl::SharedRow> written = pass({"d2:artifact:r2", "d2:artifact:r1"});
  Texts intents;
  for (const fsl::SharedRow& row : written) {
    intents.push_back(std::string(fsl::row_schema(*row)) + " " + std::string(fsl::row_intent_id(*row)));
  }
  EXPECT_EQ(intents, (Texts{"abstention d2-identity-pass-d2-artifact-r1", "abstention-retry d2-identity-pass-d2-artifact-r1",
                            "identity-pass d2-identity-mint", "identity-pass d2-identity-mint"}));
  EXPECT_TRUE(fsl::row_field_is_true(*written.front(), "retracted"));
}

TEST_F(IdentityPassTest, SummaryLinesForTheNonZeroCountersOnly) {
  ReadState counters;
  counters.folded_quotes = 3;
  counters.joins_unanswered = 1;
  ::testing::internal::CaptureStderr();
  pass({}, &counters);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "d2 read: 3 quote(s) located after folding whitespace, case or punctuation\n"
            "d2 read: 1 join call(s) never answered; those commitments keep their own rows\n");

  ReadState quiet;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(pass({}, &quiet).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Mail whose reading failed until its retry counter settled is never read again; the
// pass says how much of it there is: non-bulk mail without a pass at the read's version.
TEST_F(IdentityPassTest, MailThatSettledUnreadIsReportedAfterTheCounterLines) {
  struct Mail {
    std::string_view id;
    bool bulk;
    std::string_view pass_version;  // "" for no identity-pass row
    bool settled;
  };
  const std::vector<Mail> mails = {{"s1", true, "", true},   {"s2", false, "", true}, {"s3", false, "4", true},
                                   {"s4", false, "3", true}, {"s5", false, "", false}, {"s6", false, "", true}};
  for (const Mail& mail : mails) {
    const std::string ref = "d2:artifact:" + std::string(mail.id);
    put_row(rt, ref, "artifact", R"({"prospect_ref":"p","raw_content":"x"})", fsl::Epistemic::observed);
    put_row(rt, "d2:triage:" + std::string(mail.id), "artifact-triage",
            fmt::format(R"({{"artifact_ref":"{}","bulk":{},"signals":[],"evidence":"","raw_chars":1,)"
                        R"("clean_chars":1,"strip_version":1}})",
                        ref, mail.bulk));
    if (!mail.pass_version.empty()) {
      put_row(rt, identity_pass_key(ref), "identity-pass",
              fmt::format(R"({{"artifact_ref":"{}","worker_provider":"p","_projection_version":{}}})", ref,
                          mail.pass_version));
    }
    put_row(rt, abstention_retry_key(AbstentionStage::recognition, "identity:" + ref), "abstention-retry",
            fmt::format(R"({{"stage":"recognition","subject":"identity:{}","attempts":3,"settled":{}}})", ref,
                        mail.settled));
  }
  ReadState counters;
  counters.second_asks = 1;
  ::testing::internal::CaptureStderr();
  // s6 is stamped by this very pass, so it is read, not settled unread.
  pass({"d2:artifact:s6"}, &counters);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "d2 read: 1 read(s) were asked once more\n"
            "d2 read: 2 mail(s) settled unread after repeated failed reads\n");
}

TEST_F(IdentityPassTest, ContainmentFollowsTheLiveMemberClaimsAndSettles) {
  org("acme", "org", "[]");
  org("beta", "org", R"(["carl"])");
  org("bob", "person", R"(["x"])");
  org("core", "org", R"(["Zed","alice"])");
  member("c1", "alice", "acme");
  member("c2", "Zed", "acme");
  member("c3", "carl", "beta", R"(,"retracted":true)");
  member("c4", "", "acme");
  member("c5", "dan", "");
  // The same members claimed in another order: "core" already holds them.
  member("c6", "alice", "core");
  member("c7", "Zed", "core");

  ASSERT_TRUE(refresh_identity_containment(rt.runtime(), "openai").has_value());
  const std::vector<fsl::SharedRow> markers = fsl::rows_of_schema(rt.log().index(), "identity-marker");
  ASSERT_EQ(markers.size(), 7u);
  EXPECT_EQ(row_lines({markers.begin() + 4, markers.end()}),
            (Texts{R"(d2:identity:acme d2-identity-mint {"_projection_version":1,"slug":"acme","label":"L acme","kind":"identity",)"
                   R"("entity_kind":"org","status":"core","contains":["Zed","alice"],"cited_ref":"m0",)"
                   R"("cited_quote":"q","cited_span":[1,2],"refs":["m0"],"worker_provider":"openai",)"
                   R"("handles":["a@x.io"],"aliases":[{"label":"L"}]})",
                   R"(d2:identity:beta d2-identity-mint {"_projection_version":1,"slug":"beta","label":"L beta","kind":"identity",)"
                   R"("entity_kind":"org","status":"core","contains":[],"cited_ref":"m0","cited_quote":"q",)"
                   R"("cited_span":[1,2],"refs":["m0"],"worker_provider":"openai","handles":["a@x.io"],)"
                   R"("aliases":[{"label":"L"}]})",
                   R"(d2:identity:bob d2-identity-mint {"_projection_version":1,"slug":"bob","label":"L bob","kind":"identity",)"
                   R"("entity_kind":"person","status":"core","contains":[],"cited_ref":"m0","cited_quote":"q",)"
                   R"("cited_span":[1,2],"refs":["m0"],"worker_provider":"openai","handles":["a@x.io"],)"
                   R"("aliases":[{"label":"L"}]})"}));
  EXPECT_EQ(fsl::row_epistemic(*markers.back()), fsl::Epistemic::inferred);

  const std::size_t before = rt.log().rows().size();
  ASSERT_TRUE(refresh_identity_containment(rt.runtime(), "other").has_value());
  EXPECT_EQ(rt.log().rows().size(), before);
}

TEST_F(IdentityPassTest, AFailedStampEndsThePassWithTheGateError) {
  TestRuntime bare = TestRuntime({"IDENTITY_MARKER_V1", "ENTITY_CLAIM_V6"});
  auto passed = identity_pass_rows(bare.runtime(), "openai", IdentityPassRead{{"d2:artifact:a"}, nullptr});
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().display(), "FSL write rejected: no registered schema for 'identity-pass/1'");
  EXPECT_TRUE(fsl::rows_of_schema(bare.log().index(), "identity-pass").empty());
}

TEST_F(IdentityPassTest, PendingReadRefsLeaveOutBulkStampedAndSettledMail) {
  for (std::string_view id : {"a1", "a2", "a3", "a4", "a5"}) {
    put_row(rt, "d2:artifact:" + std::string(id), "artifact", R"({"prospect_ref":"p","raw_content":"x"})",
            fsl::Epistemic::observed);
  }
  put_row(rt, "d2:triage:a1", "artifact-triage",
          R"({"artifact_ref":"d2:artifact:a1","bulk":true,"signals":[],"evidence":"","raw_chars":1,"clean_chars":1,"strip_version":1})");
  put_row(rt, "d2:triage:a5", "artifact-triage",
          R"({"artifact_ref":"d2:artifact:a5","bulk":false,"signals":[],"evidence":"","raw_chars":1,"clean_chars":1,"strip_version":1})");
  auto stamp = [&](std::string_view ref, std::string_view version_field) {
    put_row(rt, identity_pass_key(ref), "identity-pass",
            fmt::format(R"({{"artifact_ref":"{}","worker_provider":"p"{}}})", ref, version_field));
  };
  stamp("d2:artifact:a2", R"(,"_projection_version":4)");
  stamp("d2:artifact:a3", R"(,"_projection_version":3)");
  stamp("d2:artifact:a5", "");
  put_row(rt, abstention_retry_key(AbstentionStage::recognition, "identity:d2:artifact:a4"), "abstention-retry",
          R"({"stage":"recognition","subject":"identity:d2:artifact:a4","attempts":3,"settled":true})");
  // Commitment claims still awaiting their role review keep their non-bulk mail pending.
  put_claim(rt, "c-bulk", R"({"cited_ref":"d2:artifact:a1"})");
  put_claim(rt, "c-read", R"({"cited_ref":"d2:artifact:a2"})");
  put_claim(rt, "c-again", R"({"cited_ref":"d2:artifact:a3"})");

  EXPECT_EQ(pending_read_refs(rt.runtime()), (Texts{"d2:artifact:a3", "d2:artifact:a5", "d2:artifact:a2"}));
}

TEST_F(IdentityPassTest, PendingPassRefsHonourTheLeaveOutSet) {
  put_row(rt, identity_pass_key("m-done"), "identity-pass",
          R"({"artifact_ref":"m-done","worker_provider":"p","_projection_version":4})");
  core::OrderedTextSet leave_out;
  leave_out.insert("m-out");
  const Texts refs = {"m-z", "m-done", "m-out", "m-B", "m-a"};
  EXPECT_EQ(pending_pass_refs(rt.runtime(), refs, leave_out, 4, AbstentionStage::recognition),
            (Texts{"m-B", "m-a", "m-z"}));
}

TEST(ReadIdentityPass, StampsOnlyTheMailWhoseCallsDidNotFail) {
  engine::testing::TestEngine te;
  te.engine->engine_lock_run(
      [](core::KlRuntime& runtime) { ASSERT_TRUE(register_recognition_schemas(runtime).has_value()); });
  auto read = std::make_shared<ReadContext>();
  read->unread_refs.insert("d2:artifact:b");
  read->state.failed_calls = 1;
  read->state.second_asks = 2;
  ReadDriverOutcome outcome;
  outcome.read = read;
  outcome.covered_refs = {"d2:artifact:c", "d2:artifact:b", "d2:artifact:a"};
  ai::WorkerConfig worker;
  worker.name = "openai";

  ::testing::internal::CaptureStderr();
  auto passed = read_identity_pass(*te.engine, worker, outcome);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "d2 read: 2 read(s) were asked once more\n");
  ASSERT_TRUE(passed.has_value()) << passed.error().display();
  EXPECT_EQ(passed->failed_calls, 1u);

  Texts stamped;
  te.engine->engine_lock_run([&](core::KlRuntime& runtime) {
    for (const fsl::SharedRow& row : fsl::rows_of_schema(runtime.log->index(), "identity-pass")) {
      stamped.push_back(fsl::row_field_text(*row, "artifact_ref"));
    }
  });
  EXPECT_EQ(stamped, (Texts{"d2:artifact:a", "d2:artifact:c"}));
}

}  // namespace
}  // namespace ovik_kl::d2
