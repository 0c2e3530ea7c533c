/*
 * Checks how stored mail is made ready for a read: prepare_read_mail turns the ledger's current
 * artifact and prospect rows into record lists and writes the per-mail rows and owner notice it
 * needs, and thread_batches cuts mails into batches by thread. The fixtures put rows straight into
 * a TestRuntime, run one of these functions, then compare both the returned value and the rows
 * left in the log. Later calls in a test see the rows of earlier ones, so the order of writes and
 * preparations matters. The last test takes the same path through a whole engine, from ingest
 * through preparation to batches, with the ledger reached under the engine lock.
 */
#include "kl/d2/read/read_preparation.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/ai/worker.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/intake/addresses.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/intake/triage.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/door_runtime.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_row;
using testing::TestRuntime;

// The To line names the owner's address, yet mail with this text still raises the owner notice
// until a prospect row carries an address in its handles.
constexpr std::string_view kMail = "From: Jane <jane@example.com>\nTo: owner@example.com\nSubject: Plan\n\nHello.\n";

// A ledger with the row kinds the ingest door writes, and nothing else yet.
class Preparation : public ::testing::Test {
 protected:
  Preparation() : rt({"ARTIFACT_V1", "PROSPECT_V1"}) {}

  void artifact(std::string_view key, std::string_view members) { put_row(rt, key, "artifact", members); }
  void prospect(std::string_view key, std::string_view members) { put_row(rt, key, "prospect", members); }

  // A failed preparation is recorded as a non-fatal failure and an empty ReadPreparation is
  // returned, so the calling test runs on and may report further mismatches that stem from the
  // first one.
  ReadPreparation prepare() {
    auto prepared = prepare_read_mail(rt.runtime(), "openai");
    if (!prepared) ADD_FAILURE() << prepared.error().display();
    return prepared.value_or(ReadPreparation{});
  }

  // The open recognition abstentions of a subject, as "reason|intent|provider|detail".
  std::vector<std::string> open_notices(std::string_view subject) {
    std::vector<std::string> notices;
    // A retracted abstention is still the current row of its key, so without the drop a withdrawn
    // notice would be counted as open.
    for (const fsl::SharedRow& row :
         fsl::drop_retracted_rows(fsl::current_rows_of_schema(rt.log().index(), "abstention"))) {
      if (fsl::row_field_text(*row, "subject") != subject) continue;
      notices.push_back(fmt::format("{}|{}|{}|{}", fsl::row_field_text(*row, "reason"), fsl::row_intent_id(*row),
                                    fsl::row_field_text(*row, "worker_provider"), fsl::row_field_text(*row, "detail")));
    }
    return notices;
  }

  std::vector<std::string> owner_notices() { return open_notices(kOwnerNoticeSubject); }

  TestRuntime rt;
};

// The provider is the one prepare() passes in, so the two must change together.
std::string owner_notice_line() {
  return fmt::format("no-grounded-facts|d2-s3-recognition-0001|openai|{}", kOwnerNoticeDetail);
}

TEST_F(Preparation, AnEmptyLedgerGivesEmptyListsAndNoNotice) {
  const ReadPreparation prepared = prepare();
  EXPECT_EQ(prepared, ReadPreparation{});
  // Looks at the current rows without dropping retracted ones, so a notice written and at once
  // withdrawn would fail here too.
  EXPECT_TRUE(fsl::current_rows_of_schema(rt.log().index(), "abstention").empty());
}

TEST_F(Preparation, TheOwnerNoticeStandsExactlyWhileMailHasNoOwnerAddress) {
  EXPECT_EQ(kOwnerNoticeDetail.size(), 181u);
  // js_stringify quotes the mail and escapes its newlines; pasted in raw, the text would make the
  // members invalid JSON. The doubled braces are fmt's escape for single ones.
  artifact("d2:artifact:a1", fmt::format(R"({{"prospect_ref":"d2:prospect:box","raw_content":{}}})",
                                         js::js_stringify(boost::json::value(kMail))));
  // Handles that are no mail address count for nothing.
  prospect("d2:prospect:box", R"({"name":"Box","handles":["the owner"]})");
  // Each handle lacks a part of an address: "@" has neither side and "owner@" has no domain, so
  // testing for an at sign alone would wrongly lift the notice.
  prospect("d2:prospect:other", R"({"name":"Other","handles":["@","owner@"]})");
  prepare();
  EXPECT_EQ(owner_notices(), std::vector<std::string>{owner_notice_line()});

  // A second preparation finds the notice current and writes nothing more.
  const std::size_t rows = rt.log().rows().size();
  // The row count covers the whole log, so a repeated per-mail row fails the test just as a
  // repeated notice would.
  prepare();
  EXPECT_EQ(rt.log().rows().size(), rows);

  // A later batch brings the mailbox address: the notice goes away.
  prospect("d2:prospect:box", R"({"name":"Box","handles":["the owner","Owner <OWNER@example.com>"]})");
  // The new prospect row replaces the old one under the same key. Its second handle counts as an
  // address despite the display name and the capitals.
  prepare();
  EXPECT_TRUE(owner_notices().empty());
}

TEST_F(Preparation, RecordsReadEveryFieldAsItsTextAndMailGetsItsPerMailRows) {
  // Superseded by the later row of the same key, so "old" must not show up in the result. The key
  // still keeps its first place, ahead of d2:artifact:a.
  artifact("d2:artifact:b", R"({"prospect_ref":"","raw_content":"old"})");
  artifact("d2:artifact:a", fmt::format(R"({{"prospect_ref":"d2:prospect:box","raw_content":{}}})",
                                        js::js_stringify(boost::json::value(kMail))));
  artifact("d2:artifact:b", R"({"prospect_ref":"","raw_content":"From: x@example.com\n\nnew"})");
  // There is no role member, which reads as the empty text, while the number and the null inside
  // handles become "5" and "null" instead of being skipped.
  prospect("d2:prospect:box",
           R"({"name":"Box","org":"Acme","status":"open","handles":["owner@example.com",5,null]})");

  const ReadPreparation prepared = prepare();
  const ReadPreparation expected{
      .prospects = {ProspectRecord{.key = "d2:prospect:box",
                                   .name = "Box",
                                   .org = "Acme",
                                   .role = "",
                                   .status = "open",
                                   .handles = {"owner@example.com", "5", "null"}}},
      // The newest row of each key, in the order each key first appeared.
      .artifacts = {ArtifactRecord{"d2:artifact:b", "", "From: x@example.com\n\nnew"},
                    ArtifactRecord{"d2:artifact:a", "d2:prospect:box", std::string(kMail)}},
  };
  EXPECT_EQ(prepared, expected);
  // Each mail gets one addresses row and one triage row, even d2:artifact:b, which has two
  // artifact rows and an empty prospect_ref.
  for (std::string_view ref : {"d2:artifact:a", "d2:artifact:b"}) {
    EXPECT_EQ(rt.log().index().rows_for_key(addresses_key(ref)).size(), 1u) << ref;
    EXPECT_EQ(rt.log().index().rows_for_key(triage_key(ref)).size(), 1u) << ref;
  }
  EXPECT_TRUE(owner_notices().empty());
}

// Rows an older writer left, which today's schemas would refuse: a null field reads as
// the empty text and a `handles` string gives no handle, so the notice stands.
TEST(PreparationOfOlderRows, NullFieldsReadEmptyAndAHandlesStringGivesNoHandle) {
  // No schema is named here; the two kinds are opened to any fields below, before the rows are
  // put, so that the null name and the string handles can be stored at all.
  TestRuntime rt({});
  testing::accept_any_fields(rt, "artifact");
  testing::accept_any_fields(rt, "prospect");
  put_row(rt, "d2:artifact:a", "artifact", R"({"prospect_ref":null,"raw_content":"Subject: x\n\nhi"})");
  put_row(rt, "d2:prospect:box", "prospect", R"({"name":null,"handles":"owner@example.com"})");
  auto prepared = prepare_read_mail(rt.runtime(), "openai");
  ASSERT_TRUE(prepared) << prepared.error().display();
  // Org, role and status are absent from the row and the name is null, and all four come out as
  // the same empty text.
  EXPECT_EQ(*prepared, (ReadPreparation{.prospects = {ProspectRecord{"d2:prospect:box", "", "", "", "", {}}},
                                        .artifacts = {ArtifactRecord{"d2:artifact:a", "", "Subject: x\n\nhi"}}}));
  std::vector<std::string> notices;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(rt.log().index(), "abstention"))
    notices.push_back(fsl::row_field_text(*row, "subject") + "|" + fsl::row_field_text(*row, "reason"));
  EXPECT_EQ(notices, std::vector<std::string>{"network:owner|no-grounded-facts"});
}

TEST_F(Preparation, PendingIdentityClaimsNoticesAreReleasedOncePerSubject) {
  // The notices below are written directly, with no preparation run before them, so the schemas
  // have to be registered first.
  ASSERT_TRUE(register_ground_schemas(rt.runtime()));
  // The ASSERT inside leaves only the lambda, so a notice that fails to be written marks the test
  // failed but does not stop it.
  auto notice = [&](std::string_view intent, std::string_view subject, AbstentionReason reason) {
    Abstention abstention{.stage = AbstentionStage::recognition,
                          .reason = reason,
                          .subject = std::string(subject),
                          .detail = "pending",
                          .worker_provider = "p",
                          .count = std::nullopt};
    ASSERT_TRUE(record_abstention(rt.runtime(), intent, abstention, false));
  };
  notice("d2-identity-claims-pending-a", "identity:d2:artifact:a", AbstentionReason::ungrounded);
  notice("d2-identity-claims-pending-b", "identity:d2:artifact:a", AbstentionReason::malformed_output);
  notice("d2-identity-claims-pending-c", "", AbstentionReason::ungrounded);
  // This intent is one letter short of the others' shared beginning, so the release must leave it
  // open.
  notice("d2-identity-claims-pendin", "identity:d2:artifact:z", AbstentionReason::ungrounded);

  auto released = release_identity_claims_abstentions(rt.runtime());
  ASSERT_TRUE(released) << released.error().display();
  // Three notices match but they cover two subjects, d2:artifact:a twice and the empty subject
  // once, and the count goes by subject.
  EXPECT_EQ(*released, 2u);
  EXPECT_TRUE(open_notices("identity:d2:artifact:a").empty());
  EXPECT_EQ(open_notices("identity:d2:artifact:z").size(), 1u);
  std::vector<std::string> retracted_by;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(rt.log().index(), "abstention"))
    if (fsl::row_field_is_true(*row, "retracted")) retracted_by.emplace_back(fsl::row_intent_id(*row));
  EXPECT_EQ(retracted_by, (std::vector<std::string>{"d2-identity-claims-released", "d2-identity-claims-released"}));
}

TEST(PreparationFailure, AFailedWriteEndsThePreparationWithThatError) {
  // Mail without an owner address: the preparation has at least the notice to write.
  testing::DoorRuntime door;
  IngestBatch batch;
  // No owner_handles are given, which is what leaves the mail without an owner address.
  batch.source = "gmail";
  batch.mails.push_back(make_ingest_mail("mail", std::nullopt, std::string(kMail), {}));
  ASSERT_TRUE(ingest_batch(door.runtime(), door.door(), batch));
  const std::size_t rows = door.log().rows().size();
  // Set only after the ingest, whose own writes have to succeed; from here the first write fails.
  door.ops().fail_write_after(0);
  auto prepared = prepare_read_mail(door.runtime(), "openai");
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().display().find("No space left on device"), std::string::npos)
      << prepared.error().display();
  // The failed write must leave no row behind in the log held in memory either.
  EXPECT_EQ(door.log().rows().size(), rows);
}

// Envelopes as the ingest door stores them, and the mails the read is asked to batch.
class ThreadBatches : public ::testing::Test {
 protected:
  ThreadBatches() : rt({"ARTIFACT_ENVELOPE_V1"}) {}

  // Returns a record built in memory and, unless told otherwise, stores its envelope as a side
  // effect. A missing thread or time is left out of the envelope, not written as null. No artifact
  // row is put, so batching has only the envelopes to go by.
  ArtifactRecord mail(std::string_view key, std::optional<std::string_view> thread,
                      std::optional<std::string_view> sent_at, bool with_envelope = true) {
    if (with_envelope) {
      boost::json::object members{{"artifact_ref", key}};
      if (thread) members["thread_key"] = *thread;
      if (sent_at) members["sent_at"] = *sent_at;
      put_row(rt, envelope_key(key), "artifact-envelope", js::js_stringify(members));
    }
    return ArtifactRecord{std::string(key), "d2:prospect:box", "text of " + std::string(key)};
  }

  static std::vector<std::vector<std::string>> keys_of(const std::vector<ThreadBatch>& batches) {
    std::vector<std::vector<std::string>> keys;
    for (const ThreadBatch& batch : batches) {
      std::vector<std::string>& batch_keys = keys.emplace_back();
      for (const ArtifactRecord& record : batch) batch_keys.push_back(record.key);
    }
    return keys;
  }

  TestRuntime rt;
};

TEST_F(ThreadBatches, ThreadsAreCutIntoRunsOfFourInSendOrderAndNeverMixed) {
  std::vector<ArtifactRecord> mails;
  // Nine mails of one thread, handed over out of order; t3 and t4 share a send time
  // and order by key.
  for (int n : {9, 2, 7, 1, 4, 3, 8, 6, 5}) {
    // t4 takes the date of t3, so the key alone decides between them; the other mails are dated by
    // their number, t5 on the fifth.
    const std::string sent = n == 4 ? "2024-01-03T00:00:00.000Z" : fmt::format("2024-01-0{}T00:00:00.000Z", n);
    mails.push_back(mail(fmt::format("t{}", n), "thread-1", sent));
  }
  // A mail whose envelope has no thread key, and one with no envelope at all (it sorts
  // as if sent at the empty time, so first).
  mails.insert(mails.begin() + 3, mail("lone", std::nullopt, "2024-01-05T00:00:00.000Z"));
  mails.push_back(mail("bare", std::nullopt, std::nullopt, false));
  // The empty thread key is no thread.
  mails.push_back(mail("blank", "", "2024-02-01T00:00:00.000Z"));

  // Nine mails make runs of 4, 4 and 1. A thread is placed by its earliest mail: thread-1 starts
  // on January 1, so even t9 of January 9 comes before "lone" of January 5.
  const std::vector<std::vector<std::string>> expected{
      {"bare"}, {"t1", "t2", "t3", "t4"}, {"t5", "t6", "t7", "t8"}, {"t9"}, {"lone"}, {"blank"}};
  EXPECT_EQ(keys_of(thread_batches(rt.log().index(), mails)), expected);

  // The same mails backwards and by reference must give the same batches, so the result cannot
  // depend on input order. The references point into mails, which must not grow or shrink while
  // they are used.
  std::vector<std::reference_wrapper<const ArtifactRecord>> refs(mails.rbegin(), mails.rend());
  const std::vector<ThreadBatch> batches = thread_batches(rt.log().index(), refs);
  EXPECT_EQ(keys_of(batches), expected);
  // "bare" was pushed second to last, and the comparison covers the whole record, not just its
  // key.
  EXPECT_EQ(batches.front().front(), mails.at(mails.size() - 2));
}

TEST_F(ThreadBatches, OrdersAreUtf16UnitOrder) {
  // U+FF21 sorts after U+1F600 by code point but before it by UTF-16 code units.
  std::vector<ArtifactRecord> mails{mail("\xEF\xBC\xA1", "t", "same"), mail("\xF0\x9F\x98\x80", "t", "same"),
                                    mail("x-\xEF\xBC\xA1", std::nullopt, "\xEF\xBC\xA1"),
                                    mail("x-\xF0\x9F\x98\x80", std::nullopt, "\xF0\x9F\x98\x80")};
  // U+1F600 starts with the unit D83D, which is below FF21, while comparing UTF-8 bytes (EF
  // against F0) would reverse both pairs. The first pair shares a thread and a time and is ordered
  // by key; the other two are single mails ordered by time. "same" begins with a lower unit than
  // either time, so its thread comes first.
  EXPECT_EQ(keys_of(thread_batches(rt.log().index(), mails)),
            (std::vector<std::vector<std::string>>{{"\xF0\x9F\x98\x80", "\xEF\xBC\xA1"},
                                                   {"x-\xF0\x9F\x98\x80"},
                                                   {"x-\xEF\xBC\xA1"}}));
}

TEST(EngineLockedPreparation, PreparesIngestedMailAndBatchesItUnderTheEngineLock) {
  engine::testing::TestEngine te;
  IngestBatch batch;
  batch.source = "gmail";
  batch.owner_handles = {"owner@example.com"};
  for (int n : {1, 2}) {
    EnvelopeValues values;
    values.thread_key = "thread-1";
    // Send times run against ingest order: n = 1 gives January 2 and n = 2 gives January 1.
    values.sent_at = fmt::format("2024-01-0{}T00:00:00.000Z", 3 - n);
    batch.mails.push_back(make_ingest_mail("mail", std::nullopt, fmt::format("{}Number {}.\n", kMail, n), values));
  }
  // The door's own writer, under the engine lock: a keyless engine takes no batch itself.
  std::optional<std::expected<IngestReceipt, std::string>> receipt;
  // The outer optional tells a callback that never ran from an ingest that ran and failed, and the
  // assertion below reports the two differently.
  te.engine->engine_lock_run([&](core::KlRuntime& runtime) { receipt = ingest_batch(runtime, *te.door, batch); });
  ASSERT_TRUE(receipt && *receipt) << (receipt ? receipt->error() : "not run");

  const ai::WorkerConfig worker = ai::WorkerConfig::make("openai", "m", nullptr);
  auto prepared = engine_locked_read_prepare_mail(*te.engine, worker);
  ASSERT_TRUE(prepared) << prepared.error().display();
  // The sizes are asserted, not merely expected, because the elements are indexed further down.
  ASSERT_EQ(prepared->artifacts.size(), 2u);
  ASSERT_EQ(prepared->prospects.size(), 1u);
  EXPECT_EQ(prepared->prospects[0].handles, std::vector<std::string>{"owner@example.com"});

  // These refer to the records inside prepared, which has to outlive both the list and the
  // batching call.
  std::vector<std::reference_wrapper<const ArtifactRecord>> mails(prepared->artifacts.begin(),
                                                                  prepared->artifacts.end());
  // The callback runs for each thread batch and decides what a ReadBatch holds; here it copies
  // just the keys, which is enough to check grouping and order.
  std::vector<ReadBatch> batches = engine_locked_thread_batches(
      *te.engine, mails, [](const core::KlRuntime&, const ThreadBatch& thread) {
        ReadBatch made;
        for (const ArtifactRecord& record : thread) made.refs.push_back(record.key);
        return made;
      });
  // The second mail was sent first.
  ASSERT_EQ(batches.size(), 1u);
  // The artifacts keep ingest order while the batch follows send time, hence index 1 before index
  // 0.
  EXPECT_EQ(batches[0].refs,
            (std::vector<std::string>{prepared->artifacts[1].key, prepared->artifacts[0].key}));
}

}  // namespace
}  // namespace ovik_kl::d2
