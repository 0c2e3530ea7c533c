#pragma once
// The context description: what the web page reads of the running context, and what
// the window title is made from.

#include <boost/json/object.hpp>

#include "app/src/world/context_state.hpp"

namespace zelto::world {

/// The description as a JSON object with the keys "kind", "label", "access",
/// "as_of_iso", "sim", "seat", "owner" and "story_start_iso", in this order. The own
/// context is "own"/"own data", or "production"/"production" when `installed` (the
/// program runs under the production identifier), with the other six null. A
/// simulated context is "sim" with its label; "access" is "copy" for a writable copy,
/// else "read-only"; "owner" is {"name", "address"} or null; "story_start_iso" the ISO
/// text of the story's start, or null without one or outside the representable range.
boost::json::object describe_context(const ContextState& context, bool installed);

}  // namespace zelto::world
