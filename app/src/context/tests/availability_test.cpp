/*
 * Covers both answers of the availability check and the texts of its refusals. The contexts are
 * built in place and single flags are switched off, so a refusal can be traced to one part.
 * Refusals are compared whole, either as JSON text or field by field.
 */
#include "app/src/context/availability.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kl/js/compact_json.hpp"

namespace zelto::context {
namespace {

// Kept in the enum's order, because the text test below pairs it with its own list by index.
constexpr OptionalPart kEveryPart[] = {
    OptionalPart::connector_layer, OptionalPart::push_channel,   OptionalPart::updater,
    OptionalPart::briefing_notification, OptionalPart::start_on_login, OptionalPart::ai_key_staging_sweep,
    OptionalPart::keychain,        OptionalPart::network,
};

// Setting `simulated`, even to an empty record, is what makes the refusal show the context's name
// instead of "own data".
world::ContextState simulated_named(std::string name) {
  world::ContextState context;
  context.name = std::move(name);
  context.simulated = world::SimulatedContext{};
  return context;
}

TEST(CheckAvailable, EveryPartRunsWithoutAContextRecordOrWithItsFlagOn) {
  const world::ContextState own = world::ContextState::own();
  for (OptionalPart part : kEveryPart) {
    // A null record and a record with its flags on must give the same answer.
    EXPECT_TRUE(check_available(nullptr, part).has_value()) << optional_part_text(part);
    EXPECT_TRUE(check_available(&own, part).has_value()) << optional_part_text(part);
  }
}

TEST(CheckAvailable, ASwitchedOffPartAnswersTheRefusalWithTheContextsName) {
  world::ContextState own = world::ContextState::own();
  own.available[static_cast<std::size_t>(OptionalPart::keychain)] = false;
  auto refused = check_available(&own, OptionalPart::keychain);
  ASSERT_FALSE(refused.has_value());
  // Comparing the text rather than the parsed object also fixes the order of the keys.
  EXPECT_EQ(ovik_kl::js::compact_json_text(refused.error().to_json()),
            R"({"kind":"not-available-in-context","what":"the Keychain","context":"own data",)"
            R"("message":"the Keychain is not available in this context (own data)."})");
  // A part next to the one switched off, so a wrong index into the flags would show here.
  EXPECT_TRUE(check_available(&own, OptionalPart::ai_key_staging_sweep).has_value())
      << "one part's flag switched another off";

  world::ContextState sim = simulated_named("sim:w@east");
  sim.available[static_cast<std::size_t>(OptionalPart::keychain)] = false;
  EXPECT_EQ(check_available(&sim, OptionalPart::keychain).error(),
            (NotAvailable{"the Keychain", "sim:w@east", "the Keychain is not available in this context (sim:w@east)."}));
}

TEST(NotAvailableError, NamesEveryPartByItsText) {
  // Written out again instead of taken from `optional_part_text`, so a changed or swapped text in
  // that table fails the test.
  const char* const texts[] = {
      "the connector layer", "the push channel", "the updater",      "the briefing notification",
      "start on login",      "the AI-key staging sweep", "the Keychain", "the network",
  };
  for (std::size_t i = 0; i < std::size(kEveryPart); ++i) {
    const NotAvailable error = not_available_error(kEveryPart[i], "own data");
    EXPECT_EQ(error, (NotAvailable{texts[i], "own data",
                                   std::string(texts[i]) + " is not available in this context (own data)."}));
  }
}

}  // namespace
}  // namespace zelto::context
