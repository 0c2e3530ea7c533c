// The engine's blocking model passes: the thread rule, the order of their checks, the
// owner's grant before the agent runs, and how a ledger refusal reaches the caller.

#include "kl/engine/passes.hpp"

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/tests/support/io_thread.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
namespace fsl = core::fsl;

// A small answer type for the pass templates. It carries the model name back, so a case can tell
// that the worker's configuration reached the cycle.
struct Summary {
  std::string worker_model;
  bool operator==(const Summary&) const = default;
};

struct Report {
  std::vector<std::string> delegations_seen;
  bool operator==(const Report&) const = default;
};

// The order of the members matters: the client has to exist before the engine's options are built
// from it, and the engine pointer is copied from the opened test engine.
struct PassEngine {
  std::shared_ptr<ai::testing::ScriptedClient> client = std::make_shared<ai::testing::ScriptedClient>();
  testing::TestEngine opened;
  std::shared_ptr<Engine> engine;

  // With keyed false the client is still made but not given to the engine, so the engine has no
  // model.
  explicit PassEngine(bool keyed = true, bool surface = true)
      : opened(options(keyed, surface, client)), engine(opened.engine) {}

  // Static because it runs in the constructor's initializer list, before the opened engine exists.
  static testing::TestEngineOptions options(bool keyed, bool surface,
                                            const std::shared_ptr<ai::testing::ScriptedClient>& client) {
    testing::TestEngineOptions options;
    if (keyed) options.with_model(client);
    if (!surface) options.without_surface();
    return options;
  }
};

// Asks the model nothing and answers with the model's name from the configuration. It takes its
// arguments by value, so they live in the coroutine's own frame.
asio::awaitable<std::expected<Summary, PassLedgerError>> summarise(ai::WorkerConfig worker,
                                                                   std::shared_ptr<ai::RuntimeHost>) {
  co_return Summary{worker.model};
}

RefineCycle<Summary> summarising_cycle() { return summarise; }

using testing::on_io_thread;

using PassesDeathTest = ::testing::Test;

// Each pass is called from an io thread, and the process has to end with a message that names the
// operation that was called.
TEST_F(PassesDeathTest, APassCalledFromAnAsyncTaskStopsTheProcessNamingTheOperation) {
  // The threadsafe style runs the test program again for each death check instead of going on from
  // a fork, which matters once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PassEngine opened;
  // Has no co_ keyword, so it is a plain function and throws as soon as it is called. The message
  // would then differ from the expected one and the check would fail.
  ConflictAgentCall<Report> never = [](ai::WorkerConfig, std::shared_ptr<d2::D2Surface>, std::string,
                                       std::shared_ptr<ai::RuntimeHost>)
      -> asio::awaitable<std::expected<Report, PassLedgerError>> { throw std::logic_error("the agent ran"); };
  EXPECT_DEATH(on_io_thread([&] { (void)engine_refine<Summary>(opened.engine, summarising_cycle()); }),
               "ovik-kl: Engine::refine starts a private runtime .*Engine::refine, Engine::recognize and "
               "Engine::run_conflict_agent need such a thread");
  // Uses the accepted agent name and a keyed engine with a surface, so that the thread rule is the
  // reason left for the pass to end.
  EXPECT_DEATH(
      on_io_thread([&] { (void)engine_run_conflict_agent<Report>(opened.engine, "llm-agent-1", true, never); }),
      "ovik-kl: Engine::run_conflict_agent starts a private runtime");
}

// The counterpart of the death test: the same refine call, from a pool thread, returns an answer.
TEST(Passes, RefineRunsOnABlockingPoolThread) {
  PassEngine opened;
  BlockingPool pool(1);
  // The future carries the pass's answer back, and get() holds the test thread until the pass is
  // done, so the captured references stay valid.
  auto answer = asio::post(pool.executor(), asio::use_future([&] {
                             return engine_refine<Summary>(opened.engine, summarising_cycle());
                           }))
                    .get();
  ASSERT_TRUE(answer) << answer.error().display();
  // The name is the scripted client's model, which shows that the worker was built from the
  // engine's client.
  EXPECT_EQ(*answer, Summary{"scripted-model"});
}

TEST(Passes, TheGuardRefusesAKeylessEngineBeforeAnyRuntimeIsBuilt) {
  PassEngine opened(/*keyed=*/false);
  // On an io thread a runtime build would stop the process: answering at all shows that
  // the guard came first.
  std::optional<std::expected<Summary, EngineError>> answer;
  // The outer optional is set once the call returns and the inner expected holds the refusal, so
  // the two checks that follow tell "did not return" from "returned an answer".
  on_io_thread([&] { answer = engine_refine<Summary>(opened.engine, summarising_cycle()); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), EngineError{EngineError::Keyless{}});
  EXPECT_EQ(answer->error().display(), "this call needs a model and the engine is keyless");
}

// The agent body reads the grants of "llm-agent-1" when it is called, before it would
// ask the model anything.
asio::awaitable<std::expected<Report, PassLedgerError>> read_grants(ai::WorkerConfig, std::shared_ptr<d2::D2Surface>,
                                                                    std::string agent,
                                                                    std::shared_ptr<ai::RuntimeHost> host) {
  Report report;
  // The ledger is read inside the host's callback, which supplies the runtime; the report is
  // filled by reference and read after the callback has returned.
  auto ran = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(runtime.log->index(), "delegation")) {
      // Skips grants made to other agents, so the report speaks for the named one alone.
      if (fsl::row_field_text(*row, "grantee") != agent) continue;
      // Builds one line per grant, grantor first and then each operation, as in "owner grants
      // resolve-conflict".
      std::string seen = fsl::row_field_text(*row, "grantor") + " grants";
      for (const std::string& operation : fsl::row_field_texts(*row, "operations")) seen += " " + operation;
      report.delegations_seen.push_back(seen);
    }
    // The value itself is not used; what counts below is whether the host ran the callback at all.
    return true;
  });
  // A host failure is a plain text and not a ledger refusal, so it is thrown instead of being
  // returned as the pass's error.
  if (!ran) throw std::runtime_error(ran.error());
  co_return report;
}

// Both runs share one engine, and the one without a grant comes first, because a grant already on
// the ledger could show up in its report.
TEST(Passes, TheGrantIsOnTheLedgerBeforeTheAgentRunsAndOnlyWhenAsked) {
  PassEngine opened;
  auto without = engine_run_conflict_agent<Report>(opened.engine, "llm-agent-1", false, read_grants);
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_TRUE(without->delegations_seen.empty());

  auto with = engine_run_conflict_agent<Report>(opened.engine, "llm-agent-1", true, read_grants);
  ASSERT_TRUE(with) << with.error().display();
  EXPECT_EQ(with->delegations_seen, std::vector<std::string>{"owner grants resolve-conflict"});
  // The body reads the ledger and asks nothing, so a request here would come from the pass itself.
  EXPECT_TRUE(opened.client->requests().empty());
}

// The grant skips the owner's own act, so only the engine's own agent may receive it:
// a name from anywhere else is refused, nothing is dispatched and the agent never runs.
TEST(Passes, TheGrantGoesOnlyToTheEnginesOwnConflictAgent) {
  // A stranger, an empty name, the grantor itself and the right name in capitals; the last one
  // shows that the comparison is exact.
  for (std::string_view grantee : {"mallory-from-a-peer", "", "owner", "LLM-AGENT-1"}) {
    PassEngine opened;
    std::size_t delegations_before = 0;
    // Counted before the call and compared as a difference, so delegation rows present at opening
    // would not disturb the check.
    opened.engine->engine_lock_run([&](core::KlRuntime& runtime) {
      delegations_before = fsl::rows_of_schema(runtime.log->index(), "delegation").size();
    });
    bool ran = false;
    // A plain wrapper and not a coroutine, so the flag is set at the call itself, even if the
    // coroutine it returns were not awaited.
    ConflictAgentCall<Report> body = [&](ai::WorkerConfig worker, std::shared_ptr<d2::D2Surface> surface,
                                         std::string agent, std::shared_ptr<ai::RuntimeHost> host) {
      ran = true;
      return read_grants(std::move(worker), std::move(surface), std::move(agent), std::move(host));
    };
    auto answer = engine_run_conflict_agent<Report>(opened.engine, std::string(grantee), true, body);
    ASSERT_FALSE(answer) << grantee;
    // The error names the argument and carries the refused name unchanged, the empty one included.
    EXPECT_EQ(answer.error(), (EngineError{EngineError::InvalidArgument{"agent.name", std::string(grantee)}}));
    EXPECT_FALSE(ran) << grantee;
    opened.engine->engine_lock_run([&](core::KlRuntime& runtime) {
      EXPECT_EQ(fsl::rows_of_schema(runtime.log->index(), "delegation").size(), delegations_before) << grantee;
    });
  }
  PassEngine opened;
  // The same call with the engine's own name succeeds, so the refusals above come from the name
  // and not from the set-up.
  auto own = engine_run_conflict_agent<Report>(opened.engine, std::string(kConflictAgentActor), true, read_grants);
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(own->delegations_seen, std::vector<std::string>{"owner grants resolve-conflict"});
}

TEST(Passes, AnEngineWithoutSurfaceFailsTheAgentPass) {
  PassEngine opened(/*keyed=*/true, /*surface=*/false);
  std::size_t rows = 0;
  // Counts the whole log and not one schema, so a stray row of another kind would be noticed too.
  opened.engine->engine_lock_run([&](core::KlRuntime& runtime) { rows = runtime.log->count(); });
  auto answer = engine_run_conflict_agent<Report>(opened.engine, "llm-agent-1", true, read_grants);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "the d2 surface is not attached to this runtime");
  // Not even the grant the pass was asked for is written.
  opened.engine->engine_lock_run([&](core::KlRuntime& runtime) { EXPECT_EQ(runtime.log->count(), rows); });
}

// A cycle whose first ledger write is one the gate refuses: a row without its intent id.
asio::awaitable<std::expected<Summary, PassLedgerError>> refused_write(ai::WorkerConfig,
                                                                       std::shared_ptr<ai::RuntimeHost> host) {
  // The result has two layers: the outer one says whether the host ran the callback, the inner one
  // whether the gate took the row.
  auto written = ai::run_on_host(*host, [](core::KlRuntime& runtime) {
    // The sixth argument, the intent id, is empty. The kind is made up as well, but the refusal
    // this case expects is the one for the missing provenance field.
    fsl::Row row = fsl::stamped_row("d2:test:unknown", "no-such-kind", 1, runtime.dispatcher.actor_id(),
                                    "2024-01-15T10:00:00.000Z", "", fsl::Epistemic::derived);
    return core::gate_write(*runtime.log, std::move(row));
  });
  if (!written) throw std::runtime_error(written.error());
  // The gate's refusal goes back as the cycle's error value, not as an exception, which is the
  // path this case follows to the caller.
  if (!*written) co_return std::unexpected(std::move(written->error()));
  co_return Summary{};
}

TEST(Passes, AGateRefusalInsideTheCycleIsTheFailedError) {
  PassEngine opened;
  auto answer = engine_refine<Summary>(opened.engine, refused_write);
  ASSERT_FALSE(answer);
  // The caller gets the gate's own text inside a Fault, so the missing field's name is not lost on
  // the way.
  EXPECT_EQ(answer.error(),
            EngineError{EngineError::Fault{"FSL write rejected: missing provenance field '_intent_id'"}});
}

}  // namespace
}  // namespace ovik_kl::engine
