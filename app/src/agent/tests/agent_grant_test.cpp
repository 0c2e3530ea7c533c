/*
 * Checks which delegation rows count as the agent's grant and when `ensure_agent_grant` adds one.
 * The matching rule is first tested alone on values built in memory, then through real ledgers,
 * each in a temporary folder of its own. Those tests place a row, call the function and compare
 * the engine's slot number and the rows read back, so an unwanted write shows up as well as a
 * missing one.
 */
#include "app/src/agent/agent_grant.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"
#include "kl/js/json.hpp"

namespace zelto::agent::grant_test {
namespace {

using ovik_kl::core::ProvenanceDelegation;
using ovik_kl::engine::Act;
using ovik_kl::engine::Engine;

// A writable keyless engine over a fresh ledger.
struct OpenLedger {
  OpenLedger() {
    const std::string lock_path = dir.file("log.jsonl.lock");
    // The lock is taken before the boot and then handed to the engine, which is what makes this
    // engine the ledger's writer.
    auto lock = ovik_kl::core::fsl::acquire_ledger_lock(lock_path);
    EXPECT_TRUE(lock.has_value());
    ovik_kl::core::BootOptions options;
    options.empty_start = true;
    options.attach_surface = ovik_kl::d2::surface_attach();
    auto runtime = ovik_kl::core::boot(dir.path().string(), options, false);
    EXPECT_TRUE(runtime.has_value()) << runtime.error().display();
    engine = Engine::create(std::move(*runtime), std::move(*lock), lock_path, nullptr);
  }
  // A test may already have called `stop`, so the engine has to accept a second one.
  ~OpenLedger() { stop(); }
  // A private context turns the coroutine into a plain blocking call: `run` returns when no work
  // is left.
  void stop() {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, engine->stop(), boost::asio::detached);
    io.run();
  }
  // The delegations to the agent (the ledger starts with the genesis grant to the owner).
  std::vector<ProvenanceDelegation> delegations() {
    auto audit = engine->provenance();
    EXPECT_TRUE(audit.has_value());
    // A failed audit marks the test as failed and gives an empty list, so callers need no check of
    // their own.
    std::vector<ProvenanceDelegation> found;
    if (!audit) return found;
    for (const auto& delegation : audit->delegations) {
      // Leaving out the genesis grant lets the counts start at zero on a fresh ledger.
      if (delegation.grantee == "agent") found.push_back(delegation);
    }
    return found;
  }
  // Counts only rows that pass `is_agent_grant`, while `delegations` also returns near misses; a
  // scoped row is in the list but not in this count.
  std::size_t agent_grants() {
    std::size_t count = 0;
    for (const auto& delegation : delegations()) count += is_agent_grant(delegation) ? 1 : 0;
    return count;
  }
  // A delegation row written through the gate as it is, operations in the given order.
  void write_row(const std::string& key, const std::string& members) {
    auto row = ovik_kl::js::parse_json_object(
        R"({"_key":")" + key +
        R"(","_schema":"delegation","_version":1,"_actor":"owner","_created_at":"2024-01-01T00:00:00.000Z",)"
        R"("_intent_id":"i-)" +
        key + R"(","_epistemic":"observed",)" + members + "}");
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(row.has_value());
    engine->engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
      auto written = ovik_kl::core::gate_write(*runtime.log, std::move(*row));
      EXPECT_TRUE(written.has_value()) << written.error().display();
    });
  }

  // Declared before `engine` and so destroyed after it; the folder outlasts the engine that works
  // in it.
  ovik_kl::testing::TempDir dir;
  std::shared_ptr<Engine> engine;
};

TEST(AgentGrantMatch, OnlyTheUnscopedOwnerGrantOfExactlyTheTwoOperationsCounts) {
  struct Case {
    const char* name;
    ProvenanceDelegation delegation;
    bool counts;
  };
  // Without the last argument the scope is absent, which is not the same as an empty string: the
  // "empty scope" case must not count.
  const auto grant = [](std::string grantor, std::string grantee, std::vector<std::string> operations,
                        std::optional<std::string> scope = std::nullopt) {
    ProvenanceDelegation delegation;
    delegation.grantor = std::move(grantor);
    delegation.grantee = std::move(grantee);
    delegation.operations = std::move(operations);
    delegation.scope = std::move(scope);
    return delegation;
  };
  // Each refused case differs from the grant in one respect. "The same one twice" has the right
  // length of two but lacks "author-override", so comparing sizes would not be enough; the padded
  // and capitalised names demand an exact comparison.
  const std::vector<Case> cases = {
      {"the grant", grant("owner", "agent", {"author-override", "create-object"}), true},
      {"reversed", grant("owner", "agent", {"create-object", "author-override"}), true},
      {"scoped", grant("owner", "agent", {"author-override", "create-object"}, "d2:note:"), false},
      {"empty scope", grant("owner", "agent", {"author-override", "create-object"}, ""), false},
      {"a third operation", grant("owner", "agent", {"author-override", "create-object", "resolve-conflict"}), false},
      {"one of the two", grant("owner", "agent", {"create-object"}), false},
      {"the same one twice", grant("owner", "agent", {"create-object", "create-object"}), false},
      {"another grantor", grant("genesis", "agent", {"author-override", "create-object"}), false},
      {"another grantee", grant("owner", "Agent", {"author-override", "create-object"}), false},
      {"a padded operation", grant("owner", "agent", {"author-override ", "create-object"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_agent_grant(c.delegation), c.counts) << c.name;
}

TEST(AgentGrantRecord, AnEmptyTableGetsOneOwnerActAndASecondRunWritesNothing) {
  OpenLedger ledger;
  ASSERT_TRUE(ensure_agent_grant(*ledger.engine).has_value());
  const auto delegations = ledger.delegations();
  ASSERT_EQ(delegations.size(), 1u);
  EXPECT_EQ(delegations[0].grantor, "owner");
  EXPECT_EQ(delegations[0].grantee, "agent");
  EXPECT_EQ(delegations[0].operations, (std::vector<std::string>{"author-override", "create-object"}));
  EXPECT_FALSE(delegations[0].scope.has_value());

  // The slot number stands for what has been written: if it is the same after the second run, no
  // row was added.
  const std::uint64_t written = ledger.engine->shared_slot();
  ASSERT_TRUE(ensure_agent_grant(*ledger.engine).has_value());
  EXPECT_EQ(ledger.engine->shared_slot(), written);
}

// A near miss is neither accepted nor changed; the right grant is added beside it. With the scoped
// row the list grows from 1 to 2 and one of them matches; with the reversed row it stays at 1 and
// that one matches.
TEST(AgentGrantRecord, APriorGrantCountsOnlyWhenItMatches) {
  struct Case {
    const char* name;
    std::string members;
    bool adds;
  };
  const std::vector<Case> cases = {
      {"reversed", R"("grantor":"owner","grantee":"agent","operations":["create-object","author-override"])", false},
      {"scoped",
       R"("grantor":"owner","grantee":"agent","operations":["author-override","create-object"],"scope":"d2:note:")",
       true},
      {"three operations",
       R"("grantor":"owner","grantee":"agent","operations":["author-override","create-object","resolve-conflict"])",
       true},
  };
  for (const Case& c : cases) {
    // A new ledger for each case, so a row from one cannot satisfy the next.
    OpenLedger ledger;
    ledger.write_row("d2:delegation:prior", c.members);
    ASSERT_EQ(ledger.delegations().size(), 1u) << c.name;
    const std::uint64_t before = ledger.engine->shared_slot();
    ASSERT_TRUE(ensure_agent_grant(*ledger.engine).has_value()) << c.name;
    EXPECT_EQ(ledger.engine->shared_slot() != before, c.adds) << c.name;
    EXPECT_EQ(ledger.delegations().size(), c.adds ? 2u : 1u) << c.name;
    // Holds in all three cases, whether the matching row was there before or has just been added.
    EXPECT_EQ(ledger.agent_grants(), 1u) << c.name;
  }
}

TEST(AgentGrantRecord, AStoppedEngineFailsAtTheReadAndNothingIsActed) {
  OpenLedger ledger;
  // Read while the engine still runs, so the last check can show that the refused call wrote
  // nothing.
  const std::uint64_t before = ledger.engine->shared_slot();
  ledger.stop();
  auto refused = ensure_agent_grant(*ledger.engine);
  ASSERT_FALSE(refused.has_value());
  // Both kind and text are checked: the engine's own error must come through unchanged.
  EXPECT_EQ(refused.error().kind(), kl::KlErrorKind::stopped);
  EXPECT_EQ(refused.error().message(), "the engine is stopped");
  EXPECT_EQ(ledger.engine->shared_slot(), before);
}

}  // namespace
}  // namespace zelto::agent::grant_test
