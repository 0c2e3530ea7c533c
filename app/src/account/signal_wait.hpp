#pragma once
// A wait that a wake-up signal cuts short: the stored-session task's back-off waits and
// the page's wait for the account both end at the signal or when their time has passed,
// whichever comes first.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "connectors/runner/platform/clock.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::account {

/// True when `signal` moved past `seen` before `duration` passed on `clock` (at once when
/// it already had), false when the time passed first. Both must outlive the wait.
boost::asio::awaitable<bool> signalled_within(const ovik_kl::engine::EventCount& signal, std::uint64_t seen,
                                              const runner::Clock& clock, std::chrono::milliseconds duration);

}  // namespace zelto::account
