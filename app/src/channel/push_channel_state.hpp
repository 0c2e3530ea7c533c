#pragma once
// What the push channel shares with the rest of the program: the wake-up a sign-in
// gives so that a waiting channel connects at once, and whether it is connected now,
// which the page's channel_status reads.

#include <atomic>

#include <boost/json/object.hpp>

#include "kl/runtime/notify.hpp"

namespace zelto::channel {

struct PushChannelState {
  /// Holds at most one pending wake-up: one given while the channel does not wait ends
  /// its next wait at once, and several such count as one.
  ovik_kl::engine::Notify wake;
  /// True from the moment a connection is established until its session ends; written
  /// only by the channel.
  std::atomic<bool> connected{false};
};

/// Signals the wake-up of `state`; nothing when there is none.
void push_channel_wake(const PushChannelState* state);

/// {"connected": <the flag>}, false when there is no state.
boost::json::object channel_status_json(const PushChannelState* state);

}  // namespace zelto::channel
