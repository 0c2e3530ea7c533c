/*
 * Fills in the defaults for a missing product name and a missing context record, then has the
 * title composed from both.
 */
#include "app/src/context/app_title.hpp"

#include "app/src/context/window_title.hpp"
#include "app/src/lib/production_identifier.hpp"
#include "app/src/world/context_description.hpp"

namespace zelto::context {

std::string app_title(const TitleSource& source) {
  const std::string_view product = source.product_name.value_or(kDefaultProductName);
  const bool production = lib::is_production_identifier(source.identifier);
  const world::ContextState own = world::ContextState::own();
  // `own` is a named local because this reference may bind to it until the return.
  const world::ContextState& context = source.context != nullptr ? *source.context : own;
  return compose_window_title(product, world::describe_context(context, production));
}

}  // namespace zelto::context
