#pragma once
// The program's name as the windows and the tray show it, which also tells the person
// which context is running.

#include <optional>
#include <string>
#include <string_view>

#include "app/src/world/context_state.hpp"

namespace zelto::context {

/// The product name when the application's configuration sets none.
inline constexpr std::string_view kDefaultProductName = "Zelto";

/// What the title is made of, as the application knows it.
struct TitleSource {
  /// The configured application identifier.
  std::string_view identifier = {};
  /// The configured product name, if any.
  std::optional<std::string_view> product_name = std::nullopt;
  /// The registered context record, or null when none is registered (the own data).
  const world::ContextState* context = nullptr;
};

/// The product name alone in the production build (`is_production_identifier`) on the
/// own data; otherwise the name, " — " and the context's details. Never fails.
std::string app_title(const TitleSource& source);

}  // namespace zelto::context
