#pragma once
// The one error type of the page's commands and its JSON: a message (a bare JSON
// string), a part switched off in the context, or a part that should have run but did
// not start. The page reads these shapes by key, so their keys, order and texts are a
// contract; the bodies keep their own result types and the dispatch maps them onto this.

#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/context/availability.hpp"

namespace zelto::context {

/// An optional part whose managed state is missing: it should have run but did not start
/// (its failure is in the app log).
struct DidNotStart {
  OptionalPart part;

  /// The refusal in the shape of `NotAvailable`: "what" the part's text, "context" the
  /// empty text, "message" the text + " did not start: see the app log.".
  NotAvailable record() const;

  friend bool operator==(const DidNotStart&, const DidNotStart&) = default;
};

/// A mail source that did not answer while the runner took it on; the source stays
/// registered. {"kind", "reason"}, in this order.
struct NotAnswered {
  static constexpr std::string_view kKind = "source-not-answered";
  std::string reason;

  boost::json::object to_json() const;

  friend bool operator==(const NotAnswered&, const NotAnswered&) = default;
};

/// One command's failure.
using CommandError = std::variant<NotAvailable, DidNotStart, std::string, NotAnswered>;

/// The JSON value of the error: a message as a JSON string; `NotAnswered` as its
/// {"kind", "reason"}; the other two as the object {"kind", "what", "context", "message"}.
boost::json::value serialize_command_error(const CommandError& error);

/// The compact JSON text of `serialize_command_error`.
std::string command_error_text(const CommandError& error);

}  // namespace zelto::context
