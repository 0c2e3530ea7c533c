/*
 * Rebuilds a session update from a fixed list of members, so that whatever is not listed is
 * dropped, and holds a thread's finished updates until its next event takes them. The list needs
 * no lock because each thread has its own; the in-use flag guards against a call that comes back
 * in on the same thread while an update is being added.
 */
#include "tellvane/client/src/session_scrub.hpp"

#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

namespace tellvane {

namespace {

struct PendingUpdates {
  bool in_use = false;
  std::vector<boost::json::value> updates;
};

thread_local PendingUpdates t_pending;

}  // namespace

std::optional<boost::json::value> scrub_session_update(const ScrubContext& context, const boost::json::value& update) {
  if (!update.is_object()) return std::nullopt;
  const boost::json::object& incoming = update.as_object();
  boost::json::object rebuilt;
  for (const std::string_view key : {"sid", "status", "started", "timestamp", "init", "errors", "duration", "seq"}) {
    if (const boost::json::value* value = incoming.if_contains(key)) rebuilt[key] = *value;
  }
  rebuilt["did"] = context.install_id;
  // Only the JSON value true passes; the text "true" or the number 1 leaves the member out.
  if (const boost::json::value* window = incoming.if_contains("window_session"); window != nullptr && *window == true) {
    rebuilt["window_session"] = true;
  }
  boost::json::object attrs;
  const boost::json::value* given = incoming.if_contains("attrs");
  const boost::json::object* given_attrs = given != nullptr && given->is_object() ? &given->as_object() : nullptr;
  auto capped = [&](std::string_view key, std::size_t cap) {
    if (given_attrs == nullptr) return;
    const boost::json::value* text = given_attrs->if_contains(key);
    if (text != nullptr && text->is_string()) attrs[key] = scrub_short_text(context, text->as_string(), cap);
  };
  capped("release", kSessionReleaseCap);
  capped("environment", kSessionEnvironmentCap);
  attrs["os"] = context.os_name;
  rebuilt["attrs"] = std::move(attrs);
  boost::json::value result = std::move(rebuilt);
  // Has to run last, so that the copied members, the install id and the attributes all pass
  // through it.
  scrub_all_strings(context, result);
  return result;
}

// push_back may allocate. A call made from inside it on the same thread finds the flag set and is
// dropped instead of touching a half-grown vector.
void leave_pending_session_update(boost::json::value update) {
  if (t_pending.in_use) return;
  t_pending.in_use = true;
  t_pending.updates.push_back(std::move(update));
  t_pending.in_use = false;
}

// Updates that were left earlier and not yet taken are lost here, not added to.
void set_pending_session_updates(std::vector<boost::json::value> updates) {
  if (t_pending.in_use) return;
  t_pending.updates = std::move(updates);
}

// The exchange empties the list, so an update is handed out once.
std::vector<boost::json::value> take_pending_session_updates() {
  if (t_pending.in_use) return {};
  return std::exchange(t_pending.updates, {});
}

}  // namespace tellvane
