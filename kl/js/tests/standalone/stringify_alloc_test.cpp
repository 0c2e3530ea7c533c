// Counts heap allocations around stringify and parse, with the global operators new and
// delete replaced for this process alone.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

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

namespace ovik_kl::js {
namespace {

// A prompt-sized row: long text with quotes, newlines and non-ASCII, every number kind,
// nested arrays and objects.
json::object prompt_row() {
  std::string prompt;
  while (prompt.size() < 20000) prompt += "Summarise \"the meeting\" of Zo\xC3\xAB \xE2\x80\x94 notes:\n\t- item\\1\n";
  json::object row;
  row["_schema"] = "ai-prompt";
  row["_version"] = 1;
  row["_actor"] = "owner";
  row["_created_at"] = "2024-05-01T10:00:00.000Z";
  row["_intent_id"] = "3f2b8c1e-4d5a-4e6f-8a9b-0c1d2e3f4a5b";
  row["_epistemic"] = "observed";
  row["_key"] = "ai-prompts:0123456789abcdef";
  row["prompt"] = prompt;
  row["counts"] = json::array{0, -5, 9007199254740993ull, 0.1, -0.0, 1e300, std::numeric_limits<double>::infinity()};
  row["meta"] = json::object{{"model", "m"}, {"params", json::object{{"temperature", 0.2}, {"stop", json::array{"\n"}}}}};
  row["_seq"] = 42;
  row["_prev_hash"] = nullptr;
  return row;
}

TEST(StringifyAllocations, RowWithoutIndexKeysAllocatesNothing) {
  const json::object row = prompt_row();
  std::string out;
  out.reserve(64 * 1024);
  const Counted counted = count_allocations([&] { js_stringify_object(out, row); });
  EXPECT_EQ(counted.allocations, 0u);
  EXPECT_GT(out.size(), 20000u);
}

TEST(StringifyAllocations, IndexKeysCostOneBoundedAllocationPerCrowdedObject) {
  json::object row = prompt_row();
  // Few index keys at a level are sorted without the heap ...
  row["3"] = json::object{{"1", 1}, {"0", 0}};
  row["1"] = true;
  // ... many take one list as long as the object.
  json::object crowded;
  for (int i = 200; i > 0; --i) crowded[std::to_string(i)] = i;
  row["crowded"] = crowded;
  std::string out;
  out.reserve(64 * 1024);
  const Counted counted = count_allocations([&] { js_stringify_object(out, row); });
  EXPECT_EQ(counted.allocations, 1u);
  EXPECT_LE(counted.bytes, 200 * 2 * sizeof(void*));
}

TEST(ParseAllocations, ParseAllocatesLittleBeyondTheValueItBuilds) {
  std::string line;
  js_stringify_object(line, prompt_row());
  ASSERT_TRUE(parse_json_object(line).has_value());  // warms the reader's reused buffers

  const json::value reference = *parse_json(line);
  const Counted copy = count_allocations([&] { json::value copied(reference); });
  std::expected<json::object, std::string> parsed;
  const Counted parse = count_allocations([&] { parsed = parse_json_object(line); });
  ASSERT_TRUE(parsed.has_value());
  EXPECT_LE(parse.allocations, copy.allocations) << "a copy of the value takes " << copy.allocations;
}

}  // namespace
}  // namespace ovik_kl::js
