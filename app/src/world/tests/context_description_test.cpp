/*
 * Compares the exact JSON text that describe_context gives for the own context and for a simulated
 * one, so a changed key order, label or null fails just as a wrong value does. The simulated cases
 * start from one fixture with an owner and a story start set, then take parts away from it. The
 * last test checks that context_world_mark gives a mark for the simulated context and none for the
 * own one.
 */
#include "app/src/world/context_description.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kl/js/compact_json.hpp"

namespace zelto::world {
namespace {

std::string text_of(const boost::json::object& description) { return ovik_kl::js::compact_json_text(description); }

// The ISO text and the milliseconds must name the same moment: 1893553445000 ms is
// 2030-01-02T03:04:05Z.
ContextState simulated_context() {
  ContextState context;
  context.name = "sim:w";
  context.simulated = SimulatedContext{
      WorldId{"w", "l", "g", 3, "east"}, "2030-01-02T03:04:05.000Z", 1893553445000, "sim:w@east",
      ContextOwner{"Ada Example", "ada@example.com"}, 0, true};
  return context;
}

TEST(DescribeContext, TheOwnContextIsOwnOrProduction) {
  EXPECT_EQ(text_of(describe_context(ContextState::own(), false)),
            R"({"kind":"own","label":"own data","access":null,"as_of_iso":null,"sim":null,"seat":null,)"
            R"("owner":null,"story_start_iso":null})");
  EXPECT_EQ(text_of(describe_context(ContextState::own(), true)),
            R"({"kind":"production","label":"production","access":null,"as_of_iso":null,"sim":null,"seat":null,)"
            R"("owner":null,"story_start_iso":null})");
}

TEST(DescribeContext, ASimulatedWritableCopyWithAnOwner) {
  // The flag that turns the own context into production leaves the kind at sim here. A story start
  // of 0 ms is a set value and prints as the 1970 epoch, not as null.
  EXPECT_EQ(text_of(describe_context(simulated_context(), true)),
            R"({"kind":"sim","label":"sim:w@east","access":"copy","as_of_iso":"2030-01-02T03:04:05.000Z",)"
            R"("sim":"w","seat":"east","owner":{"name":"Ada Example","address":"ada@example.com"},)"
            R"("story_start_iso":"1970-01-01T00:00:00.000Z"})");
}

TEST(DescribeContext, AReadOnlyContextWithoutOwnerOrWithAStartOutOfRange) {
  ContextState context = simulated_context();
  context.simulated->writable_copy = false;
  context.simulated->owner.reset();
  // The largest 64-bit count of milliseconds lies far beyond a four-digit year, so it is described
  // as null, just like the unset start further down.
  context.simulated->story_start_ms = std::numeric_limits<std::int64_t>::max();
  const std::string tail = R"("as_of_iso":"2030-01-02T03:04:05.000Z","sim":"w","seat":"east","owner":null,)"
                           R"("story_start_iso":null})";
  EXPECT_EQ(text_of(describe_context(context, false)),
            R"({"kind":"sim","label":"sim:w@east","access":"read-only",)" + tail);
  context.simulated->story_start_ms.reset();
  EXPECT_EQ(text_of(describe_context(context, false)),
            R"({"kind":"sim","label":"sim:w@east","access":"read-only",)" + tail);
}

TEST(ContextWorldMark, IsTheSimulatedContextsWorldAndMoment) {
  EXPECT_EQ(context_world_mark(ContextState::own()), std::nullopt);
  EXPECT_EQ(context_world_mark(simulated_context()),
            std::optional(Mark{WorldId{"w", "l", "g", 3, "east"}, "2030-01-02T03:04:05.000Z", 1893553445000}));
}

}  // namespace
}  // namespace zelto::world
