#pragma once
// Which body of data this run works on. This program knows one context, the user's own
// data; ZELTO_CONTEXT cannot choose another, and naming one is answered with a warning.

#include <string_view>

#include "app/src/lib/env_text.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::context {

/// The log target of the context's warnings.
inline constexpr std::string_view kContextLogTarget = "app_lib";

/// The own context, every optional part available. ZELTO_CONTEXT unset, not valid text,
/// empty or exactly "own" (case and white space count) logs nothing; any other value
/// logs one warning under `kContextLogTarget`: "ZELTO_CONTEXT=<value> is ignored: this
/// build cannot open a simulated moment, so it runs on its own data", with the value as
/// it was set.
world::ContextState choose_context(const lib::EnvReader& env);

}  // namespace zelto::context
