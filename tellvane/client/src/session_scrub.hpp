#pragma once
// The rebuild of one session update before it is written to the outbox, and the
// per-thread list of session updates that travel with the thread's next error event.

#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "tellvane/client/src/text_scrub.hpp"

namespace tellvane {

/// The rebuilt update, or nothing when it is no session update. Until the session
/// module brings its allow-list, an update is any JSON object, kept with every text
/// redacted (`scrub_all_strings`).
std::optional<boost::json::value> scrub_session_update(const ScrubContext& context, const boost::json::value& update);

/// Leaves an update on the calling thread for its next event envelope.
void leave_pending_session_update(boost::json::value update);

/// Takes the calling thread's pending updates, leaving the list empty; a list in use at
/// that moment gives none.
std::vector<boost::json::value> take_pending_session_updates();

}  // namespace tellvane
