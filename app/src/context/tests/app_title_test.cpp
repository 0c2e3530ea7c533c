/*
 * Checks the composed title for combinations of identifier, product name and context record. The
 * name stands alone only when a production identifier meets the own data; changing either one adds
 * the context's details.
 */
#include "app/src/context/app_title.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelto::context {
namespace {

// The text and the number name the same instant: 1893553445000 ms after the epoch is
// 2030-01-02T03:04:05Z.
world::ContextState simulated_context() {
  world::ContextState context;
  context.name = "sim:w@east";
  context.simulated = world::SimulatedContext{world::WorldId{"w", "l", "g", 3, "east"}, "2030-01-02T03:04:05.000Z",
                                              1893553445000, "sim:w@east", std::nullopt, std::nullopt, false};
  return context;
}

TEST(AppTitle, TheProductionBuildOnTheOwnDataShowsTheNameAlone) {
  const world::ContextState own = world::ContextState::own();
  // Upper case still counts as the production identifier, and no record means the own data.
  EXPECT_EQ(app_title({.identifier = "WORKS.QUENTH.ZELTO"}), "Zelto");
  EXPECT_EQ(app_title({.identifier = "works.quenth.zelto", .context = &own}), "Zelto");
  EXPECT_EQ(app_title({.identifier = "works.quenth.zelto", .product_name = "Zelto Beta"}), "Zelto Beta");
}

TEST(AppTitle, AnotherIdentifierAddsTheContextAfterTheName) {
  EXPECT_EQ(app_title({.identifier = "works.quenth.zelto.dev"}), "Zelto \xe2\x80\x94 own data");
  const world::ContextState sim = simulated_context();
  // The title drops the "sim:" prefix and the seconds; the escaped bytes are the UTF-8 em dash.
  EXPECT_EQ(app_title({.identifier = "works.quenth.zelto.dev", .context = &sim}),
            "Zelto \xe2\x80\x94 w@east (seat east, 2030-01-02 03:04 UTC)");
  // A simulated context is named even in the production build.
  EXPECT_EQ(app_title({.identifier = "works.quenth.zelto", .context = &sim}),
            "Zelto \xe2\x80\x94 w@east (seat east, 2030-01-02 03:04 UTC)");
}

}  // namespace
}  // namespace zelto::context
