/*
 * Drives the write tools with raw JSON arguments and checks both ends: the outcome line the client
 * gets, and the acts recorded by a fixture that plays back a prepared answer or error. The usual
 * path is to prepare the fixture, call a tool by name, compare the outcome, then inspect the acts.
 * The last two tests run a call in the background and cut off access at a chosen point on its way
 * in.
 */
#include "app/src/agent/tools/agent_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/src/agent/tools/tests/support/tool_call_harness.hpp"

namespace zelto::agent {
namespace {

namespace d2 = ovik_kl::d2;
using ovik_kl::engine::Act;
using testing::ToolCallHarness;
using Texts = std::vector<std::string>;

std::string json_string_text(const std::string& text) { return ovik_kl::js::compact_json_text(json::value(text)); }

class WriteTools : public ::testing::Test {
 protected:
  /// The one act the fixture saw, submitted as the agent with the client's identity.
  Act only_act() {
    const auto acts = harness.fixture().acts();
    EXPECT_EQ(acts.size(), 1u);
    // EXPECT_EQ does not end the function, so this return keeps front() off an empty vector. The
    // placeholder act then fails the caller's own checks too.
    if (acts.empty()) return Act("(none)");
    EXPECT_EQ(acts.front().requester, "agent");
    EXPECT_EQ(acts.front().agent.name, "test-client");
    EXPECT_EQ(acts.front().agent.version, "1.2.3");
    return acts.front().act;
  }

  ToolCallHarness harness;
};

TEST_F(WriteTools, RecordFactSubmitsAnAttributeClaimWithTheValueAsSent) {
  harness.fixture().act_answer.answer = json::object{{"claim", "d2:claim:7"}, {"other", 1}};
  // This is 204 characters, over the limit of 200, yet it passes because the outer spaces are not
  // counted. The act still carries all 204.
  const std::string value = "  " + std::string(200, 'v') + "  ";
  EXPECT_EQ(harness.line("record_fact", R"({"subject":"ana","name":"owns-and-decides","value":)" + json_string_text(value) + "}"),
            R"(ok {"claim_ref":"d2:claim:7","subject":"ana"})");
  const Act act = only_act();
  EXPECT_EQ(act.name(), "author-subject-claim");
  EXPECT_EQ(act.text_of("kind"), "attribute");
  EXPECT_EQ(act.text_of("name"), "owns-and-decides");
  EXPECT_EQ(act.text_of("value"), value);
  EXPECT_EQ(act.text_of("subject"), "ana");
  for (const char* absent : {"handle", "subject_label", "object"}) EXPECT_EQ(act.find(absent), nullptr) << absent;
}

TEST_F(WriteTools, RecordFactCountsTheTrimmedValueInCharacters) {
  std::string astral;
  // Each of these takes four bytes in UTF-8 and two units in UTF-16, so acceptance of 200 shows
  // that code points are counted.
  for (int i = 0; i < 200; ++i) astral += "\U0001F600";
  struct Case {
    std::string subject;
    std::string value;
    std::string line;
  };
  const std::string refused = R"(refused {"field":"value","kind":"malformed"})";
  // U+3000, the ideographic space, is trimmed like a blank or a tab and leaves nothing to count.
  // In the last case both arguments are bad and the subject is the one reported, so it is checked
  // before the value.
  const std::vector<Case> cases = {
      {"ana", astral, R"(ok {"claim_ref":null,"subject":"ana"})"},
      {"ana", std::string(200, 'v'), R"(ok {"claim_ref":null,"subject":"ana"})"},
      {"ana", std::string(201, 'v'), refused},
      {"ana", "", refused},
      {"ana", " \t ", refused},
      {"ana", "\u3000", refused},
      {std::string(1025, 's'), "", R"(refused {"field":"subject","bytes":1025,"kind":"malformed"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(harness.line("record_fact", R"({"subject":)" + json_string_text(c.subject) + R"(,"name":"title","value":)" +
                                              json_string_text(c.value) + "}"),
              c.line)
        << c.value;
  }
  EXPECT_EQ(harness.call("record_fact", R"({"subject":"a","name":"role","value":""})")->text,
            "value must be 1 to 200 characters");
  // Two passed; the refusals took no token.
  EXPECT_EQ(harness.fixture().acts().size(), 2u);
  EXPECT_EQ(harness.tokens(), 8.0);
}

TEST_F(WriteTools, RetractTrackUntrackAndAddNoteSubmitTheirActs) {
  // One answer serves all six calls: track_project takes `slug` and add_note takes `created`.
  // retract_fact and untrack_project repeat their argument instead, which is why untracking gives
  // `old` and not `apollo`.
  harness.fixture().act_answer.answer = json::object{{"slug", "apollo"}, {"created", "note-1"}};
  EXPECT_EQ(harness.line("retract_fact", R"({"claim_ref":"d2:claim:1","rationale":"wrong"})"),
            R"(ok {"retracted":"d2:claim:1"})");
  EXPECT_EQ(harness.line("track_project", R"({"label":"Apollo"})"), R"(ok {"slug":"apollo"})");
  EXPECT_EQ(harness.line("track_project", R"({"label":"Zeus","description":"d","aliases":["z"]})"),
            R"(ok {"slug":"apollo"})");
  EXPECT_EQ(harness.line("untrack_project", R"({"slug":"old"})"), R"(ok {"slug":"old"})");
  EXPECT_EQ(harness.line("add_note", R"({"title":"T"})"), R"(ok {"note_id":"note-1"})");
  EXPECT_EQ(harness.line("add_note", R"({"title":"T","body":"B","refs":["ana","m1"]})"), R"(ok {"note_id":"note-1"})");

  const auto acts = harness.fixture().acts();
  ASSERT_EQ(acts.size(), 6u);
  EXPECT_EQ(acts[0].act.name(), "supersede-entity-claim");
  EXPECT_EQ(acts[0].act.fields(), (std::vector<std::pair<std::string, Act::Value>>{
                                      {"superseded", "d2:claim:1"}, {"rationale", "wrong"}, {"void", false}}));
  EXPECT_EQ(acts[1].act.name(), "track-project");
  // Left-out arguments are treated in two ways: there is no `description` field at all, but there
  // is an `aliases` field with an empty list. add_note does the same with `body` and `refs`.
  EXPECT_EQ(acts[1].act.find("description"), nullptr);
  ASSERT_NE(acts[1].act.find("aliases"), nullptr);
  EXPECT_TRUE(acts[1].act.list_of("aliases").empty());
  EXPECT_EQ(acts[2].act.text_of("description"), "d");
  EXPECT_EQ(Texts(acts[2].act.list_of("aliases").begin(), acts[2].act.list_of("aliases").end()), Texts{"z"});
  EXPECT_EQ(acts[3].act.name(), "untrack-project");
  EXPECT_EQ(acts[3].act.text_of("slug"), "old");
  EXPECT_EQ(acts[4].act.name(), "create-note");
  EXPECT_EQ(acts[4].act.find("body"), nullptr);
  EXPECT_TRUE(acts[4].act.list_of("refs").empty());
  EXPECT_EQ(acts[5].act.text_of("body"), "B");
  EXPECT_EQ(Texts(acts[5].act.list_of("refs").begin(), acts[5].act.list_of("refs").end()), (Texts{"ana", "m1"}));
}

TEST_F(WriteTools, ListLimitsAreCheckedBeforeAnythingIsSubmitted) {
  // Builds a JSON array of `count` one-letter texts. The one at `long_index`, if the array reaches
  // that far, is 65537 bytes instead.
  auto texts = [](std::size_t count, std::size_t long_index) {
    json::array items;
    for (std::size_t i = 0; i < count; ++i) items.emplace_back(i == long_index ? std::string(65537, 'a') : "a");
    return ovik_kl::js::compact_json_text(items);
  };
  constexpr std::size_t none = 1000;
  // Twenty items are allowed, so only the length of the third can cause the refusal. The reported
  // 65537 is that item alone, so the limit holds per item and not for the sum, which is 65556.
  const auto aliases = harness.call("track_project", R"({"label":"L","aliases":)" + texts(20, 2) + "}");
  EXPECT_EQ(testing::outcome_line(aliases), R"(refused {"field":"aliases","bytes":65537,"kind":"malformed"})");
  EXPECT_EQ(aliases->text, "aliases is 65537 bytes; the limit is 65536");
  EXPECT_EQ(harness.call("track_project", R"({"label":"L","aliases":)" + texts(21, none) + "}")->text,
            "aliases has 21 items; the limit is 20");
  EXPECT_EQ(harness.call("add_note", R"({"title":"T","refs":)" + texts(51, none) + "}")->text,
            "refs has 51 items; the limit is 50");
  EXPECT_TRUE(harness.fixture().acts().empty());
  EXPECT_EQ(harness.line("add_note", R"({"title":"T","refs":)" + texts(50, none) + "}"), R"(ok {"note_id":null})");
  EXPECT_EQ(harness.fixture().acts().size(), 1u);
}

TEST_F(WriteTools, AnswerCommitmentPicksTheActByActionAndReadsTheStateBack) {
  harness.fixture().served.commitments.emplace_back().id = "g1";
  // Changes the view once the act is in. The outcomes below say `done` even for accept and
  // decline, so the state is read after the act and not derived from the action.
  harness.fixture().after_act = [](d2::ServedView& view) { view.commitments[0].state = d2::CommitmentState::done; };

  const std::string bad_date = R"(refused {"field":"due_date","kind":"malformed"})";
  // The first two have the right shape but name no real day, the third has a letter after a valid
  // date, and the last has no date. All five get the same refusal.
  for (std::string_view arguments : {R"({"id":"g1","action":"due","due_date":"2025-02-30"})",
                                     R"({"id":"g1","action":"due","due_date":"2025-13-01"})",
                                     R"({"id":"g1","action":"due","due_date":"2025-02-03x"})",
                                     R"({"id":"g1","action":"due","due_date":"soon"})",
                                     R"({"id":"g1","action":"due"})"}) {
    const auto refused = harness.call("answer_commitment", arguments);
    EXPECT_EQ(testing::outcome_line(refused), bad_date) << arguments;
    EXPECT_EQ(refused->text, "due needs due_date as YYYY-MM-DD") << arguments;
  }
  EXPECT_TRUE(harness.fixture().acts().empty());

  struct Case {
    std::string_view arguments;
    std::string act;
    std::vector<std::pair<std::string, Act::Value>> fields;
  };
  // Each action passes on only the arguments it uses: due drops the reason, accept drops both,
  // decline keeps the reason. The date is checked for due alone, so accept goes through with
  // `soon`.
  const std::vector<Case> cases = {
      {R"({"id":"g1","action":"due","due_date":"2025-02-28","reason":"r"})",
       "set-commitment-due-date",
       {{"group_id", "g1"}, {"due_date", "2025-02-28"}}},
      {R"({"id":"g1","action":"accept","reason":"r","due_date":"soon"})", "accept-commitment", {{"group_id", "g1"}}},
      {R"({"id":"g1","action":"decline","reason":"r"})", "decline-commitment", {{"group_id", "g1"}, {"reason", "r"}}},
      {R"({"id":"g1","action":"done"})", "close-commitment", {{"group_id", "g1"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(harness.line("answer_commitment", c.arguments), R"(ok {"id":"g1","state":"done"})") << c.arguments;
    const auto acts = harness.fixture().acts();
    ASSERT_FALSE(acts.empty());
    EXPECT_EQ(acts.back().act.name(), c.act) << c.arguments;
    EXPECT_EQ(acts.back().act.fields(), c.fields) << c.arguments;
  }

  // The act stays submitted when the read-back misses the commitment.
  EXPECT_EQ(harness.line("answer_commitment", R"({"id":"g9","action":"accept"})"),
            R"(refused {"kind":"fault","message":"commitment g9 vanished after the act"})");
  EXPECT_EQ(harness.fixture().acts().back().act.text_of("group_id"), "g9");
}

TEST_F(WriteTools, EngineRefusalsOfTheActPassThrough) {
  harness.fixture().act_error = ovik_kl::engine::EngineError::Rejected{"no such claim", "i-9"};
  EXPECT_EQ(harness.line("retract_fact", R"({"claim_ref":"c","rationale":"r"})"),
            R"(refused {"kind":"rejected","message":"no such claim","intent_id":"i-9"})");
}

TEST_F(WriteTools, AWriteAdmittedAsAccessGoesOffOrTheUserSignsOutSubmitsNothing) {
  struct Case {
    bool sign_out;
    std::string line;
  };
  const std::vector<Case> cases = {{false, R"(refused {"kind":"stopped"})"}, {true, R"(refused {"kind":"signed-out"})"}};
  for (const Case& c : cases) {
    // Each round has its own harness, because a stop or a sign-out would otherwise carry over into
    // the next case.
    ToolCallHarness local;
    // Every slot is taken, so the call waits in the prologue; the slot it is handed
    // comes together with the switch.
    auto slots = local.context->tool_permits.try_acquire(4);
    ASSERT_TRUE(slots);
    auto write = local.start("untrack_project", R"({"slug":"s"})");
    // The empty job gives the started call its turn, so that it is already waiting for a slot when
    // the next job runs.
    local.on_io([] {});
    // Release and switch share one job, so the waiting call cannot resume between them and find a
    // free slot with access still on.
    local.on_io([&] {
      slots->release();
      if (c.sign_out) {
        local.signed_in->store(false);
      } else {
        local.stop.stop();
      }
    });
    EXPECT_EQ(testing::outcome_line(write.get()), c.line);
    EXPECT_TRUE(local.fixture().acts().empty());
  }
}

// The sign-out comes one step later than in the test above: the prologue has already let the call
// through, so the refusal has to come from another look at the sign-in state after the call is
// counted.
TEST_F(WriteTools, AWriteWhoseUserSignsOutAfterThePrologueSubmitsNothing) {
  ToolCallHarness local;
  auto slots = local.context->tool_permits.try_acquire(4);
  ASSERT_TRUE(slots);
  auto write = local.start("untrack_project", R"({"slug":"s"})");
  local.on_io([] {});
  {
    // The registry's lock held: once the slot comes, the call passes the prologue's
    // checks signed in and waits to be counted, the last step before its body.
    std::unique_lock registry(local.context->clients_mutex);
    local.on_io([&] { slots->release(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Stored while the lock is still held. The lock goes at the closing brace, so the call moves
    // on to its body with the user already signed out.
    local.signed_in->store(false);
  }
  EXPECT_EQ(testing::outcome_line(write.get()), R"(refused {"kind":"signed-out"})");
  EXPECT_TRUE(local.fixture().acts().empty());
  EXPECT_EQ(local.recorded_calls(), 1u) << "the call was admitted and counted before the check";
}

}  // namespace
}  // namespace zelto::agent
