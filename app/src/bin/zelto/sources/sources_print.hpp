#pragma once
// What the `sources` commands show of the runner's stored records: the progress line of
// a run fact, the change lines a sync prints, the open-run message, the source checks
// of this build, and the three reading subcommands over the state database. Every run
// fact is shown with its `error` and `failure` texts redacted (`redact_run`).
//
// The state-database functions block on SQLite; the commands run them on the blocking
// pool. Each opens the database, reads and closes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/bin/zelto/output/output.hpp"
#include "connectors/runner/run_fact.hpp"

namespace zelto::cli {

/// The log target of the `sources` commands' warnings.
inline constexpr std::string_view kSourcesLogTarget = "zelto::sources";

/// The one source this build drives.
inline constexpr std::string_view kDrivenSource = "gmail";

/// The reason named by its wire text, or "unknown reason <text>".
std::expected<runner::Reason, std::string> parse_reason(std::string_view text);

/// The run with `error` and `failure` passed through `runner::redact_bearer`.
runner::RunFact redact_run(runner::RunFact run);

/// "<stage> <listed>/<read>/<accepted> left=<left>", then " skipped=<n>" when not 0,
/// " retries=<n>", " phase=<phase>" when there is one, " <outcome>" once ended and
/// ": <error>" (redacted) when there is one.
std::string format_run_progress(const runner::RunFact& run);

/// The line a sync prints for a change of `run`: the progress line, after the run's id
/// and a space when it is not `followed_run_id`; with `json`, the compact JSON of the
/// redacted run fact.
std::expected<std::string, std::string> render_run_change(bool json, const runner::RunFact& run,
                                                          std::string_view followed_run_id);

/// "<id>: run <runId> is open (<progress>)[ and it is still moving], and it belongs to
/// the process that started it — ..." with the closing sentence for a moving run (wait
/// or stop it there) or for one that may be stale (the next run picks the work up).
std::string describe_open_run(std::string_view source_id, const runner::RunFact& run, bool moving);

/// Refuses the development sources by name: "sim" (no simulated worlds) and
/// "zavedazu" (no bundled fixture). This build has no worlds, so a world refuses
/// everything.
std::expected<void, std::string> refuse_dev_sources(std::string_view source_id,
                                                    const std::optional<std::filesystem::path>& world);

/// The refusal of an id this build has no connector for.
std::string no_connector_text(std::string_view source_id);

/// `sources state`: every stored source, alpha order by id, as label blocks or as
/// {"sources":[...]}. An unreadable stored state is skipped, an unreadable run history
/// shown as none, each with a warning. The store's failure text fails it.
std::expected<void, std::string> print_source_states(Output& output, bool json, const std::filesystem::path& state_db);

/// `sources runs`: the stored runs of `source_id`, newest first, two lines each or one
/// JSON line each ("no runs for <id>" for none, nothing with `json`).
std::expected<void, std::string> print_source_runs(Output& output, bool json, const std::filesystem::path& state_db,
                                                   std::string_view source_id);

/// `sources cancel`: "<id>: no run is open", or the open-run message (not moving) as
/// the failure when the newest stored run is open, however old it is.
std::expected<void, std::string> describe_cancel(Output& output, const std::filesystem::path& state_db,
                                                 std::string_view source_id);

/// The sync's pre-check: the open-run message (moving) when the newest stored run is
/// open and its progressAt is later than `now_ms` less a minute (five minutes while it
/// is storing), compared as the runner's time texts.
std::expected<void, std::string> check_no_live_run(const std::filesystem::path& state_db, std::string_view source_id,
                                                   std::int64_t now_ms);

}  // namespace zelto::cli
