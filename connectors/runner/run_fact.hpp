#pragma once
// The record of one sync run of a mail source, its companion records and enumerations,
// and their one JSON form, in both directions. Every time field is a UTC time text
// (iso_time_from_ms), so two of them order in time when compared as bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "connectors/runner/construction_result.hpp"
#include "connectors/runner/record_reading.hpp"

namespace zelto::runner {

/// Why a run started; written as "first-build", "push", "focus", "retry", "schedule".
enum class Reason { first_build, push, focus, retry, schedule };

/// Where a run is; written in lower case, shown capitalised in log lines.
enum class Stage { credential, listing, reading, storing, synthesizing, done };

/// How a run ended; written as "ok", "failed", "cancelled".
enum class Outcome { ok, failed, cancelled };

std::string_view reason_name(Reason reason);
std::string_view stage_name(Stage stage);
/// "Credential", "Listing", ..., "Done".
std::string_view stage_display_name(Stage stage);
std::string_view outcome_name(Outcome outcome);

/// The reason from its string or its one-member object; the source sync command reads
/// its argument with it too.
ReadResult<Reason> read_reason(ValueView value);
ReadResult<Stage> read_stage(ValueView value);
ReadResult<Outcome> read_outcome(ValueView value);

struct Counts {
  std::uint64_t listed = 0;
  std::uint64_t read = 0;
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t left = 0;
  std::uint64_t skipped = 0;
  std::uint64_t ai_read = 0;
  std::uint64_t ai_to_read = 0;
  std::uint64_t retries = 0;
  bool operator==(const Counts&) const = default;
};

struct Retry {
  std::uint32_t attempt = 0;  // the coming attempt, counted from 1
  std::string next_at;
  bool operator==(const Retry&) const = default;
};

/// Reading rates over the last minute; only the copy a runner publishes fills them.
struct Rate {
  double read_per_min = 0;
  double ai_read_per_min = 0;
  bool operator==(const Rate&) const = default;
};

struct RunFact {
  std::string run_id;
  Reason reason = Reason::schedule;
  std::string started_at;
  std::optional<std::string> ended_at;
  Stage stage = Stage::credential;
  std::string stage_since;
  std::string progress_at;  // the latest sign of progress; stale runs are judged by it
  std::optional<Outcome> outcome;
  std::optional<std::string> error;
  Counts counts;
  std::optional<std::uint64_t> head;
  std::optional<std::string> phase;
  std::optional<std::string> failure;
  std::optional<std::string> failure_phase;
  std::uint64_t queued = 0;
  std::uint64_t projects_rejected = 0;
  std::uint64_t envelope_rejected = 0;
  std::optional<Retry> retry;
  Rate rate;
  std::optional<ConstructionResult> result;  // left out of the written form when absent

  /// A new run in stage credential: started, in its stage since and last moving at
  /// `now`; every count 0 and every optional part absent.
  static RunFact make(std::string run_id, Reason reason, const std::string& now);

  /// Moves the run to `stage` at `now`: stage, stageSince and progressAt, nothing else.
  void set_stage(Stage next, const std::string& now);

  bool operator==(const RunFact&) const = default;
};

/// The written form: runId to rate always (absent values as null), then result only
/// when present.
boost::json::object serialize_run_fact(const RunFact& run);
boost::json::array serialize_run_facts(std::span<const RunFact> runs);

ReadResult<RunFact> deserialize_run_fact_map(const boost::json::object& object);
ReadResult<RunFact> deserialize_run_fact_seq(const boost::json::array& array);
/// Either form; any other value fails with "invalid type: <what>, expected struct RunFact".
ReadResult<RunFact> read_run_fact(ValueView value);

}  // namespace zelto::runner
