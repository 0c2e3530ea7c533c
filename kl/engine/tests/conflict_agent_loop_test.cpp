/*
 * Runs the conflict agent's pass on a test engine whose model client is scripted, and compares the
 * report and the ledger rows it leaves behind. A test first writes conflict rows, then a grant if
 * the agent is to have one, scripts a decision per conflict reference, and runs the pass. The pass
 * puts conflicts to a step object and submits the decisions as acts; the step is shared with the
 * fixture, so the test can read afterwards what was asked. Substitute handlers, hosts and steps
 * refuse, skip or stop at a chosen point to show how the loop ends.
 */
#include "kl/engine/conflict_agent_loop.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/delegations.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/conflicts/conflict_handlers.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::ai {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

// The same name serves as grantee of the grants and as requester of the acts, and the two have to
// agree for the agent's acts to be covered.
constexpr std::string_view kAgent = "llm-agent-1";
// The superseding values scripted below are excerpts of this quote, such as "moved to the third of
// May 2025". A value that does not occur in it is used for the ungrounded case.
constexpr std::string_view kQuote = "the launch moved to the third of May 2025";

// The step with scripted decisions per conflict. It records what it was asked and, at
// its first decision, the owner's grants to the agent that stood on the ledger then.
class ScriptedStep final : public ConflictAgentStep {
 public:
  // Keyed by conflict reference. A conflict without an entry gets an abstention, which leaves no
  // resolution behind.
  std::map<std::string, AgentStepResult> decisions;
  // Filled in the order of the calls and before the script is looked up, so unscripted conflicts
  // appear too.
  std::vector<std::string> asked;
  // Empty until the first decision. A test that counts host calls sets it beforehand to keep the
  // step from making one of its own.
  std::optional<std::vector<core::Delegation>> grants_at_first_decision;

  // This name is what the reports carry as their provider, "openai" in these tests.
  std::string provider_name(const WorkerConfig& worker) const override { return worker.name; }

  // The parameters are taken by value, so they live in the coroutine's frame and stay valid
  // however late it is resumed.
  boost::asio::awaitable<AgentStepResult> decide(WorkerConfig, std::shared_ptr<RuntimeHost> host,
                                                 d2::ConflictRecord record) override {
    // The snapshot is taken once per step object, so in a test with two passes it still shows the
    // ledger as the first one found it.
    if (!grants_at_first_decision) {
      auto grants = run_on_host(*host, [](core::KlRuntime& runtime) {
        std::vector<core::Delegation> found = core::current_delegations(*runtime.log);
        // Only the grantor is filtered on; the test that reads the snapshot checks the grantee
        // itself.
        std::erase_if(found, [](const core::Delegation& d) { return d.grantor != "owner"; });
        return found;
      });
      // A host that refuses is recorded as no grants, so the slot is filled either way and the
      // host is not asked again.
      grants_at_first_decision = grants.value_or(std::vector<core::Delegation>{});
    }
    asked.push_back(record.conflict_ref);
    auto found = decisions.find(record.conflict_ref);
    if (found == decisions.end()) co_return AgentAbstention{"not scripted"};
    co_return found->second;
  }
};

class ConflictAgentLoop : public ::testing::Test {
 protected:
  ConflictAgentLoop()
      : opened_(engine::testing::TestEngineOptions().with_model(client_)), engine_(opened_.engine) {
    // The row kind of the conflicts, as the refine cycle registers it; the attached
    // surface registers the handlers.
    engine_->engine_lock_run([](core::KlRuntime& runtime) {
      // The conflict rows that tests write need their schema on the ledger, and the entry supplies
      // both the definition and the intent id it is written under.
      const core::schemas::SchemaEntry* entry = core::schemas::find_schema_entry("REFINE_CONFLICT_V1");
      core::schemas::WriteContext context{runtime.dispatcher.actor_id(), *entry->intent_id, runtime.clock,
                                          fsl::Epistemic::observed};
      // gtest's ASSERT macros cannot be used in a constructor, so a failed write is thrown.
      if (!core::write_with_schema(*runtime.log, entry->definition, context)) throw std::runtime_error("schema");
    });
  }

  // Writes a row straight through the gate without any intent handler, which lets a test set up a
  // state that an act might refuse, such as a resolution with no conflict row.
  void put(std::string_view key, std::string_view kind, json::object members,
           fsl::Epistemic epistemic = fsl::Epistemic::derived) {
    engine_->engine_lock_run([&](core::KlRuntime& runtime) {
      fsl::Row row = fsl::stamped_row(key, kind, 1, runtime.dispatcher.actor_id(), "2024-01-15T10:00:00.000Z",
                                      "test-intent", epistemic);
      // The members go on after the system fields are stamped, so a member with a system field's
      // name would win over the stamp.
      for (auto& member : members) row[member.key()] = member.value();
      auto written = core::gate_write(*runtime.log, std::move(row));
      if (!written) throw std::runtime_error(written.error().display());
    });
  }

  // The default claim key lies under the prefix "d2:authored-claim:launch:", which the scoped
  // grants use; a test passes another key to put a conflict outside the scope.
  void add_conflict(std::string_view key, std::string_view claim_key = "d2:authored-claim:launch:date") {
    put(key, "refine-conflict",
        json::object{{"neighbor_article", "launch"}, {"seed_article", "seed"}, {"authored_claim", "due 1 May"},
                     {"authored_claim_key", claim_key}, {"authored_claim_actor", "owner"},
                     {"contradicting_quote", kQuote}, {"contradicting_source", ""}, {"routed_to", "owner"},
                     {"depth", 1}, {"rationale", "r"}, {"worker_provider", "p"}});
  }

  void grant(std::string_view scope = "") {
    engine::Act act("author-delegation");
    act.text("grantor", "owner").text("grantee", std::string(kAgent)).list("operations", {"resolve-conflict"});
    // Without a scope the field is left out of the act and not sent empty, so the grant has no
    // scope and covers conflicts under any claim key.
    if (!scope.empty()) act.text("scope", std::string(scope));
    auto granted = engine_->act(act, "owner");
    ASSERT_TRUE(granted) << granted.error().display();
  }

  // With `delegate` true the pass writes the agent's grant itself if none is on file; with false
  // it works with the grants it finds.
  std::expected<AgentReport, engine::EngineError> pass(bool delegate) {
    return conflict_agent_pass(engine_, AgentOptions{std::string(kAgent), delegate}, step_);
  }

  // The row is taken out under the engine lock and read after the lock is released. Tests check it
  // before they read it, since it stays null if nothing is found.
  fsl::SharedRow newest(std::string_view key) {
    fsl::SharedRow row;
    engine_->engine_lock_run([&](core::KlRuntime& runtime) { row = fsl::latest_row_by_key(runtime.log->index(), key); });
    return row;
  }

  // Members are initialised in the order they are declared: the client must exist before the
  // engine that is opened with it, and engine_ is taken from opened_. Moving one of these lines
  // would read a member that is not yet built.
  std::shared_ptr<testing::ScriptedClient> client_ = std::make_shared<testing::ScriptedClient>();
  std::shared_ptr<ScriptedStep> step_ = std::make_shared<ScriptedStep>();
  engine::testing::TestEngine opened_;
  std::shared_ptr<engine::Engine> engine_;
};

TEST_F(ConflictAgentLoop, TheGrantIsOneDelegationRowOnTheLedgerBeforeTheFirstDecision) {
  add_conflict("d2:refine:conflict:launch:000000000001");
  // Nothing is scripted, so the agent abstains and the conflict is still open for the second run.
  for (int run = 0; run < 2; ++run) {
    auto report = pass(true);
    ASSERT_TRUE(report) << report.error().display();
  }
  ASSERT_TRUE(step_->grants_at_first_decision.has_value());
  ASSERT_EQ(step_->grants_at_first_decision->size(), 1U);
  const core::Delegation& grant = step_->grants_at_first_decision->front();
  EXPECT_EQ(grant.grantee, kAgent);
  EXPECT_EQ(grant.operations, std::vector<std::string>{"resolve-conflict"});
  // The pass grants without a scope, unlike the narrowed grants that some tests write themselves.
  EXPECT_EQ(grant.scope, std::nullopt);
  // The second pass found the grant on file and wrote no second row.
  std::size_t owner_grants = 0;
  // Counts rows in the log's index, so a second grant row would show even if it said the same as
  // the first.
  engine_->engine_lock_run([&](core::KlRuntime& runtime) {
    for (const fsl::SharedRow& row : fsl::rows_of_schema(runtime.log->index(), "delegation")) {
      if (fsl::row_field_text(*row, "grantor") == "owner") ++owner_grants;
    }
  });
  EXPECT_EQ(owner_grants, 1U);
  // The scripted step answers in place of the model, so the client must not have been called.
  EXPECT_TRUE(client_->requests().empty());
}

TEST_F(ConflictAgentLoop, WithoutAGrantTheAgentIsOfferedNothing) {
  add_conflict("d2:refine:conflict:launch:000000000001");
  auto report = pass(false);
  ASSERT_TRUE(report) << report.error().display();
  // The conflict is in none of the lists: not being offered is different from abstaining. The
  // provider is named even though no decision was asked for.
  EXPECT_EQ(*report, (AgentReport{"openai", {}, {}, {}, {}}));
  EXPECT_TRUE(step_->asked.empty());
}

TEST_F(ConflictAgentLoop, EachConflictEndsResolvedOrAbstainedAndTheListsAreSorted) {
  // Root collation puts "a…" before "B…"; UTF-16 order puts "B…" first.
  const std::string upheld = "d2:refine:conflict:a-upheld:01";
  const std::string superseded = "d2:refine:conflict:B-superseded:02";
  const std::string failed = "d2:refine:conflict:c-failed:03";
  const std::string declined = "d2:refine:conflict:D-declined:04";
  const std::string ungrounded = "d2:refine:conflict:e-ungrounded:05";
  const std::string elsewhere = "d2:refine:conflict:f-elsewhere:06";
  for (const std::string& ref : {upheld, superseded, failed, declined, ungrounded}) add_conflict(ref);
  // The claim key "d2:authored-claim:other:x" does not begin with the granted scope, so this
  // conflict is neither asked about nor reported.
  add_conflict(elsewhere, "d2:authored-claim:other:x");
  grant("d2:authored-claim:launch:");

  // Each entry takes a different way out: a value that an upheld claim has no use for, a value
  // with blanks around it, a provider failure, a plain abstention, and a value that no source
  // contains.
  step_->decisions = {
      {upheld, AgentDecision{Disposition::uphold_claim, "ignored"}},
      {superseded, AgentDecision{Disposition::supersede_claim, "  moved to the third of May 2025 "}},
      {failed, AgentStepFailure{"Error: the provider answered 500"}},
      {declined, AgentAbstention{"model abstained"}},
      {ungrounded, AgentDecision{Disposition::author_new, "a value found in no source at all"}},
  };
  auto report = pass(false);
  ASSERT_TRUE(report) << report.error().display();
  // The conflicts are put to the step in collation order, a, B, c, D, e.
  EXPECT_EQ(step_->asked, (std::vector<std::string>{upheld, superseded, failed, declined, ungrounded}));
  // The report's lists are in UTF-16 order, where capitals come first: B before a, and D before c
  // and e. The failure is listed twice, as an abstention and as an error with "worker threw: " in
  // front, while the ungrounded value is an abstention without an error.
  EXPECT_EQ(*report, (AgentReport{"openai",
                                  {superseded, upheld},
                                  {declined, failed, ungrounded},
                                  {AgentError{failed, "worker threw: Error: the provider answered 500"}},
                                  {}}));

  fsl::SharedRow resolution = newest(d2::conflict_resolution_key(superseded));
  ASSERT_TRUE(resolution);
  // The blanks around the scripted value are gone from the stored one.
  EXPECT_EQ(fsl::row_field_text(*resolution, "value"), "moved to the third of May 2025");
  EXPECT_EQ(fsl::row_field_text(*resolution, "requester"), kAgent);
  fsl::SharedRow kept = newest(d2::conflict_resolution_key(upheld));
  ASSERT_TRUE(kept);
  // The scripted text "ignored" was dropped: an upheld claim's resolution has no value member, not
  // even an empty one.
  EXPECT_EQ(kept->if_contains("value"), nullptr);
}

TEST_F(ConflictAgentLoop, ARefusedActIsAnAbstentionWithTheRefusalsWords) {
  // A resolution whose conflict row is missing keeps the conflict listed, and the
  // agent's scope admits its claim key; the guard compares the scope with the
  // reference itself and refuses. The standing resolution is the agent's own, so the
  // conflict is offered to it again.
  const std::string orphan = "d2:refine:conflict:launch:0000000000aa";
  // The disposition is supersede-claim with no correction on file, which is what keeps the
  // conflict in the queue.
  put("d2:conflict-resolution:launch:0000000000aa", "conflict-resolution",
      json::object{{"conflict_ref", orphan},
                   {"authored_claim_key", "d2:authored-claim:launch:date"},
                   {"disposition", "supersede-claim"},
                   {"requester", kAgent},
                   {"value", "v"}},
      fsl::Epistemic::observed);
  // The claim key starts with this scope, but the reference
  // "d2:refine:conflict:launch:0000000000aa" does not, so the conflict gets past the queue and
  // fails at the act.
  grant("d2:authored-claim:launch:");
  step_->decisions = {{orphan, AgentDecision{Disposition::uphold_claim, std::nullopt}}};

  auto report = pass(false);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(step_->asked, std::vector<std::string>{orphan});
  EXPECT_TRUE(report->resolved.empty());
  EXPECT_EQ(report->abstained, std::vector<std::string>{orphan});
  // A refused act is entered in two places: the reference among the abstentions, and the words
  // among the errors.
  ASSERT_EQ(report->errors.size(), 1U);
  // Only the opening is compared, with the kind of act and the reference; the guard's own reason
  // follows the dash.
  EXPECT_TRUE(report->errors[0].error.starts_with("authoring refused: resolve-conflict on '" + orphan + "' \u2014 "))
      << report->errors[0].error;
}

// A handler that refuses without a word.
class SilentRefusal final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent&, core::HandlerContext&) override {
    return core::HandlerOutcome::refused("");
  }
};

TEST_F(ConflictAgentLoop, ARefusalWithoutWordsIsRecordedAsSurfaceRefused) {
  const std::string ref = "d2:refine:conflict:launch:000000000001";
  add_conflict(ref);
  // Registering again under the same kind puts this handler in place of the surface's. The
  // author-delegation handler is untouched, so the pass can still write its grant.
  engine_->engine_lock_run([](core::KlRuntime& runtime) {
    runtime.dispatcher.register_intent_handler(std::string(d2::kResolveConflictKind),
                                               std::make_shared<SilentRefusal>());
  });
  step_->decisions = {{ref, AgentDecision{Disposition::uphold_claim, std::nullopt}}};
  auto report = pass(true);
  ASSERT_TRUE(report) << report.error().display();
  // An error entry never has an empty text here: where the refusal gives no words, the loop puts
  // in "surface refused".
  EXPECT_EQ(*report, (AgentReport{"openai", {}, {ref}, {AgentError{ref, "surface refused"}}, {}}));
}

// A host that runs the first `allowed` steps and then refuses, as a stopped engine does.
class StoppingHost final : public RuntimeHost {
 public:
  StoppingHost(std::shared_ptr<RuntimeHost> inner, int allowed) : inner_(std::move(inner)), allowed_(allowed) {}
  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)> work) override {
    // The count drops after the comparison: with 3 allowed, the calls see 3, 2 and 1 and run, and
    // the fourth sees 0 and is refused. It goes on falling below zero, so a host that has stopped
    // stays stopped. A refused closure is not run.
    if (allowed_-- <= 0) return std::unexpected(std::string("the engine is stopped"));
    // The closure is move-only, so it has to be moved on to the inner host.
    return inner_->with_runtime(std::move(work));
  }

 private:
  std::shared_ptr<RuntimeHost> inner_;
  int allowed_;
};

// Returns without running the step.
class LazyHost final : public RuntimeHost {
 public:
  // Reports success although the work was not done, which breaks the contract that a host runs its
  // closure exactly once or returns an error.
  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)>) override {
    return {};
  }
};

TEST_F(ConflictAgentLoop, AHostThatStopsRunningStepsEndsTheLoopWithTheRestUndecided) {
  const std::string first = "d2:refine:conflict:launch:01";
  const std::string second = "d2:refine:conflict:launch:02";
  const std::string third = "d2:refine:conflict:launch:03";
  for (const std::string& ref : {first, second, third}) add_conflict(ref);
  grant();
  for (const std::string& ref : {first, second, third}) {
    step_->decisions.emplace(ref, AgentDecision{Disposition::uphold_claim, std::nullopt});
  }
  // The loop is called directly here so that the host can be replaced, and it then needs the
  // surface handed to it.
  std::shared_ptr<d2::D2Surface> surface;
  engine_->engine_lock_run([&](core::KlRuntime& runtime) { surface = runtime.surface; });
  // Queue, then check and act on the first conflict: the fourth step is refused.
  auto host = std::make_shared<StoppingHost>(engine_runtime_host(engine_), 3);
  // The step reads the grants through the host once; let it through as well.
  step_->grants_at_first_decision = std::vector<core::Delegation>{};
  AgentReport report = testing::run_task(run_conflict_agent_call(
      host, surface, std::string(kAgent), WorkerConfig::make("openai", "m", client_), step_));
  // The host gives out at the check of the second conflict. That one gets the error, the third is
  // listed as abstained without an error of its own, and the first keeps its resolution.
  EXPECT_EQ(report,
            (AgentReport{"openai", {first}, {second, third}, {AgentError{second, "the engine is stopped"}}, {}}));

  // The inner catch checks the message and throws again, because EXPECT_THROW looks at the type
  // alone.
  EXPECT_THROW(
      {
        try {
          (void)testing::run_task(run_conflict_agent_call(std::make_shared<LazyHost>(), surface, std::string(kAgent),
                                                          WorkerConfig::make("openai", "m", client_), step_));
        } catch (const InternalFault& fault) {
          EXPECT_STREQ(fault.what(), "with_runtime runs its closure exactly once");
          throw;
        }
      },
      InternalFault);
}

TEST_F(ConflictAgentLoop, TheProgramsPassAsksTheModelAndSubmitsItsDecision) {
  const std::string ref = "d2:refine:conflict:launch:000000000001";
  add_conflict(ref);
  // The reply has to be queued before the pass, as the client answers from its script.
  client_->push(testing::reply_status(200, testing::chat_answer(R"({"disposition":"uphold-claim"})")));
  // No step is passed, so the program's own step builds the request and reads the disposition out
  // of the reply.
  auto report = conflict_agent_pass(engine_, AgentOptions{std::string(kAgent), true});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, (AgentReport{"openai", {ref}, {}, {}, {}}));
  // One conflict costs one model call.
  ASSERT_EQ(client_->requests().size(), 1U);
  fsl::SharedRow resolution = newest(d2::conflict_resolution_key(ref));
  ASSERT_TRUE(resolution);
  EXPECT_EQ(fsl::row_field_text(*resolution, "disposition"), "uphold-claim");
  EXPECT_EQ(fsl::row_field_text(*resolution, "requester"), kAgent);
}

TEST_F(ConflictAgentLoop, TheAgentNeverDecidesAgainWhatTheOwnerOrAnotherActorResolved) {
  const std::string by_owner = "d2:refine:conflict:launch:000000000001";
  const std::string by_agent = "d2:refine:conflict:launch:000000000002";
  const std::string open = "d2:refine:conflict:launch:000000000003";
  for (const std::string& ref : {by_owner, by_agent, open}) add_conflict(ref);
  grant();
  // The resolutions are made through the real act, so they are stored as the handler writes them,
  // with the requester as the one difference.
  auto resolve = [&](const std::string& ref, std::string_view requester) {
    engine::Act act("resolve-conflict");
    act.text("conflict_ref", ref).text("disposition", "supersede-claim").text("value", "moved to the third of May");
    auto resolved = engine_->act(act, requester);
    ASSERT_TRUE(resolved) << resolved.error().display();
  };
  resolve(by_owner, "owner");
  resolve(by_agent, kAgent);
  // Nothing is scripted, so the agent abstains on what it is offered and `asked` shows the queue
  // as it stood.
  auto report = pass(false);
  ASSERT_TRUE(report) << report.error().display();
  // Both superseded conflicts still wait for their correction; only the agent's own
  // decision and the undecided one are put to it.
  EXPECT_EQ(step_->asked, (std::vector<std::string>{by_agent, open}));
  // The owner's resolution is still the newest row under its key.
  EXPECT_EQ(fsl::row_field_text(*newest(d2::conflict_resolution_key(by_owner)), "requester"), "owner");
}

// A step that stops the engine while it decides, as a shutdown during a model call does.
class StoppingStep final : public ConflictAgentStep {
 public:
  explicit StoppingStep(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}
  std::string provider_name(const WorkerConfig& worker) const override { return worker.name; }
  boost::asio::awaitable<AgentStepResult> decide(WorkerConfig, std::shared_ptr<RuntimeHost>,
                                                 d2::ConflictRecord) override {
    // The engine is stopped and awaited inside the decision, so by the time the pass gets its
    // answer the engine no longer takes work.
    auto stopping = engine_->stop();
    co_await std::move(stopping);
    // The decision is one that would be accepted on a running engine, so what keeps it off the
    // ledger is the stop and not the answer.
    co_return AgentDecision{Disposition::uphold_claim, std::nullopt};
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
};

TEST_F(ConflictAgentLoop, AStopDuringThePassIsTheStopErrorAndNothingMoreIsWritten) {
  add_conflict("d2:refine:conflict:launch:000000000001");
  grant();
  // Read after the conflict and the grant are written, so any later change of the slot would be
  // the pass's own write.
  const std::uint64_t before = engine_->shared_slot();
  auto report =
      conflict_agent_pass(engine_, AgentOptions{std::string(kAgent), false}, std::make_shared<StoppingStep>(engine_));
  ASSERT_FALSE(report);
  // The stop is the result of the whole pass, in place of a report with the conflict listed as
  // abstained.
  EXPECT_EQ(report.error(), engine::EngineError{engine::EngineError::Stopped{}});
  EXPECT_EQ(engine_->shared_slot(), before);
}

TEST(ConflictAgentPass, AKeylessEngineFailsBeforeAnythingIsWritten) {
  // The default test engine has no model, which is why this test does without the fixture, whose
  // engine is opened with a client.
  engine::testing::TestEngine opened;
  const std::uint64_t before = opened.engine->shared_slot();
  // Delegation is asked for, so a pass that looked for its model too late would already have
  // written the grant and moved the slot.
  auto report = conflict_agent_pass(opened.engine, AgentOptions{std::string(kAgent), true});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(), "this call needs a model and the engine is keyless");
  EXPECT_EQ(opened.engine->shared_slot(), before);
}

}  // namespace
}  // namespace ovik_kl::ai
