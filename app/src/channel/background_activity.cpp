#include "app/src/channel/background_activity.hpp"

#include <atomic>

#include "kl/core/trace.hpp"

namespace zelto::channel {

namespace {

std::atomic<bool>& activity_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void take_background_activity(std::string_view reason) {
  // The swap tells whether this call changed the flag, so two takers log once.
  if (!activity_flag().exchange(true)) {
    ovik_kl::tracing_logger(kActivityLogTarget)->debug("background activity: assertion taken ({})", reason);
  }
}

void release_background_activity() {
  if (activity_flag().exchange(false)) {
    ovik_kl::tracing_logger(kActivityLogTarget)->debug("background activity: assertion released");
  }
}

bool background_activity_held() { return activity_flag().load(); }

}  // namespace zelto::channel
