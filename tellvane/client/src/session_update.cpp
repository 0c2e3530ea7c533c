/*
 * Turns session updates into text in steps that build on one another: first a JSON value, then its
 * compact text, then one envelope whose items keep the list's order. No state is held between
 * calls.
 */
#include "tellvane/client/src/session_update.hpp"

#include <boost/json/object.hpp>

#include "kl/js/stringify.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/time_text.hpp"

namespace tellvane {

namespace json = boost::json;

json::value session_update_json(const SessionUpdate& update) {
  const std::optional<std::string> timestamp = rfc3339_ms_text(update.timestamp_ms);
  const std::optional<std::string> started = rfc3339_ms_text(update.started_ms);
  // Both times are converted before the object is begun, so a bad one gives null instead of an
  // object that lacks a field. session_envelope still passes on an item for such an update.
  if (!timestamp || !started) return nullptr;
  json::object object;
  object["sid"] = update.sid;
  object["did"] = nullptr;
  object["timestamp"] = *timestamp;
  object["started"] = *started;
  if (update.init) object["init"] = true;
  // Presence is tested, not the value, so a duration of 0 is written.
  if (update.duration_s) object["duration"] = *update.duration_s;
  object["status"] = update.status;
  object["errors"] = update.errors;
  object["attrs"] = json::object{{"release", update.release}, {"environment", update.environment}};
  if (update.window_session) object["window_session"] = true;
  if (update.session_number) object["session_number"] = *update.session_number;
  return object;
}

std::string serialize_session_update(const SessionUpdate& update) {
  return ovik_kl::js::js_stringify(session_update_json(update));
}

std::string session_envelope(const std::vector<SessionUpdate>& updates) {
  if (updates.empty()) return {};
  std::vector<OutgoingItem> items;
  items.reserve(updates.size());
  for (const SessionUpdate& update : updates) items.push_back({"session", serialize_session_update(update)});
  return serialize_outbox_envelope(json::object{}, items);
}

}  // namespace tellvane
