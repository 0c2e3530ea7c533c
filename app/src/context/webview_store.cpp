/*
 * Gives no store whatever the context, whose state it never reads.
 */
#include "app/src/context/webview_store.hpp"

namespace zelto::context {

std::optional<WebviewStore> context_webview_store(const world::ContextState&) { return std::nullopt; }

}  // namespace zelto::context
