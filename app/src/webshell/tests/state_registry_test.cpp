/*
 * Checks that the registry keeps the first value of a type, refuses a null one and names a type it
 * does not hold.
 */
#include "app/src/webshell/state_registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelto::webshell {
namespace {

struct ManagedCounter {
  int value = 0;
};
struct NeverManaged {};

TEST(StateRegistry, AnswersTheFirstValueOfATypeAndNamesAMissingType) {
  StateRegistry states;
  auto first = std::make_shared<ManagedCounter>(ManagedCounter{1});
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(std::make_shared<ManagedCounter>(ManagedCounter{2})));
  // The null pointer must leave no entry behind, or the lookups of NeverManaged below would find
  // one.
  EXPECT_FALSE(states.manage(std::shared_ptr<NeverManaged>()));

  auto found = states.get<ManagedCounter>();
  ASSERT_TRUE(found);
  // Comparing addresses proves that the same object comes back, not a copy.
  EXPECT_EQ(found->get(), first.get());
  EXPECT_TRUE(states.has<ManagedCounter>());

  auto missing = states.get<NeverManaged>();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "state not managed: zelto::webshell::(anonymous namespace)::NeverManaged");
  EXPECT_EQ(states.try_get<NeverManaged>(), nullptr);
}

}  // namespace
}  // namespace zelto::webshell
