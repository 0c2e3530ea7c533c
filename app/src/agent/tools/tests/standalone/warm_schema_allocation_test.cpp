// Counts heap allocations while the tool input schemas are asked for on a warm thread,
// with the global operators new and delete replaced for this process alone.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "app/src/agent/tools/input_schemas.hpp"

namespace {

bool g_counting = false;
std::size_t g_allocations = 0;
std::size_t g_bytes = 0;

// Told of each allocation, before it is made.
void note_allocation(std::size_t size) {
  if (g_counting) {
    ++g_allocations;
    g_bytes += size;
  }
}

struct Counted {
  std::size_t allocations;
  std::size_t bytes;
};

template <typename Body>
Counted count_allocations(Body body) {
  g_allocations = 0;
  g_bytes = 0;
  g_counting = true;
  body();
  g_counting = false;
  return {g_allocations, g_bytes};
}

}  // namespace

#include "kl/js/tests/support/replaced_operator_new.hpp"

namespace zelto::agent {
namespace {

TEST(WarmInputSchemas, ListingTheTwelveSchemasAgainAllocatesNothing) {
  std::vector<std::shared_ptr<const json::object>> schemas;
  schemas.reserve(kToolRecordCount * 2);
  for (const RecordSpec& spec : record_specs()) schemas.push_back(cached_input_schema(spec.kind));
  const Counted warm = count_allocations([&] {
    for (const RecordSpec& spec : record_specs()) schemas.push_back(cached_input_schema(spec.kind));
  });
  EXPECT_EQ(warm.allocations, 0u);
  EXPECT_EQ(warm.bytes, 0u);
  for (std::size_t i = 0; i < kToolRecordCount; ++i) EXPECT_EQ(schemas[i].get(), schemas[i + kToolRecordCount].get());
}

}  // namespace
}  // namespace zelto::agent
