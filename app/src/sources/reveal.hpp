#pragma once
// The onboarding reveal: once the first build of the workspace has finished, the build
// step is recorded as done and, while the main window is hidden, a reveal of the
// workspace is recorded as pending for the tray and the page.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/sources/sources_app.hpp"
#include "connectors/runner/construction_result.hpp"
#include "connectors/runner/run_fact.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::sources {

inline constexpr std::string_view kRevealLogTarget = "app_lib::sources::reveal";

/// The onboarding keys the reveal writes: "done" for the finished build step, true for
/// a reveal still waiting for the person.
inline const runner::StateKey kBuildDoneKey{"onboarding", "progress", "build"};
inline const runner::StateKey kPendingRevealKey{"onboarding", "pendingReveal"};

/// Outcome ok, head present and not 0, left 0, and the result's first "network" chip
/// holds a count other than 0.
bool has_network_capability(const runner::ConstructionResult& result, std::optional<std::uint64_t> head,
                            std::optional<runner::Outcome> outcome, std::uint64_t left);

/// The `last` run id of the first source in list order whose last run is a first build
/// or a retry with a result that `has_network_capability`, other than `recorded`.
std::optional<std::string> reveal_candidate(std::span<const runner::SourceState> sources,
                                            const std::optional<std::string>& recorded);

/// Writes "done" under ("onboarding","progress","build") and, when `hidden`, true under
/// ("onboarding","pendingReveal"), then logs "reveal: build <id> finished; the workspace
/// is ready (pendingReveal=<hidden>)". A failed write logs its warning and answers false;
/// so does a missing state database.
bool record_reveal(const SourcesApp& app, std::string_view run_id, bool hidden);

/// Its first pass at once, then one after every change: records the candidate's reveal
/// and remembers its id once recorded (a failed record is tried again at the next change).
boost::asio::awaitable<void> reveal_task(std::shared_ptr<SourcesApp> app, runner::SourcesReceiver receiver);

void start_reveal_task(const std::shared_ptr<SourcesApp>& app);

}  // namespace zelto::sources
