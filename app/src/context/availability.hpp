#pragma once
// Which optional parts of the program may run in the current context, and the refusal
// the web page shows when one may not. Every optional part asks `check_available`
// before it acts.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/src/world/context_state.hpp"

namespace zelto::context {

/// The optional parts a context may switch off; the value is the part's index into the
/// context's availability flags.
enum class OptionalPart : std::size_t {
  connector_layer = 0,
  push_channel = 1,
  updater = 2,
  briefing_notification = 3,
  start_on_login = 4,
  ai_key_staging_sweep = 5,
  keychain = 6,
  network = 7,
};
static_assert(static_cast<std::size_t>(OptionalPart::network) + 1 == world::kOptionalPartCount);

/// The part's name in refusals: "the connector layer", "the push channel", "the
/// updater", "the briefing notification", "start on login", "the AI-key staging sweep",
/// "the Keychain", "the network".
std::string_view optional_part_text(OptionalPart part);

/// The refusal of a facility that does not run in the current context.
struct NotAvailable {
  static constexpr std::string_view kKind = "not-available-in-context";

  std::string what;
  std::string context;
  std::string message;

  /// {"kind", "what", "context", "message"}, in this order.
  boost::json::object to_json() const;

  friend bool operator==(const NotAvailable&, const NotAvailable&) = default;
};

/// The refusal for `part` switched off in the context named `context_name`: the
/// message is the part's text + " is not available in this context (" + the name + ").".
NotAvailable not_available_error(OptionalPart part, std::string context_name);

/// The context as refusals name it: "own data" for the user's own data, else its name.
std::string context_display_text(const world::ContextState& context);

/// Whether `part` may run: always when no context record is registered (`registered`
/// is null) or the record's flag for it is on; otherwise the refusal with the
/// context's name.
std::expected<void, NotAvailable> check_available(const world::ContextState* registered, OptionalPart part);

}  // namespace zelto::context
