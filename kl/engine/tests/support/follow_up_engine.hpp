#pragma once
// The engine the follow-up tests open, and a runner that drives a follow-up task to its
// end on an io_context of its own.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::d2::testing {

/// The engine the follow-up tests open: keyed with a client that must never be called,
/// since the phases here run on fakes.
struct FollowUpEngine : engine::testing::TestEngine {
  FollowUpEngine() : TestEngine(engine::testing::TestEngineOptions().with_model(std::make_shared<engine::testing::UncalledClient>())) {}
};

/// Drives `task` to its end on a fresh io_context and answers its result.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace ovik_kl::d2::testing
