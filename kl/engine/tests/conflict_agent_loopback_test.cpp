// The conflict agent with the real model-call layer: the engine's OpenAI-compatible
// client over a loopback model server that holds its answer until the owner has acted
// from a thread of their own, as a person at the page does while the model thinks.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/conflicts/conflicts.hpp"
#include "kl/engine/acts.hpp"
#include "kl/engine/conflict_agent_loop.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::engine {
namespace {

namespace fsl = core::fsl;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

// The refusal test spells out both this name and the conflict's key in its expected message, so a
// change to either constant has to be made there as well.
constexpr std::string_view kAgent = "llm-agent-1";
constexpr std::string_view kRef = "d2:refine:conflict:launch:000000000001";
// This key and the quote below repeat values inside the fixture's row JSON. The expected list
// record is built from the constants, so the two copies must stay equal.
constexpr std::string_view kClaimKey = "d2:authored-claim:launch:date";
constexpr std::string_view kQuote = "the launch moved to the third of May 2025";
// Long enough for any machine to get the owner's act in; the test never waits it out
// unless the act is stuck behind the engine lock, which is the fault it catches.
constexpr auto kHold = std::chrono::seconds(60);

ScriptedAnswer agent_chat(std::string_view content) {
  return ScriptedAnswer{200, {{"Content-Type", "application/json"}}, ai::testing::chat_answer(content)};
}

// Each test starts from one stored, undecided conflict and an engine whose model client talks to a
// local server. Tests differ in what that server answers and in whether the owner acts before,
// during or not at all.
class ConflictAgentLoopback : public ::testing::Test {
 protected:
  ConflictAgentLoopback()
      : opened_(testing::TestEngineOptions().with_model(ai::testing::loopback_openai_client(server_.url(""), "m"))),
        engine_(opened_.engine) {
    opened_.register_schemas({"REFINE_CONFLICT_V1"});
    opened_.put_row(kRef, "refine-conflict",
                    R"({"neighbor_article":"launch","seed_article":"seed","authored_claim":"due 1 May",)"
                    R"("authored_claim_key":"d2:authored-claim:launch:date","authored_claim_actor":"owner",)"
                    R"("contradicting_quote":"the launch moved to the third of May 2025","contradicting_source":"",)"
                    R"("routed_to":"owner","depth":1,"rationale":"r","worker_provider":"p"})",
                    fsl::Epistemic::derived);
  }

  // Needs a void return type because of the ASSERT, which leaves only this helper when it fails. A
  // calling test or thread carries on, so the first test still releases the waiting model server.
  void owner_supersedes() {
    Act act("resolve-conflict");
    act.text("conflict_ref", std::string(kRef))
        .text("disposition", "supersede-claim")
        .text("value", "moved to the third of May 2025");
    auto resolved = engine_->act(act, "owner");
    ASSERT_TRUE(resolved) << resolved.error().display();
  }

  /// "<requester> <disposition>" of every row stored under the conflict's resolution key.
  std::vector<std::string> resolution_history() {
    // Strings are copied out while the engine lock is held, so the caller compares them without
    // touching the index. Listing every row, rather than the latest, also shows a second
    // resolution written behind the first.
    std::vector<std::string> history;
    engine_->engine_lock_run([&](core::KlRuntime& runtime) {
      for (const fsl::SharedRow& row : runtime.log->index().rows_for_key(d2::conflict_resolution_key(kRef))) {
        history.push_back(fsl::row_field_text(*row, "requester") + " " + fsl::row_field_text(*row, "disposition"));
      }
    });
    return history;
  }

  std::vector<d2::ConflictRecord> conflict_list() {
    std::vector<d2::ConflictRecord> listed;
    engine_->engine_lock_run([&](core::KlRuntime& runtime) { listed = d2::list_conflicts(runtime); });
    return listed;
  }

  /// The conflict as the list shows it once the owner's correction waits to be made.
  static d2::ConflictRecord pending_owner_correction() {
    // The initialisers are positional and follow the record's field order. Their text comes from
    // the fixture's row, with the quote taken from its contradicting_quote.
    return d2::ConflictRecord{std::string(kRef), "launch", "due 1 May", std::string(kClaimKey),
                              std::string(kQuote), "owner", {std::string(kAgent), "owner"}, true};
  }

  // Declaration order matters: the server's URL is read while the engine is being built, and the
  // engine pointer is copied from the opened fixture. Destruction runs in reverse, so the server
  // outlives both.
  FakeHttpServer server_;
  testing::TestEngine opened_;
  std::shared_ptr<Engine> engine_;
};

// Two threads meet through two promises: the request arriving lets the owner act, and the owner
// being done lets the answer go out. The model's answer is therefore out of date by the time the
// pass receives it.
TEST_F(ConflictAgentLoopback, TheOwnersDecisionMadeWhileTheModelAnswersStands) {
  std::promise<void> asked;
  std::promise<void> owner_acted;
  std::shared_future<void> owner_done = owner_acted.get_future().share();
  std::atomic<bool> first{true};
  server_.set_responder([&](const RecordedRequest&) -> std::optional<ScriptedAnswer> {
    // Setting a promise twice throws, so only the first request signals. A repeated request would
    // still be answered and would then show up in the request count.
    if (first.exchange(false)) asked.set_value();
    (void)owner_done.wait_for(kHold);
    return agent_chat(R"({"disposition":"uphold-claim"})");
  });
  // The owner acts once the model holds the conflict, and the answer comes after.
  std::thread owner([&, model_asked = asked.get_future()]() mutable {
    // The promise below is set even when no request came in time or the owner's act failed, so the
    // responder is not left waiting for its full hold.
    if (model_asked.wait_for(kHold) == std::future_status::ready) owner_supersedes();
    owner_acted.set_value();
  });

  // This blocks until the server answers. Were the engine lock held during the model call, the
  // owner's act would have to wait, the agent's answer would come first, and the history check
  // would fail.
  auto report = ai::conflict_agent_pass(engine_, ai::AgentOptions{std::string(kAgent), true});
  // Joined before the ASSERT, since an early return with a joinable thread would end the process.
  // It also ensures the owner's act has finished before the history is read.
  owner.join();
  ASSERT_TRUE(report) << report.error().display();

  EXPECT_EQ(server_.request_count(), 1U);
  // The conflict is in the last list, not in the first one, which holds the agent's own
  // resolutions in the undecided case below.
  EXPECT_EQ(*report, (ai::AgentReport{"openai", {}, {}, {}, {std::string(kRef)}}));
  EXPECT_EQ(resolution_history(), std::vector<std::string>{"owner supersede-claim"});
  EXPECT_EQ(conflict_list(), std::vector<d2::ConflictRecord>{pending_owner_correction()});
}

TEST_F(ConflictAgentLoopback, AConflictTheOwnerDecidedBeforeThePassIsPutToNoModel) {
  // The model is ready to uphold the claim, so a pass that did ask it would leave a trace in the
  // request count.
  server_.set_default_answer(agent_chat(R"({"disposition":"uphold-claim"})"));
  owner_supersedes();

  auto report = ai::conflict_agent_pass(engine_, ai::AgentOptions{std::string(kAgent), true});
  ASSERT_TRUE(report) << report.error().display();

  EXPECT_EQ(server_.request_count(), 0U);
  EXPECT_EQ(*report, (ai::AgentReport{"openai", {}, {}, {}, {}}));
  EXPECT_EQ(resolution_history(), std::vector<std::string>{"owner supersede-claim"});
  // The conflict is still listed while the correction waits, so being listed is not enough to have
  // it put to the model.
  EXPECT_EQ(conflict_list(), std::vector<d2::ConflictRecord>{pending_owner_correction()});
}

TEST_F(ConflictAgentLoopback, AnUndecidedConflictIsResolvedInTheAgentsName) {
  server_.set_default_answer(agent_chat(R"({"disposition":"uphold-claim"})"));

  auto report = ai::conflict_agent_pass(engine_, ai::AgentOptions{std::string(kAgent), true});
  ASSERT_TRUE(report) << report.error().display();

  EXPECT_EQ(server_.request_count(), 1U);
  EXPECT_EQ(*report, (ai::AgentReport{"openai", {std::string(kRef)}, {}, {}, {}}));
  EXPECT_EQ(resolution_history(), std::vector<std::string>{"llm-agent-1 uphold-claim"});
  // Upholding the claim takes the conflict off the list, unlike the owner's supersede, which stays
  // listed as pending.
  EXPECT_TRUE(conflict_list().empty());
}

TEST_F(ConflictAgentLoopback, TheAgentsActOnAConflictTheOwnerResolvedIsRefused) {
  owner_supersedes();
  ASSERT_TRUE(ai::conflict_agent_pass(engine_, ai::AgentOptions{std::string(kAgent), true}));
  Act act("resolve-conflict");
  act.text("conflict_ref", std::string(kRef)).text("disposition", "uphold-claim");
  // The act goes straight to the engine under the agent's name, so the refusal must come from the
  // act itself and not from the pass skipping the conflict.
  auto refused = engine_->act(act, kAgent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "d2.resolve-conflict: 'd2:refine:conflict:launch:000000000001' stands resolved by 'owner' "
            "(supersede-claim); 'llm-agent-1' may not overwrite another actor's resolution, only the owner may "
            "change it");
  EXPECT_EQ(resolution_history(), std::vector<std::string>{"owner supersede-claim"});
}

}  // namespace
}  // namespace ovik_kl::engine
