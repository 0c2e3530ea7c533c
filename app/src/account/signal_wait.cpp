#include "app/src/account/signal_wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelto::account {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> race_signal(const ovik_kl::engine::EventCount& signal, std::uint64_t seen,
                                  const runner::Clock& clock, std::chrono::milliseconds duration) {
  using namespace asio::experimental::awaitable_operators;
  auto woke = co_await (signal.async_wait_past(seen) || clock.sleep(duration));
  co_return woke.index() == 0;
}

}  // namespace

asio::awaitable<bool> signalled_within(const ovik_kl::engine::EventCount& signal, std::uint64_t seen,
                                       const runner::Clock& clock, std::chrono::milliseconds duration) {
  // On a strand of its own: the event count wants the cancellation of the losing side
  // delivered in order with its handlers.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_signal(signal, seen, clock, duration), asio::use_awaitable);
}

}  // namespace zelto::account
