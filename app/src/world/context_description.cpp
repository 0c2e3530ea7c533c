/*
 * Flattens a ContextState into one JSON object with the same eight keys on both paths, so a reader
 * never has to test for a missing key. Whether `simulated` is set picks the path, and `installed`
 * matters just for the own context.
 */
#include "app/src/world/context_description.hpp"

#include <boost/json/value.hpp>

#include "kl/js/date.hpp"

namespace zelto::world {

boost::json::object describe_context(const ContextState& context, bool installed) {
  boost::json::object out;
  if (!context.simulated) {
    out.emplace("kind", installed ? "production" : "own");
    out.emplace("label", installed ? "production" : "own data");
    // The keys follow the order in which the simulated branch below adds them; a key added to one
    // branch belongs in the other too.
    for (const char* key : {"access", "as_of_iso", "sim", "seat", "owner", "story_start_iso"}) {
      out.emplace(key, nullptr);
    }
    return out;
  }
  const SimulatedContext& sim = *context.simulated;
  out.emplace("kind", "sim");
  out.emplace("label", sim.label);
  out.emplace("access", sim.writable_copy ? "copy" : "read-only");
  out.emplace("as_of_iso", sim.as_of_iso);
  out.emplace("sim", sim.world.sim);
  out.emplace("seat", sim.world.seat);
  if (sim.owner) {
    boost::json::object owner;
    owner.emplace("name", sim.owner->name);
    owner.emplace("address", sim.owner->address);
    out.emplace("owner", std::move(owner));
  } else {
    out.emplace("owner", nullptr);
  }
  std::optional<std::string> story_start;
  // js_iso_string may give no text, so the result is tested rather than story_start_ms; both kinds
  // of absence end as null.
  if (sim.story_start_ms) story_start = ovik_kl::js::js_iso_string(*sim.story_start_ms);
  if (story_start) {
    out.emplace("story_start_iso", *story_start);
  } else {
    out.emplace("story_start_iso", nullptr);
  }
  return out;
}

}  // namespace zelto::world
