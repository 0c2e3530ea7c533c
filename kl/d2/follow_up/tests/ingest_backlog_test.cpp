/*
 * Checks how a newly opened door works out from the ledger alone what follow-up is still owed:
 * unread mail, tracked projects whose backfill has not succeeded, and subject records that lag
 * behind. The fixture writes its rows through one runtime and that runtime's own door, then hands
 * ingest_backlog a second, empty door. The tests compare the returned backlog with the state left
 * in that second door. Write order matters throughout, because a record or a backfill run is
 * judged by what was written before or after it.
 */
#include "kl/d2/follow_up/ingest_backlog.hpp"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/door_runtime.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/slugs.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::DoorRuntime;

// A ledger as an earlier process left it: mail ingested by the door, projects tracked
// by the door's seeding and by the owner, and whatever derived rows a test adds.
class Backlog : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes rows against schemas
  // that failed to register.
  void SetUp() override {
    for (auto registered : {register_recognition_schemas(rt.runtime()), register_project_schemas(rt.runtime())}) {
      ASSERT_TRUE(registered) << registered.error().display();
    }
    const auto* record = core::schemas::find_schema_entry("SUBJECT_RECORD_V1");
    ASSERT_NE(record, nullptr);
    auto written = write_row(rt.runtime(), record->definition, "d2-record-schema-reg-0001");
    ASSERT_TRUE(written) << written.error().display();
  }

  // Goes through the runtime's own door, so what this batch queues there never reaches the
  // reopened door by itself.
  void ingest(std::vector<std::pair<std::string, std::string>> tracked, int mails) {
    IngestBatch batch;
    batch.source = "gmail";
    batch.tracked_projects = std::move(tracked);
    for (int n = 0; n < mails; ++n) {
      // The running number gives the mails of one batch different subjects and bodies.
      std::string content = "From: Jane <jane@example.com>\nTo: owner@example.com\nSubject: Plan " +
                            std::to_string(n) + "\n\nHello number " + std::to_string(n) + ".\n";
      batch.mails.push_back(make_ingest_mail("mail", std::nullopt, std::move(content), {}));
    }
    auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
    ASSERT_TRUE(receipt) << receipt.error();
  }

  // The answer is checked twice: the dispatch itself must succeed, and its outcome must be an
  // answered one.
  void owner_tracks(std::string label) {
    core::DispatchOptions options;
    options.requester = "owner";
    auto answer = core::dispatch_intent(rt.runtime(), "d2.project.track", {{"label", label}}, options);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->outcome.is_answered());
  }

  void write(std::string key, std::string kind, boost::json::object payload,
             std::optional<std::uint64_t> projection_version = std::nullopt) {
    RowDraft draft(std::move(key), std::move(kind), "d2-test", fsl::Epistemic::derived);
    draft.payload = std::move(payload);
    draft.projection_version = projection_version;
    auto written = write_derived_row(rt.runtime(), std::move(draft));
    ASSERT_TRUE(written) << written.error().display();
  }

  // The version stands for the read version that produced the pass. The tests use 4 for a current
  // read and 3 for an outdated one.
  void identity_pass(std::string_view ref, std::uint64_t version) {
    write("d2:identity-pass:" + slug_keep_case(ref), "identity-pass",
          {{"artifact_ref", ref}, {"worker_provider", "test"}}, version);
  }

  /// A run of the project's backfill; with an error, one that stopped short.
  void backfill_run(std::string_view slug, std::optional<std::string_view> error = std::nullopt,
                    boost::json::array tiers = {}) {
    // The times are the same for all runs, so in these tests a newer run differs from an older one
    // by write order and by the number in its key.
    boost::json::object run{{"project_slug", slug},
                            {"trigger", "track-project"},
                            {"started_at", "2024-05-01T11:00:00.000Z"},
                            {"ended_at", "2024-05-01T11:01:00.000Z"},
                            {"tiers", std::move(tiers)}};
    if (error) run.emplace("error", *error);
    // The counter is shared by all projects and gives a second run of the same project its own
    // key, so it does not replace the first run's row.
    write("d2:project-backfill-run:" + std::string(slug) + ":" + std::to_string(++runs_), "project-backfill-run",
          std::move(run));
  }

  void subject_record(std::string_view slug) {
    write(std::string("d2:record:") + std::string(slug), "subject-record",
          {{"slug", slug},
           {"label", slug},
           {"subject_kind", boost::json::array()},
           {"claims", boost::json::array()},
           {"involves", boost::json::array()},
           {"sources", boost::json::array()},
           {"conflicts", boost::json::array()},
           {"input_hash", "h"}});
  }

  std::vector<std::string> artifact_keys() {
    std::vector<std::string> keys;
    for (const auto& row : fsl::current_rows_of_schema(rt.log().index(), "artifact")) {
      keys.emplace_back(fsl::row_key(*row));
    }
    return keys;
  }

  DoorRuntime rt;
  int runs_ = 0;
  // The door of the process that opens the ledger again: nothing owed yet.
  IngestDoor reopened;
};

// Of three mails one was read at version 4, one at version 3 and one not at all, so two are
// unread. One project is left to search, and with mail present but no subject record the records
// count as behind.
TEST_F(Backlog, QueuesUnreadMailUnsearchedProjectsAndLaggingRecords) {
  ingest({{"Harbor", ""}}, 3);
  owner_tracks("Roof Works");
  owner_tracks("Deck");
  backfill_run("deck");
  std::vector<std::string> refs = artifact_keys();
  // Fatal, because refs is indexed right below.
  ASSERT_EQ(refs.size(), 3u);
  identity_pass(refs[0], 4);
  identity_pass(refs[1], 3);  // read by an older read version: still unread

  IngestBacklog backlog = ingest_backlog(rt.runtime(), reopened);

  EXPECT_EQ(backlog, (IngestBacklog{2, 1, true}));
  DoorState state = reopened.state();
  // The seeded harbor project is searched by its own batch's pass, deck was searched.
  EXPECT_EQ(state.backfill_queue,
            (std::deque<BackfillRequest>{{"roof-works", BackfillTrigger::TrackProject, std::nullopt}}));
  EXPECT_TRUE(state.queued);
  EXPECT_TRUE(state.idle_at.has_value());
  // The door waits to start and has not run, so the run's own idle time stays unset.
  EXPECT_FALSE(state.run_idle_at.has_value());
  FollowUpStatus status = reopened.door_status();
  EXPECT_EQ(status.phase, FollowUpPhase::queued);
  // The two unread mails are reported in the returned backlog, not in the door's count of pending
  // identities.
  EXPECT_EQ(status.pending_identity, 0u);
}

// Five projects are tracked and three remain to be searched. Deck and cellar drop out, since their
// newest runs ended without an error.
TEST_F(Backlog, AProjectIsSearchedOnlyWhenItsNewestRunEndedWithoutAnErrorOrUnjudgedClaims) {
  for (std::string label : {"Roof Works", "Deck", "Attic", "Cellar", "Gable"}) owner_tracks(label);
  backfill_run("roof-works", "Error: FSL write rejected: no such program");
  // Deck's first run failed and a later one succeeded; attic's the other way round, so
  // attic's newest run left mail unsearched.
  backfill_run("deck", "Error: timed out");
  backfill_run("deck");
  backfill_run("attic");
  backfill_run("attic", "Error: timed out");
  // An empty error text is no error.
  backfill_run("cellar", "");
  // Gable's run ended without an error but its judge tier failed on two claims.
  backfill_run("gable", std::nullopt,
               boost::json::array{boost::json::object{{"rule", "name-match/v1"}, {"failed", 0}},
                                  boost::json::object{{"rule", "judge/v1"}, {"failed", 2}}});

  // No mail was ingested, so the unread count is 0 and the records are not behind, although no
  // record exists.
  EXPECT_EQ(ingest_backlog(rt.runtime(), reopened), (IngestBacklog{0, 3, false}));
  // The queue is in slug order, not in the order the owner tracked the projects.
  EXPECT_EQ(reopened.state().backfill_queue,
            (std::deque<BackfillRequest>{{"attic", BackfillTrigger::TrackProject, std::nullopt},
                                         {"gable", BackfillTrigger::TrackProject, std::nullopt},
                                         {"roof-works", BackfillTrigger::TrackProject, std::nullopt}}));
  // Projects to search are enough to queue the door, even with no mail.
  EXPECT_EQ(reopened.door_status().phase, FollowUpPhase::queued);
}

TEST_F(Backlog, ReadMailAndCurrentRecordsLeaveTheDoorAlone) {
  ingest({{"Harbor", ""}}, 2);
  for (const std::string& ref : artifact_keys()) identity_pass(ref, 4);
  // Written after the identity passes, which makes it current. The same rows in the other order
  // leave the records behind, as the last test shows.
  subject_record("harbor");

  EXPECT_EQ(ingest_backlog(rt.runtime(), reopened), (IngestBacklog{0, 0, false}));
  EXPECT_FALSE(reopened.state().queued);
  EXPECT_FALSE(reopened.state().idle_at.has_value());
  EXPECT_EQ(reopened.door_status().phase, FollowUpPhase::idle);
}

// There is an identity pass but no mail and no record. Without mail a missing record is not a lag,
// so the door stays unqueued.
TEST_F(Backlog, RecordsAreNeverBehindWithoutMail) {
  identity_pass("art/none", 4);
  EXPECT_EQ(ingest_backlog(rt.runtime(), reopened), (IngestBacklog{0, 0, false}));
  EXPECT_FALSE(reopened.state().queued);
}

// The mail is read and no project waits, so the lagging record is the one reason the door is
// queued.
TEST_F(Backlog, RecordsWrittenBeforeTheLastIdentityPassAreBehind) {
  ingest({}, 1);
  subject_record("harbor");
  identity_pass(artifact_keys()[0], 4);
  EXPECT_EQ(ingest_backlog(rt.runtime(), reopened), (IngestBacklog{0, 0, true}));
  EXPECT_TRUE(reopened.state().queued);
}

}  // namespace
}  // namespace ovik_kl::d2
