/*
 * Gives roles, the message class and source errors their written form; the display text wraps the
 * variant's own text in a sentence for some failures.
 */
#include "connectors/email/mailbox.hpp"

#include <type_traits>

namespace zelto::email {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::from: return "from";
    case Role::to: return "to";
    case Role::cc: return "cc";
  }
  return "from";
}

std::string_view message_class_name(MessageClass) { return "human"; }

// The view points into this error's own string, so it must not outlive the error.
std::string_view SourceError::text() const {
  return std::visit(
      [](const auto& alternative) -> std::string_view {
        // Decided at compile time because CursorExpired has no text member to read.
        if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, CursorExpired>) {
          return {};
        } else {
          return alternative.text;
        }
      },
      error);
}

std::string SourceError::display() const {
  if (is<CursorExpired>()) return "the source cursor expired";
  if (is<RateLimited>()) return "the source rate limited us (" + std::string(text()) + ")";
  if (is<Unavailable>()) return "the source did not answer (" + std::string(text()) + ")";
  return std::string(text());
}

}  // namespace zelto::email
