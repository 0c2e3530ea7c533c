#pragma once
// What `track` answers after its act, and the line `merge` ends with. Tracking a new
// program makes the knowledge layer search the mail already on the ledger for its first
// facts (a backfill run, a follow-up of the act); `track` waits a short while for that
// search, finds the run the act started and reports it. `merge` reports the program it
// kept: its fact count, compared with the count before the merge.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/engine/program_runs.hpp"

namespace zelto::runner {
class Clock;
}  // namespace zelto::runner

namespace zelto::cli {

/// What the engine served before the act: the id of every backfill run (of every
/// program) and the slug of every served program.
struct TrackSnapshot {
  std::set<std::string, std::less<>> known_runs;
  std::set<std::string, std::less<>> known_programs;
};

TrackSnapshot track_snapshot(const ovik_kl::engine::ProgramRuns& served);

/// Whether a program of the view is served: its status is "tracked".
bool is_served_program(const ovik_kl::d2::SurfaceProject& project);

/// The newest run for `slug` that the snapshot did not know: the runs walked from the
/// last to the first, the first whose `project_slug` is exactly `slug` and whose id is
/// not in `known_runs`. None when there is no such run.
const ovik_kl::d2::SurfaceProjectBackfillRun* find_track_run(
    std::span<const ovik_kl::d2::SurfaceProjectBackfillRun> runs, std::string_view slug,
    const std::set<std::string, std::less<>>& known_runs);

/// {"slug", "act", "backfillRun"}: the act's answer and the run's record, null without
/// one.
boost::json::object track_answer_json(std::string_view slug, const ActAnswer& act,
                                      const ovik_kl::d2::SurfaceProjectBackfillRun* run);

/// With `--json`: the track answer as one compact line.
void print_track_answer(Output& output, std::string_view slug, const ActAnswer& act,
                        const ovik_kl::d2::SurfaceProjectBackfillRun* run);

/// The headers of a run's tier table.
inline constexpr std::string_view kTierHeaders[] = {"rule",      "candidates", "linked",    "declined",
                                                    "outranked", "failed",     "truncated", "calls"};

/// One row of the tier table: the tier's "rule" as display text, then its counts in base
/// 10 ("calls" shows "model_calls"); a missing count, or one that is not an unsigned
/// integer, shows 0.
TableRow tier_row(const boost::json::value& tier);

/// Without `--json`: the search that followed the act. With a run: an empty line,
/// "<id> (<trigger>)", the tier table or "no tier ran", and "the search stopped: <error>"
/// when the run carries a non-empty error. Without one: the sentence that no search has
/// landed for `slug`.
void print_track_search(Output& output, std::string_view slug, const ovik_kl::d2::SurfaceProjectBackfillRun* run,
                        std::size_t width = terminal_width());

/// How long the attempts of `track` wait for the search at most, and the pause between
/// two of them.
inline constexpr std::chrono::seconds kTrackSearchWait{10};
inline constexpr std::chrono::milliseconds kTrackSearchPause{500};

/// What one attempt of `track` reads. Each failure text ends the command as it is.
struct TrackSearchProbe {
  /// Whether the follow-up phase that the engine's health carries is idle.
  std::function<boost::asio::awaitable<std::expected<bool, std::string>>()> follow_up_idle;
  /// The backfill runs of a fresh served view.
  using Runs = std::vector<ovik_kl::d2::SurfaceProjectBackfillRun>;
  std::function<boost::asio::awaitable<std::expected<Runs, std::string>>()> backfill_runs;
};

/// Waits for the search of a newly tracked `slug` to start or land, in attempts. The
/// deadline is set once, `kTrackSearchWait` after the first attempt begins. Each attempt
/// ends the wait when the follow-up phase is not idle, else when the view holds a run
/// `find_track_run` finds, else when the deadline has been reached; otherwise it sleeps
/// `kTrackSearchPause` on `clock` and tries again. A probe's failure is the answer.
boost::asio::awaitable<std::expected<void, std::string>> await_track_search(
    const TrackSearchProbe& probe, std::string slug, const std::set<std::string, std::less<>>& known_runs,
    const runner::Clock& clock);

/// The first served program whose slug is exactly `slug`, in the view's order, or none.
const ovik_kl::d2::SurfaceProject* find_served_program(std::span<const ovik_kl::d2::SurfaceProject> projects,
                                                       std::string_view slug);

/// The fact count (`claim_count` + `linked_count`) of that program, or none when no
/// served program has the slug.
std::optional<std::uint64_t> program_fact_count(std::span<const ovik_kl::d2::SurfaceProject> projects,
                                                std::string_view slug);

/// The line `merge` ends with: "<label>: N fact(s)", with " (was M)" when the count
/// before is known and differs; "<slug> is no longer served; `zelto projects` lists
/// what is" when no served program has the slug.
std::string merge_summary_text(std::span<const ovik_kl::d2::SurfaceProject> projects, std::string_view slug,
                               std::optional<std::uint64_t> before);

/// The folds of `merge` before any act: the first fold equal to `keep` fails with
/// "merge: <fold> is the program to keep", the first fold given a second time with
/// "merge: <fold> is listed twice". Texts are compared exactly.
std::expected<void, std::string> check_merge_folds(std::string_view keep, std::span<const std::string> folds);

}  // namespace zelto::cli
