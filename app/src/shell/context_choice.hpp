#pragma once
// Which body of data this run works on. This program knows one context, the user's own
// data; ZELTO_CONTEXT cannot choose another, and naming one is answered with a warning.

#include "app/src/lib/env_text.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::shell {

/// The own context, every optional part available. ZELTO_CONTEXT unset, not valid text,
/// empty or exactly "own" logs nothing; any other value logs the warning
/// "ZELTO_CONTEXT=<value> is ignored: this build cannot open a simulated moment, so it
/// runs on its own data".
world::ContextState choose_context(const lib::EnvReader& env);

}  // namespace zelto::shell
