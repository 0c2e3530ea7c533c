/*
 * Signals the wake-up and reports the connected flag through a pointer that may be null, which
 * reads as not connected.
 */
#include "app/src/channel/push_channel_state.hpp"

namespace zelto::channel {

void push_channel_wake(const PushChannelState* state) {
  if (state != nullptr) state->wake.notify_one();
}

boost::json::object channel_status_json(const PushChannelState* state) {
  boost::json::object answer;
  answer.emplace("connected", state != nullptr && state->connected.load());
  return answer;
}

}  // namespace zelto::channel
