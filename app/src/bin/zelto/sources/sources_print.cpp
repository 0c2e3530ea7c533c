/*
 * Reads source states and run histories straight from the state database and turns run facts into
 * text or JSON, for the stored listings as well as for the live lines of a followed run. The
 * history functions share sources_stored_runs and rely on the newest run being first, since
 * front() decides whether a run is open. Error text passes through redact_bearer on both ways out:
 * format_run_progress does it for text, redact_run for JSON. The functions that take a database
 * path block on SQLite, and the commands call them inside state_db_job.
 */
#include "app/src/bin/zelto/sources/sources_print.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/src/bin/zelto/output/json_answers.hpp"
#include "connectors/runner/platform/redact_bearer.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/source_state.hpp"
#include "connectors/runner/source_storage.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::cli {

namespace json = boost::json;
using runner::RunFact;
using runner::SourceState;

namespace {

/// A run is live while it last moved within this much (five minutes while storing).
constexpr std::int64_t kLiveRunWindowMs = 60'000;
constexpr std::int64_t kLiveStoringWindowMs = 300'000;

// The reasons a user may name. One that is missing from this list is refused by parse_reason even
// if the runner knows it.
constexpr std::array kSourcesReasons{runner::Reason::first_build, runner::Reason::push, runner::Reason::focus,
                                     runner::Reason::retry, runner::Reason::schedule};

// The text is passed as an argument, not as the format, so braces in a stored key or error are
// logged as they are.
void sources_warn(const std::string& text) { ovik_kl::tracing_logger(kSourcesLogTarget)->warn("{}", text); }

std::expected<std::shared_ptr<store::StateDb>, std::string> sources_open_db(const std::filesystem::path& state_db) {
  auto opened = store::open_kv_store(state_db);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::shared_ptr<store::StateDb>(std::move(*opened));
}

// Opens the database for this one read and moves the handle into the local store. An unknown
// source and an unreadable history differ for callers: the first can be an empty list, the second
// is a failure text.
std::expected<std::vector<RunFact>, std::string> sources_stored_runs(const std::filesystem::path& state_db,
                                                                     std::string_view source_id) {
  auto db = sources_open_db(state_db);
  if (!db) return std::unexpected(std::move(db.error()));
  store::StateDbStateStore kv(std::move(*db));
  return runner::load_source_runs(kv, source_id);
}

// Joins the segments for log lines: {"sources", "work"} gives "sources/work".
std::string sources_key_path(const runner::StateKey& key) {
  std::string path;
  for (const std::string& part : key) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

std::string sources_progress_or_none(const std::optional<RunFact>& run) {
  return run ? format_run_progress(*run) : std::string("(none)");
}

// Absent values show as "(none)". The block needs no redact_run, because the runs are printed
// through format_run_progress, which redacts the error and leaves `failure` out.
void print_source_block(Output& output, const SourceState& state) {
  print_key_values(output, {{"id", state.id},
                            {"kind", state.kind},
                            {"account", state.account.value_or("(none)")},
                            {"cursor", state.cursor.value_or("(none)")},
                            {"credential", state.credential.state},
                            {"watch", state.watch ? state.watch->expires_at : std::string("(none)")},
                            {"current", sources_progress_or_none(state.current)},
                            {"last", sources_progress_or_none(state.last)}});
}

}  // namespace

// Matches the runner's own names exactly, so the spelling accepted on the command line is the one
// that `sources runs` prints.
std::expected<runner::Reason, std::string> parse_reason(std::string_view text) {
  for (const runner::Reason reason : kSourcesReasons) {
    if (runner::reason_name(reason) == text) return reason;
  }
  return std::unexpected(fmt::format("unknown reason {}", text));
}

// Works on its own copy, so the caller's fact keeps its full text unless it was moved in. Needed
// before each serialize call, which is handed the error fields as they stand.
RunFact redact_run(RunFact run) {
  if (run.error) run.error = runner::redact_bearer(*run.error);
  if (run.failure) run.failure = runner::redact_bearer(*run.failure);
  return run;
}

// With 40 listed, 30 read, 12 accepted, 10 left and no retries the line is the stage name, then
// "40/30/12 left=10 retries=0". `skipped` appears just when it is not 0, while `retries` is
// printed even at 0. Phase, outcome and error follow when present. The sync loop compares these
// lines to drop repeats, so a field added here also makes more changes print.
std::string format_run_progress(const RunFact& run) {
  const runner::Counts& counts = run.counts;
  std::string line = fmt::format("{} {}/{}/{} left={}", runner::stage_name(run.stage), counts.listed, counts.read,
                                 counts.accepted, counts.left);
  if (counts.skipped != 0) line += fmt::format(" skipped={}", counts.skipped);
  line += fmt::format(" retries={}", counts.retries);
  if (run.phase) line += " phase=" + *run.phase;
  if (run.outcome) {
    line += ' ';
    line += runner::outcome_name(*run.outcome);
  }
  if (run.error) line += ": " + runner::redact_bearer(*run.error);
  return line;
}

// In text, a run other than the followed one gets its id in front: with r2 followed, a fact of r1
// prints as "r1 " and its progress. The JSON form takes no notice of the followed id.
std::expected<std::string, std::string> render_run_change(bool json, const RunFact& run,
                                                          std::string_view followed_run_id) {
  if (json) return ovik_kl::js::compact_json_text(runner::serialize_run_fact(redact_run(run)));
  if (run.run_id == followed_run_id) return format_run_progress(run);
  return run.run_id + " " + format_run_progress(run);
}

// Expects a run without an outcome. `moving` picks both the extra clause and the closing advice:
// check_no_live_run passes true, describe_cancel false.
std::string describe_open_run(std::string_view source_id, const RunFact& run, bool moving) {
  return fmt::format(
      "{}: run {} is open ({}){}, and it belongs to the process that started it \u2014 press Ctrl-C in that `zelto "
      "sources sync`, or press Stop in the app. {}",
      source_id, run.run_id, format_run_progress(run), moving ? " and it is still moving" : "",
      moving ? "Wait for it to end, or stop it there, then sync again."
             : "If that process is already gone, the next run picks the work back up from the backlog.");
}

std::expected<void, std::string> refuse_dev_sources(std::string_view source_id,
                                                    const std::optional<std::filesystem::path>& world) {
  // `world` is tested first, so with it set even "zavedazu" gets the simulated-worlds text.
  if (world || source_id == "sim") return std::unexpected(std::string("this build has no simulated worlds"));
  if (source_id == "zavedazu") {
    return std::unexpected(
        std::string("this build has no bundled fixture: the source \"zavedazu\" is a development build's"));
  }
  return {};
}

std::string no_connector_text(std::string_view source_id) {
  return fmt::format("no connector for source {}: this build drives {}", source_id, kDrivenSource);
}

// Builds each state from its own row plus the separately stored history, sorts them by id and
// prints them in one of two forms. A database that cannot be opened or listed fails the call; a
// single bad row does not.
std::expected<void, std::string> print_source_states(Output& output, bool json, const std::filesystem::path& state_db) {
  auto db = sources_open_db(state_db);
  if (!db) return std::unexpected(std::move(db.error()));
  auto rows = store::kv_store_list(**db, {"sources"});
  if (!rows) return std::unexpected(std::move(rows.error()));
  store::StateDbStateStore kv(*db);

  std::vector<SourceState> states;
  for (const store::KvEntry& row : *rows) {
    // ["sources", id] only: the run lists and backlogs below a source are not sources.
    if (row.key.size() != 2) continue;
    // An unreadable state is logged and left out, so the other sources still show.
    auto state = runner::read_source_state(row.value);
    if (!state) {
      sources_warn(fmt::format("{}: the stored source state is unreadable: {}", sources_key_path(row.key), state.error()));
      continue;
    }
    auto runs = runner::load_source_runs(kv, row.key[1]);
    if (!runs) {
      sources_warn(fmt::format("{}: the stored run history is unreadable: {}", sources_key_path(row.key), runs.error()));
      // Puts an empty list where the error was, so the source is still shown and the move below
      // has a value to take.
      runs.emplace();
    }
    state->runs = std::move(*runs);
    // The stored `current` may be left over from a process that is gone: only an open
    // newest run is current.
    state->current.reset();
    // With an open r3 ahead of an ended r2, r3 becomes current; if r3 has ended, current stays
    // empty. `last` is kept as stored.
    if (!state->runs.empty() && !state->runs.front().outcome) state->current = state->runs.front();
    states.push_back(std::move(*state));
  }
  // The ids compared come from the stored values. Equal ids keep the order of their rows.
  std::stable_sort(states.begin(), states.end(),
                   [](const SourceState& a, const SourceState& b) { return a.id < b.id; });

  if (json) {
    json::array sources;
    // `current`, `last` and `runs` hold separate copies of the facts, so each has to be redacted
    // on its own, even where they describe the same run.
    for (SourceState& state : states) {
      if (state.current) state.current = redact_run(std::move(*state.current));
      if (state.last) state.last = redact_run(std::move(*state.last));
      for (RunFact& run : state.runs) run = redact_run(std::move(run));
      sources.push_back(runner::serialize_source_state(state));
    }
    json::object answer;
    answer["sources"] = std::move(sources);
    // With no readable source the array is empty; the "no sources are connected" line belongs to
    // the text form.
    print_json(output, answer);
    return {};
  }
  if (states.empty()) {
    output.out("no sources are connected\n");
    return {};
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) output.out("\n");
    print_source_block(output, states[i]);
  }
  return {};
}

std::expected<void, std::string> print_source_runs(Output& output, bool json, const std::filesystem::path& state_db,
                                                   std::string_view source_id) {
  auto runs = sources_stored_runs(state_db, source_id);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // Prints one JSON answer for each run, not an array, so an empty history prints nothing and
  // still succeeds.
  if (json) {
    for (const RunFact& run : *runs) print_json(output, runner::serialize_run_fact(redact_run(run)));
    return {};
  }
  if (runs->empty()) {
    output.out(fmt::format("no runs for {}\n", source_id));
    return {};
  }
  std::string text;
  for (const RunFact& run : *runs) {
    // Two lines for each run: id, reason, start and end, then the indented progress. A run without
    // an end time shows "(open)".
    text += fmt::format("{}  {}  {} \u2192 {}\n  {}\n", run.run_id, runner::reason_name(run.reason), run.started_at,
                        run.ended_at.value_or("(open)"), format_run_progress(run));
  }
  output.out(text);
  return {};
}

// Changes nothing in the database. An open newest run is returned as the failure text, which makes
// the command fail.
std::expected<void, std::string> describe_cancel(Output& output, const std::filesystem::path& state_db,
                                                 std::string_view source_id) {
  auto runs = sources_stored_runs(state_db, source_id);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // A run belongs to the process that started it: this only says who that is.
  if (!runs->empty() && !runs->front().outcome) {
    // `moving` is false because this path does not look at when the run last progressed.
    return std::unexpected(describe_open_run(source_id, runs->front(), false));
  }
  output.out(fmt::format("{}: no run is open\n", source_id));
  return {};
}

// Refuses a sync while the newest stored run still seems to be moving. An open run that has been
// silent for longer than its window does not block, so a process that is gone cannot hold up the
// source for good.
std::expected<void, std::string> check_no_live_run(const std::filesystem::path& state_db, std::string_view source_id,
                                                   std::int64_t now_ms) {
  auto runs = sources_stored_runs(state_db, source_id);
  if (!runs) return std::unexpected(std::move(runs.error()));
  // Passes with no history or with an ended newest run; older entries are not looked at.
  if (runs->empty() || runs->front().outcome) return {};
  const RunFact& newest = runs->front();
  // The window depends on the stage. With now_ms at 1,000,000 the cutoff is 940,000, or 700,000
  // while storing, so progress at 930,000 blocks a storing run and lets any other pass.
  const std::int64_t window = newest.stage == runner::Stage::storing ? kLiveStoringWindowMs : kLiveRunWindowMs;
  // The runner's time texts order as time does; progressAt is never parsed.
  const std::string cutoff = runner::iso_time_from_ms(now_ms - window);
  // The comparison is strict, so progress exactly at the cutoff counts as stopped. It compares
  // text and therefore needs progress_at in the same format as iso_time_from_ms gives.
  if (newest.progress_at > cutoff) return std::unexpected(describe_open_run(source_id, newest, true));
  return {};
}

}  // namespace zelto::cli
