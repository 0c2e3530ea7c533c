/*
 * Collapses bursts of window activity by numbering them: each scheduled check takes a fresh number
 * from the shared counter, waits, and goes on only if that number is still the latest.
 */
#include "app/src/telemetry/window_check.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zelto::telemetry {

namespace {

std::uint32_t flag_value(const std::optional<bool>& flag) { return flag ? (*flag ? 1u : 0u) : 2u; }

}  // namespace

std::uint32_t window_state_event(const WindowState& state) {
  // Visible with a failed minimised query gives 3 + 256 + 131072 = 131331.
  return 3u + 256u * flag_value(state.visible) + 65536u * flag_value(state.minimised);
}

// `check` is taken by value so the coroutine frame keeps its own shared pointers and callbacks
// across the sleep.
boost::asio::awaitable<void> window_check_task(WindowCheck check, std::uint64_t number) {
  auto quiet = check.clock->sleep(kWindowCheckDelay);
  co_await std::move(quiet);
  // A newer activity has its own check, which reports instead.
  if (check.activity->load() != number) co_return;
  const std::optional<WindowState> state = check.read_main_window();
  if (!state) co_return;
  check.report(window_state_event(*state));
}

void schedule_window_check(const WindowCheck& check, const boost::asio::any_io_executor& executor) {
  // `fetch_add` returns the old value: from 4, this check holds 5, and the next activity stores 6
  // and silences it.
  const std::uint64_t number = check.activity->fetch_add(1) + 1;
  auto task = window_check_task(check, number);
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

}  // namespace zelto::telemetry
