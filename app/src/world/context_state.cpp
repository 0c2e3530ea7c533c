/*
 * Gives the mark a context's data should carry; its label, owner, story start and writability play
 * no part.
 */
#include "app/src/world/context_state.hpp"

namespace zelto::world {

std::optional<Mark> context_world_mark(const ContextState& context) {
  if (!context.simulated) return std::nullopt;
  const SimulatedContext& sim = *context.simulated;
  return Mark{sim.world, sim.as_of_iso, sim.as_of_ms};
}

}  // namespace zelto::world
