#pragma once
// The rebuild of one session update before it is written to the outbox, and the
// per-thread list of session updates that travel with the thread's next error event.

#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "tellvane/client/src/text_scrub.hpp"

namespace tellvane {

inline constexpr std::size_t kSessionReleaseCap = 64;
inline constexpr std::size_t kSessionEnvironmentCap = 32;

/// The rebuilt update, or nothing when it is no JSON object: "sid", "status",
/// "started", "timestamp", "init", "errors", "duration" and "seq" copied when present,
/// then "did" (the install id), "window_session" only when it is true, and "attrs" with
/// the capped release and environment and the operating system; every text redacted.
/// "session_number" stays behind.
std::optional<boost::json::value> scrub_session_update(const ScrubContext& context, const boost::json::value& update);

/// Leaves an update on the calling thread for its next event envelope.
void leave_pending_session_update(boost::json::value update);

/// Replaces the calling thread's pending updates; dropped when the list is in use.
void set_pending_session_updates(std::vector<boost::json::value> updates);

/// Takes the calling thread's pending updates, leaving the list empty; a list in use at
/// that moment gives none.
std::vector<boost::json::value> take_pending_session_updates();

}  // namespace tellvane
