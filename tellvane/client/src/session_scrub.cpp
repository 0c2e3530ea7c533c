#include "tellvane/client/src/session_scrub.hpp"

#include <utility>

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
  boost::json::value copy = update;
  scrub_all_strings(context, copy);
  return copy;
}

void leave_pending_session_update(boost::json::value update) {
  if (t_pending.in_use) return;
  t_pending.in_use = true;
  t_pending.updates.push_back(std::move(update));
  t_pending.in_use = false;
}

std::vector<boost::json::value> take_pending_session_updates() {
  if (t_pending.in_use) return {};
  return std::exchange(t_pending.updates, {});
}

}  // namespace tellvane
