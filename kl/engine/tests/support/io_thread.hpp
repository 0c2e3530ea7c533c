#pragma once
// Runs a call inside a task of an io_context whose thread drives async tasks, as the
// program's io threads do: where an operation that must not block such a thread is
// called to see it refuse.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine::testing {

template <class Call>
void on_io_thread(Call call) {
  boost::asio::io_context io;
  AsyncThreadScope scope(io.get_executor());
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        call();
        co_return;
      },
      boost::asio::detached);
  io.run();
}

}  // namespace ovik_kl::engine::testing
