#include "app/src/bin/zelto/runtime/interrupt.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelto::cli {

namespace asio = boost::asio;

namespace {

using asio::experimental::awaitable_operators::operator||;

// Asio puts the default action back when the last set listening for a signal goes, so
// the sets made here are never destroyed: once a command has started, Ctrl-C and SIGTERM
// stay handled until the process exits (a signal that comes after a watch its command
// won, while the engine stops, is taken and dropped). Held through a pointer that is
// never freed, so neither their destructors nor the leak check run at exit. One set per watch: a
// signal an earlier watch's set took and kept undelivered is never handed to a later one.
asio::signal_set* interrupt_listeners(const asio::any_io_executor& executor) {
  static std::mutex mutex;
  static auto* kept = new std::vector<asio::signal_set*>();
  auto* listeners = new asio::signal_set(executor);
  boost::system::error_code added;
  listeners->add(SIGINT, added);
  // SIGTERM is listened for when it can be; Ctrl-C alone otherwise.
  listeners->add(SIGTERM, added);
  std::lock_guard lock(mutex);
  kept->push_back(listeners);
  return listeners;
}

// Waits on `listeners` for the next signal, then calls `then` with its number; a failed
// wait (the runtime ends) calls nothing.
void call_at_next_signal(asio::signal_set* listeners, std::function<void(int)> then) {
  asio::co_spawn(
      listeners->get_executor(),
      [listeners, then = std::move(then)]() -> asio::awaitable<void> {
        const int signal_number = co_await listeners->async_wait(asio::use_awaitable);
        if (then) then(signal_number);
      },
      asio::detached);
}

// Plain-pointer parameters: GCC 12 destroys class-type parameters of a coroutine twice
// when the call is an operand of the awaitable operators.
asio::awaitable<void> interrupt_branch(asio::signal_set* listeners, InterruptHooks* hooks) {
  co_await listeners->async_wait(asio::use_awaitable);
  if (hooks->at_interrupt) hooks->at_interrupt();
  // The same set waits again: a signal that came meanwhile, or comes while the abandoned
  // command unwinds, is kept by the set for that wait, never lost.
  if (hooks->at_next) call_at_next_signal(listeners, [at_next = hooks->at_next](int) { at_next(); });
}

asio::awaitable<RunOutcome> command_branch(asio::awaitable<RunOutcome>* command) { co_return co_await std::move(*command); }

struct Watched {
  asio::awaitable<RunOutcome> command;
  InterruptHooks hooks;
};

asio::awaitable<WatchOutcome> watch_command(std::unique_ptr<Watched> watched) {
  asio::signal_set* listeners = interrupt_listeners(co_await asio::this_coro::executor);
  auto first = co_await (command_branch(&watched->command) || interrupt_branch(listeners, &watched->hooks));
  if (first.index() == 0) co_return WatchOutcome(std::move(std::get<0>(first)));
  co_return WatchOutcome(Interrupted{});
}

}  // namespace

asio::awaitable<WatchOutcome> run_command_until_interrupt(asio::awaitable<RunOutcome> command, InterruptHooks hooks) {
  return watch_command(std::make_unique<Watched>(Watched{std::move(command), std::move(hooks)}));
}

void on_next_interrupt(const asio::any_io_executor& executor, std::function<void(int)> then) {
  call_at_next_signal(interrupt_listeners(executor), std::move(then));
}

}  // namespace zelto::cli
