/*
 * Checks what a role repair run does with a scripted model: how many requests it sends, what tally
 * it returns and which abstention sentences it leaves on the ledger. A test first writes claims
 * into a RepairWorld and queues the model's reply, then calls run(), which drives the repair to
 * its end before returning. After that it reads the tally, the client's recorded requests and the
 * abstention details. Claims and reviews stay on the world's ledger, so a second run in the same
 * world sees what the first one wrote.
 */
#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/follow_up/role_repair.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/role_repair_rows.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using ai::testing::ScriptedClient;
using ai::testing::ScriptedReply;

// The finish reason is what tells a whole answer from a cut one: the same content with "length" in
// place of "stop" is treated as cut short.
ScriptedReply answer(std::string_view content, std::string_view finish_reason = "stop") {
  return ai::testing::reply_status(200, ai::testing::chat_answer(content, ai::testing::usage_text(12, 3), finish_reason));
}

// An engine with a scripted model, the test mail among the read's texts and names that
// resolve to their lower-case slugs.
struct RepairWorld {
  RepairWorld() {
    mails_.put(std::string(testing::kRepairMailRef), std::string(testing::kRepairMailText));
    engine().engine_lock_run([](core::KlRuntime& runtime) {
      for (std::string_view symbol : {"ENTITY_CLAIM_V6", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"}) {
        if (!write_row(runtime, schema_definition_of(symbol), "test-schema-reg"))
          throw std::runtime_error("schema registration failed");
      }
    });
  }

  engine::Engine& engine() { return *test_.engine; }

  // Settledness is part of a claim's key, so two calls with the same three names but another
  // settledness write two claims, not two versions of one.
  fsl::SharedRow claim(std::string subject, std::string object, std::string holder,
                       std::string settledness = "proposed") {
    fsl::SharedRow written;
    engine().engine_lock_run([&](core::KlRuntime& runtime) {
      ClaimFields fields = testing::commitment_claim(subject, object, holder);
      fields.settledness = settledness;
      written = testing::write_claim(runtime, fields);
    });
    return written;
  }

  RoleEvidence evidence() {
    RoleEvidence evidence;
    evidence.mail_texts = &mails_;
    evidence.resolve = [](std::string_view name, RoleField) -> std::optional<RoleIdentity> {
      return testing::lower_case_role_identity(name);
    };
    return evidence;
  }

  std::expected<RoleRepairTally, core::GateError> run() {
    ai::WorkerOptions options;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    options.attempts = 1;
    ai::WorkerConfig worker = ai::WorkerConfig::make("openai", "scripted-model", client_, std::move(options));
    return ai::testing::run_task(role_repair_run(test_.engine, std::move(worker), evidence()));
  }

  std::vector<std::string> details() {
    std::vector<std::string> texts;
    engine().engine_lock_run([&](core::KlRuntime& runtime) {
      for (const auto& row : fsl::current_rows_of_schema(runtime.log->index(), "abstention"))
        texts.push_back(fsl::row_field_text(*row, "detail"));
    });
    return texts;
  }

  // Declared ahead of the engine, whose initializer takes this client; run() hands the same one to
  // the worker, so its request list covers the repair's calls.
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  engine::testing::TestEngine test_{engine::testing::TestEngineOptions{}.with_model(client_)};
  core::OrderedTextMap<std::string> mails_;
};

// Googletest builds a new fixture object for each test, so every test starts with its own ledger,
// client and mail.
class RoleRepairRun : public ::testing::Test, protected RepairWorld {};

TEST_F(RoleRepairRun, NoTargetsMeansNoCallAndNoRows) {
  std::size_t before = 0;
  engine().engine_lock_run([&](core::KlRuntime& runtime) { before = runtime.log->rows().size(); });
  auto tally = run();
  ASSERT_TRUE(tally);
  EXPECT_EQ(*tally, RoleRepairTally{});
  EXPECT_TRUE(client_->requests().empty());
  engine().engine_lock_run([&](core::KlRuntime& runtime) { EXPECT_EQ(runtime.log->rows().size(), before); });
}

TEST_F(RoleRepairRun, OneCallPerMailCorrectsTheClaimAndReviewsItOnce) {
  // Two claims (their keys differ by settledness) with one statement: one candidate.
  claim("rhea", "lena", "rhea");
  claim("rhea", "lena", "rhea", "committed");
  client_->push(answer(
      R"({"roles":[{"id":"c0","status":"verified","subject":"Otto","object":"Lena","holder":"Rhea","quote":"please send the inventory spreadsheet to Lena","reason":"asked"}]})"));
  auto tally = run();
  ASSERT_TRUE(tally) << tally.error().display();
  // Two corrected from one decision: the answer for c0 is applied to both claims that share the
  // statement.
  EXPECT_EQ(*tally, (RoleRepairTally{2, 0}));
  ASSERT_EQ(client_->requests().size(), 1u);
  // The prompt is a string inside the JSON request body, so its quotes arrive with a backslash
  // before them and the search text has to carry those backslashes. Finding no c1 shows that the
  // two claims were asked about as one candidate.
  EXPECT_EQ(client_->requests()[0].find("\\\"id\\\":\\\"c1\\\""), std::string::npos);
  EXPECT_NE(client_->requests()[0].find("CANDIDATES\\n[{\\\"id\\\":\\\"c0\\\""), std::string::npos);

  // The corrected claim is reviewed, so the next read finds nothing to ask.
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, RoleRepairTally{});
  EXPECT_EQ(client_->requests().size(), 1u);
}

TEST(RoleRepairRunAnswers, UnusableAnswersGiveEveryCandidateOneSentence) {
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"cut short", answer(R"({"roles":[]})", "length"), "The role reading was cut short."},
      {"roles not an array", answer(R"({"roles":{}})"), "The model returned no readable role decisions."},
      {"no JSON", answer("I cannot tell."), "The model returned no readable role decisions."},
      {"refused", ai::testing::reply_status(400, "bad request"), "The model could not finish reading who owes this work."},
      {"empty roles", answer(R"({"roles":[]})"), "The role reading omitted or duplicated this action."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case, since the abstention of an earlier case would otherwise show up in
    // details().
    RepairWorld world;
    world.claim("rhea", "lena", "rhea");
    if (c.reply) world.client_->push(*c.reply);
    ::testing::internal::CaptureStderr();
    auto tally = world.run();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tally) << tally.error().display();
    EXPECT_EQ(*tally, (RoleRepairTally{0, 1}));
    EXPECT_EQ(world.details(), std::vector<std::string>{c.detail});
    // One request in each case, the 400 included: with attempts set to 1 a failed call is not
    // repeated.
    EXPECT_EQ(world.client_->requests().size(), 1u);
  }
}

TEST_F(RoleRepairRun, AMailOutsideTheReadIsNotAsked) {
  // Empties the map that run() later points the evidence at, so the claim cites a mail whose text
  // is not there. The repair then abstains without asking the model.
  mails_ = {};
  claim("rhea", "lena", "rhea");
  auto tally = run();
  ASSERT_TRUE(tally);
  EXPECT_EQ(*tally, (RoleRepairTally{0, 1}));
  EXPECT_TRUE(client_->requests().empty());
  EXPECT_EQ(details(), std::vector<std::string>{"The original email is unavailable for role verification."});
}

}  // namespace
}  // namespace ovik_kl::d2
