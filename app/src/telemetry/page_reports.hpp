#pragma once
// The page's error reports: the envelopes its error-report SDK hands over, and its
// breadcrumbs. Only the page's events are taken; each goes through the client's own
// capture, so it gets the program's scope, passes the event filter and is scrubbed and
// stored like the program's own events.

#include <string_view>

#include <boost/json/object.hpp>

namespace zelto::telemetry {

/// Takes the "event" items of the envelope `bytes`: each event, with the request header
/// "User-Agent" removed, is captured through the client. Every other item is dropped:
/// session items of the page would otherwise end in the outbox and in this run's marker,
/// where only the program's own window sessions belong. False when the bytes are no
/// envelope; events that do not read as JSON objects are skipped.
bool forward_page_envelope(std::string_view bytes);

/// Adds the page's breadcrumb to the client's scope.
void add_page_breadcrumb(boost::json::object breadcrumb);

}  // namespace zelto::telemetry
