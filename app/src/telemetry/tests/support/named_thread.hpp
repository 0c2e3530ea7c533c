#pragma once
// Runs a test body on a thread that carries one of the telemetry client's thread names,
// for the rules that treat the client's own threads apart.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tellvane/client/src/thread_names.hpp"

namespace zelto::telemetry::testing {

/// Runs `body` on a thread of the client's naming and waits for it.
template <class Body>
void on_named_thread(std::string name, Body body) {
  std::promise<void> done;
  auto ended = done.get_future();
  ASSERT_FALSE(tellvane::spawn_named(std::move(name), [&] {
    body();
    done.set_value();
  }));
  ended.wait();
}

}  // namespace zelto::telemetry::testing
