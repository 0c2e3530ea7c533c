#pragma once
// One session update in the Sentry protocol's session form, its JSON writer, and the
// session envelope that carries a list of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace tellvane {

struct SessionUpdate {
  /// A hyphenated lower-case UUID.
  std::string sid;
  std::uint64_t started_ms = 0;
  std::uint64_t timestamp_ms = 0;
  bool init = false;
  /// Seconds; present on closing updates.
  std::optional<double> duration_s;
  /// "ok", "exited", "crashed" or "abnormal".
  std::string status;
  std::uint64_t errors = 0;
  std::string release;
  std::string environment;
  std::optional<std::uint64_t> session_number;
  bool window_session = false;

  bool operator==(const SessionUpdate&) const = default;
};

/// The update's JSON value: sid, did (null), timestamp, started, init (only when
/// true), duration (when present), status, errors, attrs {release, environment},
/// window_session (only when true), session_number (when present). Null when a time
/// cannot be written (from the year 10000 on), which the outbox rebuild drops.
boost::json::value session_update_json(const SessionUpdate& update);

/// The compact JSON text of `session_update_json`.
std::string serialize_session_update(const SessionUpdate& update);

/// The envelope {} with one "session" item per update, in order; "" for no updates.
std::string session_envelope(const std::vector<SessionUpdate>& updates);

}  // namespace tellvane
