#pragma once
// Waiting in an account test for what a background task does: the condition is looked
// at every 10 ms for up to a minute, so a loaded machine only makes the test slower.

#include <chrono>
#include <functional>
#include <thread>

namespace zelto::account::testing {

/// Whether `done` holds within a minute.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace zelto::account::testing
