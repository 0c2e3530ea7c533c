/*
 * Checks the order and size of the schema tables and what registering them writes to the ledger. A
 * registration walks its table in order, writes a row for each definition not yet registered and
 * returns how many it wrote, so a repeated call returns 0. One test makes a write fail partway
 * through a walk, and another registers a differing definition beforehand.
 */
#include "kl/d2/rows/record_schemas.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "kl/core/boot.hpp"
#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::TestRuntime;

// Counts the definition rows on the ledger. Tests compare with a count taken beforehand, so they
// do not depend on what the runtime registers at start.
std::size_t registrations(TestRuntime& rt) {
  return core::fsl::rows_of_schema(rt.log().index(), "schema-definition").size();
}

TEST(RecordSchemas, TablesHoldTheirEntriesInOrder) {
  SchemaTable recognition = recognition_schema_table();
  ASSERT_EQ(recognition.size(), 16u);
  EXPECT_EQ(recognition.front()->type, "form-recognition");
  EXPECT_EQ(recognition[14]->type, "artifact-envelope");
  EXPECT_EQ(recognition[14]->version, 2u);
  EXPECT_EQ(recognition.back()->type, "artifact-delivery");
  EXPECT_EQ(project_schema_table().size(), 11u);
  EXPECT_EQ(ground_schema_table().size(), 11u);
  EXPECT_THROW(
      {
        try {
          schema_definition_of("NO_SUCH_V1");
        } catch (const InternalFault& fault) {
          EXPECT_STREQ(fault.what(), "data/schemas.json carries NO_SUCH_V1");
          // EXPECT_THROW needs the exception to leave the block; the catch is there to check the
          // message, and without this rethrow the outer check would fail.
          throw;
        }
      },
      InternalFault);
}

TEST(RecordSchemas, RegistrationIsIdempotentAndCarriesItsIntentId) {
  TestRuntime rt;
  const std::size_t before = registrations(rt);
  auto first = register_recognition_schemas(rt.runtime());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, 16u);
  EXPECT_EQ(registrations(rt), before + 16);
  EXPECT_EQ(core::fsl::row_intent_id(*rt.log().rows().back()), "d2-recognition-schema-reg-0001");
  // The fallback differs from the expected number on purpose: with value_or(99) an error cannot
  // pass for 0 rows written, and with value_or(0) below it cannot pass for 11.
  EXPECT_EQ(register_recognition_schemas(rt.runtime()).value_or(99), 0u);

  EXPECT_EQ(register_ground_schemas(rt.runtime()).value_or(0), 11u);
  EXPECT_EQ(register_project_schemas(rt.runtime()).value_or(0), 11u);
  EXPECT_EQ(register_project_schemas(rt.runtime()).value_or(99), 0u);
  EXPECT_EQ(register_refine_schemas(rt.runtime()).value_or(0), 3u);
  EXPECT_EQ(core::fsl::row_intent_id(*rt.log().rows().back()), "d2-refine-watermark-schema-reg-0001");
}

// A failed registration ends the walk at its entry: the entries before it stay on the
// ledger, the ones after it are not tried.
TEST(RecordSchemas, TheFirstFailedEntryEndsTheTableWalk) {
  ovik_kl::testing::TempDir dir;
  auto ops = std::make_shared<ovik_kl::testing::FailingOps>();
  core::BootOptions options;
  options.empty_start = true;
  options.clock = [] { return testing::kTestNow; };
  options.file_ops = ops;
  auto booted = core::boot(dir.path().string(), options, false);
  ASSERT_TRUE(booted.has_value()) << booted.error().display();
  core::KlRuntime& runtime = **booted;
  const std::size_t before = core::fsl::rows_of_schema(runtime.log->index(), "schema-definition").size();

  // Armed after boot, so that writes made while booting do not use up the count.
  ops->fail_next(ovik_kl::testing::FailingOps::Call::write, 4);  // the fifth entry's row
  auto walked = register_recognition_schemas(runtime);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(core::fsl::rows_of_schema(runtime.log->index(), "schema-definition").size(), before + 4);
  const core::fsl::FslIndex& index = runtime.log->index();
  // Version 1 is on the ledger and version 2 is not, so the walk broke off between the two.
  EXPECT_EQ(index.rows_for_key("meta:schemas:entity-claim:1").size(), 1u);
  EXPECT_TRUE(index.rows_for_key("meta:schemas:entity-claim:2").empty());
  // The failed entry's definition stays in the registry until the process ends (the
  // ledger's rule for a failed append); the entries after it were never tried.
  EXPECT_EQ(runtime.log->registry().contains("entity-claim", 3), nullptr);
}

TEST(RecordSchemas, ASuggestionRegistrationWithIntoIsComparedAsItStands) {
  TestRuntime rt;
  core::schemas::SchemaDefinition with_into = schema_definition_of("PROJECT_SUGGESTION_V2");
  // The content of version 2 under the number of version 1: the key matches the table's entry, but
  // the definition is not the one in the data.
  with_into.version = 1;
  rt.register_definition(with_into, "d2-schema-reg-0001");
  auto written = register_project_schemas(rt.runtime());
  ASSERT_TRUE(written.has_value());
  // One less than the table's 11 entries, because version 1 was already registered and is neither
  // written again nor replaced.
  EXPECT_EQ(*written, 10u);
  EXPECT_EQ(*rt.log().registry().contains("project-suggestion", 1), with_into);
}

}  // namespace
}  // namespace ovik_kl::d2
