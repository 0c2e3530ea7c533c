#pragma once
// Which web-view data store the main window is built on: where the page keeps its local
// storage, cookies and caches for the context it shows.

#include <filesystem>
#include <optional>

#include "app/src/world/context_state.hpp"

namespace zelto::context {

/// A data store of the context's own, apart from the web view's default one.
struct WebviewStore {
  std::filesystem::path folder;
  friend bool operator==(const WebviewStore&, const WebviewStore&) = default;
};

/// None for the own context: the window uses the web view's default data store. This
/// build opens no other context (`choose_context` always answers the own one), so no
/// context has a store of its own yet.
std::optional<WebviewStore> context_webview_store(const world::ContextState& context);

}  // namespace zelto::context
