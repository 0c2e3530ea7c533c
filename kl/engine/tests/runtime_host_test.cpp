// The engine's runtime host after a step body threw: the lock is free for the next step
// of another task, and the rows written before the throw leave a chain that verifies.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "kl/ai/host.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::engine {
namespace {

TEST(EngineRuntimeHost, AStepThatThrowsLeavesTheLockUsableAndTheChainWhole) {
  testing::TestEngine test;
  std::shared_ptr<ai::RuntimeHost> host = ai::engine_runtime_host(test.engine);

  EXPECT_THROW((void)host->with_runtime([](core::KlRuntime& runtime) {
    if (!d2::write_row(runtime, d2::schema_definition_of("ENTITY_CLAIM_V6"), "test-schema-reg"))
      throw std::logic_error("the row before the throw was not written");
    throw std::runtime_error("a step fault");
  }),
               std::runtime_error);
  EXPECT_FALSE(ai::runtime_host_held_here());

  // Another task's step runs; a lock left held would never let it in.
  auto other = std::async(std::launch::async, [&] {
    return host->with_runtime([](core::KlRuntime& runtime) {
      if (!d2::write_row(runtime, d2::schema_definition_of("ABSTENTION_V1"), "test-schema-reg"))
        throw std::logic_error("the second row was not written");
    });
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(other.get().has_value());

  test.engine->engine_lock_run([](core::KlRuntime& runtime) {
    auto verified = runtime.log->verify_chain();
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(*verified, runtime.log->rows().size());
  });
}

}  // namespace
}  // namespace ovik_kl::engine
