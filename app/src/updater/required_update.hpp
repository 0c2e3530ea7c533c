#pragma once
// The forced update: when the manifest names a minimum above the running version, the
// engine hands over to this flow, which keeps trying until that version is installed and
// the program restarts into it, or until a later manifest no longer requires it. It keeps
// out of the way of mail syncs: each attempt, and the restart, waits until no sync run
// is in flight.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/src/updater/update_engine.hpp"
#include "app/src/updater/update_status.hpp"
#include "app/src/updater/update_version.hpp"

namespace zelto::updater {

enum class ForcedEnd {
  restarted,  // the host was asked to restart; the engine task ends
  released,   // the requirement is gone; the engine goes on with its schedule
};

/// required {min, step}.
UpdateStatus required_state(const std::string& min_text, UpdateStep step);

/// Runs the flow for the required minimum `min`; `asked` tells whether the wait that led
/// here was ended by the person. Every failure becomes a step and a log line; retries
/// come every schedule minute without limit.
boost::asio::awaitable<ForcedEnd> forced_update(UpdaterContext& context, Version min, bool asked);

/// Returns once no source has a run in flight (or the list is empty), showing
/// required {min, waiting-for-run} while it waits.
boost::asio::awaitable<void> wait_for_no_run(UpdaterContext& context, std::string min_text);

/// Logs the retry, shows required {min, step}, waits one schedule minute (the person's
/// request does not shorten it).
boost::asio::awaitable<void> forced_retry(UpdaterContext& context, std::string min_text, UpdateStep step,
                                          std::string reason);

/// Shows required {min, install-failed {reason}}, clears the install-asked flag, waits
/// one check interval or for the person; answers whether the person ended the wait.
boost::asio::awaitable<bool> forced_wait_for_person(UpdaterContext& context, std::string min_text,
                                                    std::string reason);

}  // namespace zelto::updater
