/*
 * Turns a context's availability flags into either permission or a refusal that is ready to be
 * shown. The check looks up the part's flag by its enum value and, when it is off, builds the
 * message from the part's text and the context's display name.
 */
#include "app/src/context/availability.hpp"

#include <array>
#include <utility>

namespace zelto::context {

std::string_view optional_part_text(OptionalPart part) {
  // Indexed by the enum's value, so the order must follow `OptionalPart`; `at` throws for a value
  // outside it.
  static constexpr std::array<std::string_view, world::kOptionalPartCount> kTexts{
      "the connector layer", "the push channel", "the updater",      "the briefing notification",
      "start on login",      "the AI-key staging sweep", "the Keychain", "the network",
  };
  return kTexts.at(static_cast<std::size_t>(part));
}

boost::json::object NotAvailable::to_json() const {
  boost::json::object out;
  out.emplace("kind", kKind);
  out.emplace("what", what);
  out.emplace("context", context);
  out.emplace("message", message);
  return out;
}

NotAvailable not_available_error(OptionalPart part, std::string context_name) {
  const std::string_view what = optional_part_text(part);
  std::string message(what);
  message += " is not available in this context (";
  message += context_name;
  message += ").";
  // The message already holds its copy of the name, so the name can be moved here.
  return NotAvailable{std::string(what), std::move(context_name), std::move(message)};
}

std::string context_display_text(const world::ContextState& context) {
  return context.is_own() ? std::string("own data") : context.name;
}

std::expected<void, NotAvailable> check_available(const world::ContextState* registered, OptionalPart part) {
  if (registered == nullptr) return {};
  if (registered->available.at(static_cast<std::size_t>(part))) return {};
  return std::unexpected(not_available_error(part, context_display_text(*registered)));
}

}  // namespace zelto::context
