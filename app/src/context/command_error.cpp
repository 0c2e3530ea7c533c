/*
 * Maps each form of a command's failure to the JSON the page reads, and from there to compact
 * text.
 */
#include "app/src/context/command_error.hpp"

#include <type_traits>
#include <utility>

#include "kl/js/compact_json.hpp"

namespace zelto::context {

// Borrows the shape and kind of `NotAvailable`; the page can tell the two apart by the empty
// context and the message.
NotAvailable DidNotStart::record() const {
  const std::string_view what = optional_part_text(part);
  std::string message(what);
  message += " did not start: see the app log.";
  return NotAvailable{std::string(what), std::string(), std::move(message)};
}

boost::json::object NotAnswered::to_json() const {
  boost::json::object record;
  record.emplace("kind", kKind);
  record.emplace("reason", reason);
  return record;
}

boost::json::value serialize_command_error(const CommandError& error) {
  return std::visit(
      [](const auto& form) -> boost::json::value {
        using Form = std::decay_t<decltype(form)>;
        // A plain message has no `to_json` and becomes a bare JSON string.
        if constexpr (std::is_same_v<Form, std::string>) {
          return boost::json::value(form);
        } else if constexpr (std::is_same_v<Form, DidNotStart>) {
          // Goes through `record()`, so its keys and their order stay those of `NotAvailable`.
          return form.record().to_json();
        } else {
          return form.to_json();
        }
      },
      error);
}

std::string command_error_text(const CommandError& error) {
  return ovik_kl::js::compact_json_text(serialize_command_error(error));
}

}  // namespace zelto::context
