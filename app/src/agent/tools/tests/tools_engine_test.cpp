/*
 * Runs the tools against an opened ledger with a real engine, from the arguments to the view and
 * the stored rows. The fixture seeds a person, a commitment and a mail, and each call goes through
 * the same harness as the prologue tests. Identifiers made by the engine are read back from
 * answers or from the view and used in later calls, so the steps within a test depend on their
 * order. The last test covers a write that meets a stop after it was given its slot.
 */
#include "app/src/agent/tools/agent_tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/src/agent/tools/tests/support/seeded_ledger.hpp"
#include "app/src/agent/tools/tests/support/tool_call_harness.hpp"

namespace zelto::agent {
namespace {

using testing::OpenLedger;
using testing::ToolCallHarness;

/// The person "ana" as a minted identity, one commitment group "g1" she made, and a
/// mail of hers; the owner's grant to the agent in force.
void seed(OpenLedger& ledger) {
  testing::put_person_rows(ledger.opened);
  testing::attach_mail_and_grant(ledger.opened);
}

// The ledger must be declared before the harness, which is built from ledger.app. Both exist
// before the constructor's body runs, so the seeding happens with the harness already in place.
class ToolsOnTheEngine : public ::testing::Test {
 protected:
  ToolsOnTheEngine() { seed(ledger); }
  /// One call, a fresh token each time.
  testing::CallOutcome call(std::string tool, std::string_view arguments) {
    // Moves the clock before each call, so that a long test does not run into the rate limit after
    // its first ten calls.
    harness.advance(std::chrono::seconds(2));
    return harness.call(std::move(tool), arguments);
  }
  std::string line(std::string tool, std::string_view arguments) {
    return testing::outcome_line(call(std::move(tool), arguments));
  }

  OpenLedger ledger;
  ToolCallHarness harness{nullptr, ledger.app};
};

// Goes through the read tools on the seeded data and ends with its one write, answer_commitment,
// so that the reads before it see the ledger as it was seeded.
TEST_F(ToolsOnTheEngine, TheReadToolsAnswerFromTheServedView) {
  // The spaces around the word and its capitals are deliberate: the contact must be found in spite
  // of them.
  const auto contacts = call("find_contact", R"({"query":" LIMA "})");
  ASSERT_TRUE(contacts && !contacts->is_error) << testing::outcome_line(contacts);
  ASSERT_EQ(contacts->structured().at("contacts").as_array().size(), 1u) << contacts->text;
  EXPECT_EQ(contacts->structured().at("contacts").as_array()[0].at("slug"), "ana");

  const auto commitments = call("list_commitments", R"({"owner":"ana"})");
  ASSERT_TRUE(commitments && !commitments->is_error) << testing::outcome_line(commitments);
  ASSERT_EQ(commitments->structured().at("commitments").as_array().size(), 1u) << commitments->text;
  // Copied into a string of its own, because the id is needed again for the last call of this
  // test.
  const std::string group(commitments->structured().at("commitments").as_array()[0].at("id").as_string());

  const auto found = call("search", R"({"query":"deck"})");
  ASSERT_TRUE(found && !found->is_error) << testing::outcome_line(found);
  // as_uint64 also checks the stored type: Boost.JSON throws if the total is held as a signed
  // integer or a double.
  EXPECT_GE(found->structured().at("total").as_uint64(), 1u) << found->text;
  // The empty query is well formed as an argument but refused all the same, with the field and the
  // value named in the data.
  EXPECT_EQ(line("search", R"({"query":""})"),
            R"(refused {"kind":"malformed","message":"query: '' cannot be used","field":"query","value":""})");

  auto view = ledger.opened.engine->view();
  ASSERT_TRUE(view);
  // The id of the mail is not known beforehand, so it is looked up in the view. The loop keeps the
  // last artifact it meets, and the assertion after it stops the test if there was none.
  std::string mail;
  for (const auto& prospect : view->view.prospects) {
    for (const auto& artifact : prospect.artifacts) mail = artifact.id;
  }
  ASSERT_FALSE(mail.empty());
  EXPECT_EQ(line("get_source", R"({"ref":")" + mail + R"("})"),
            R"(ok {"id":")" + mail + R"(","label":"","sent_at":null,"participants":null,)"
            R"("raw_content":"Subject: Deck\n\nI will send the deck."})");
  EXPECT_EQ(line("get_source", R"({"ref":"m9"})"),
            R"(refused {"kind":"unknown-artifact","message":"no artifact 'm9'","id":"m9"})");

  EXPECT_EQ(line("get_project", R"({"slug":"nobody"})"),
            R"(refused {"kind":"unknown-subject","message":"no subject 'nobody'","slug":"nobody"})");
  // The seeded person is a contact and not a project, so the list is empty.
  EXPECT_EQ(line("list_projects", "{}"), R"(ok {"projects":[]})");

  const auto done = call("answer_commitment", R"({"id":")" + group + R"(","action":"done"})");
  EXPECT_EQ(testing::outcome_line(done), R"(ok {"id":")" + group + R"(","state":"done"})");
}

// Follows writes into the ledger and back: a fact is recorded, inspected in the view and
// retracted, a project is tracked and untracked, and a note is added that refers to the person.
TEST_F(ToolsOnTheEngine, TheWriteToolsActAsTheAgentWithTheClientsIdentity) {
  // 2 + 196 + 2 = 200 characters are sent, of which the stored claim must hold the middle 196.
  const std::string value = "  " + std::string(196, 'v') + "  ";
  const auto fact = call("record_fact", R"({"subject":"ana","name":"owns-and-decides","value":")" + value + R"("})");
  ASSERT_TRUE(fact && !fact->is_error) << testing::outcome_line(fact);
  const json::value claim_ref = fact->structured().at("claim_ref");
  ASSERT_TRUE(claim_ref.is_string()) << fact->text;
  EXPECT_EQ(fact->structured().at("subject"), "ana");

  // Taken after the write, so that it contains the new claim. It must stay alive as long as the
  // pointer below, which points into it.
  auto view = ledger.opened.engine->view();
  ASSERT_TRUE(view);
  const ovik_kl::d2::SurfaceClaim* written = nullptr;
  for (const auto& claim : view->view.claims) {
    if (claim.id == claim_ref.as_string()) written = &claim;
  }
  // Stops the test before the pointer is used if no claim has the returned reference.
  ASSERT_NE(written, nullptr);
  // The act carried the spaces; the claim handler keeps the value trimmed.
  EXPECT_EQ(written->value, std::string(196, 'v'));
  ASSERT_TRUE(written->authored_by);
  // The actor is the agent, while the name and version beneath it are those of the calling client.
  // The two are separate: the first says in what role the act was done, the second through which
  // program.
  EXPECT_EQ(written->authored_by->actor, "agent");
  ASSERT_TRUE(written->authored_by->agent);
  EXPECT_EQ(written->authored_by->agent->name, "test-client");
  EXPECT_EQ(written->authored_by->agent->version, "1.2.3");

  // The reference is written back as JSON text, so it brings its own quotes, and none are added
  // around it here.
  EXPECT_EQ(line("retract_fact", R"({"claim_ref":)" + ovik_kl::js::compact_json_text(claim_ref) +
                                     R"(,"rationale":"wrong"})"),
            R"(ok {"retracted":)" + ovik_kl::js::compact_json_text(claim_ref) + "}");

  EXPECT_EQ(line("track_project", R"({"label":"Apollo"})"), R"(ok {"slug":"apollo"})");
  const auto projects = call("list_projects", "{}");
  ASSERT_TRUE(projects && !projects->is_error);
  EXPECT_EQ(projects->structured().at("projects").as_array().size(), 1u) << projects->text;
  EXPECT_EQ(line("untrack_project", R"({"slug":"apollo"})"), R"(ok {"slug":"apollo"})");
  // The list had one project before the untracking and is empty again after it, so the view
  // follows both writes.
  EXPECT_EQ(line("list_projects", "{}"), R"(ok {"projects":[]})");

  const auto note = call("add_note", R"({"title":"Kickoff","refs":["ana"]})");
  ASSERT_TRUE(note && !note->is_error) << testing::outcome_line(note);
  EXPECT_TRUE(note->structured().at("note_id").is_string()) << note->text;
}

// Brings about the narrow case where a waiting write gets its slot and access stops in the same
// moment. The write must then be refused before it changes anything.
TEST_F(ToolsOnTheEngine, AWriteAdmittedAsAccessGoesOffLeavesTheLedgerAsItWas) {
  const std::uint64_t before = ledger.rows();
  // Takes all four slots, so the write that follows has to wait.
  auto slots = harness.context->tool_permits.try_acquire(4);
  ASSERT_TRUE(slots);
  harness.advance(std::chrono::seconds(2));
  auto write = harness.start("track_project", R"({"label":"Apollo"})");
  // Gives the write its turn on the io thread, so that it is waiting for a slot before the next
  // step.
  harness.on_io([] {});
  // Release and stop happen within one piece of work on the io thread. The call resumes on that
  // thread, so it cannot run in between: it finds its slot granted and access already off.
  harness.on_io([&] {
    slots->release();
    harness.stop.stop();
  });
  EXPECT_EQ(testing::outcome_line(write.get()), R"(refused {"kind":"stopped"})");
  // The recorded call tells this case from a call stopped while still waiting, which is not
  // recorded. It did get its slot, and the unchanged number of rows shows that the refusal came
  // before the write.
  EXPECT_EQ(harness.recorded_calls(), 1u);
  EXPECT_EQ(ledger.rows(), before);
}

}  // namespace
}  // namespace zelto::agent
