#pragma once
// The main window's state, read one second after it was resized or changed focus: a
// burst of window activity gives one report, from the task holding the latest activity
// number, of whether the window is visible and whether it is minimised.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "connectors/runner/platform/clock.hpp"

namespace zelto::telemetry {

/// How long the window must stay quiet before its state is read.
inline constexpr std::chrono::milliseconds kWindowCheckDelay{1000};

/// The window's two answers; none is a query that failed (reported as unknown).
struct WindowState {
  std::optional<bool> visible;
  std::optional<bool> minimised;
};

/// The window event of a state read: 3 + 256 x visible + 65536 x minimised, each 0 no,
/// 1 yes, 2 unknown.
std::uint32_t window_state_event(const WindowState& state);

/// What a check needs of the program: the activity counter, the main window's state
/// (none: no main window), and the report of the window event.
struct WindowCheck {
  std::shared_ptr<std::atomic<std::uint64_t>> activity;
  std::function<std::optional<WindowState>()> read_main_window;
  std::function<void(std::uint32_t event)> report;
  std::shared_ptr<const runner::Clock> clock;
};

/// Sleeps `kWindowCheckDelay`; then, when the counter still holds `number` and the main
/// window exists, reports its state.
boost::asio::awaitable<void> window_check_task(WindowCheck check, std::uint64_t number);

/// Takes the next activity number and starts `window_check_task` with it on `executor`.
void schedule_window_check(const WindowCheck& check, const boost::asio::any_io_executor& executor);

}  // namespace zelto::telemetry
