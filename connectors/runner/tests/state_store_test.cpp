/*
 * Pins the text form of a state key, then runs the shared StateStoreSuite against the in-memory
 * store. The suite reaches the store through a harness of closures which all act on one
 * MemoryStateStore, so a write through one is visible to the others.
 */
#include "connectors/runner/state_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connectors/runner/tests/state_store_suite.hpp"

namespace zelto::runner {
namespace {

TEST(KvKeyText, IsTheCompactJsonArrayOfTheSegments) {
  struct Case {
    StateKey key;
    std::string text;
  };
  // Slashes, byte 0x7f and UTF-8 sequences stay raw, while control bytes become escapes. The
  // explicit length in the NUL case matters: without it the string would be empty and repeat an
  // earlier case.
  const std::vector<Case> cases = {
      {{"tenant", "gmail", "syncCursor"}, R"(["tenant","gmail","syncCursor"])"},
      {{"sources", "gmail", "runs"}, R"(["sources","gmail","runs"])"},
      {{}, "[]"},
      {{""}, R"([""])"},
      {{"say \"hi\""}, R"(["say \"hi\""])"},
      {{"back\\slash", "a/b"}, R"(["back\\slash","a/b"])"},
      {{std::string("\x1f\x01\x7f", 3)}, "[\"\\u001f\\u0001\x7f\"]"},
      {{std::string("\0", 1)}, R"(["\u0000"])"},
      {{"\b\f\n\r\t"}, R"(["\b\f\n\r\t"])"},
      {{"caf\xC3\xA9", "\xE2\x86\x92"}, "[\"caf\xC3\xA9\",\"\xE2\x86\x92\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(kv_key_text(c.key), c.text);
}

zelto::testing::StateStoreHarness make_memory_harness() {
  auto store = std::make_shared<MemoryStateStore>();
  zelto::testing::StateStoreHarness harness;
  harness.store = store;
  harness.stored_text = [store](const StateKey& key) { return store->stored_text(key); };
  harness.put_text = [store](const StateKey& key, const std::string& text) { store->put_text(key, text); };
  harness.row_count = [store] { return store->size(); };
  // Returns the very text given to fail_with, so the caller knows which failure to expect.
  harness.break_store = [store] {
    const std::string failure = "store lock poisoned";
    store->fail_with(failure);
    return failure;
  };
  return harness;
}

}  // namespace
}  // namespace zelto::runner

namespace zelto::testing {
INSTANTIATE_TEST_SUITE_P(Memory, StateStoreSuite,
                         ::testing::Values(StateStoreFactory{"Memory", runner::make_memory_harness}),
                         StateStoreSuite::name_of);
}  // namespace zelto::testing
