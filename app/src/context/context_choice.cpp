/*
 * Answers with the own context whatever the environment says; the variable decides only whether a
 * warning is logged.
 */
#include "app/src/context/context_choice.hpp"

#include "kl/core/trace.hpp"

namespace zelto::context {

world::ContextState choose_context(const lib::EnvReader& env) {
  const auto named = env("ZELTO_CONTEXT");
  // The comparison is exact, so "Own" is warned about.
  if (named && !named->empty() && *named != "own") {
    ovik_kl::tracing_logger(kContextLogTarget)
        ->warn("ZELTO_CONTEXT={} is ignored: this build cannot open a simulated moment, so it runs on its own data",
               *named);
  }
  return world::ContextState::own();
}

}  // namespace zelto::context
