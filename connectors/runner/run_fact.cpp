/*
 * Turns a run's record into JSON and back, and its enumerations into their names and back. Writing
 * builds the object key by key, while reading hands a rule table to read_record, which takes
 * either an object or an array; nested records and enumerated values have readers of their own
 * that the table's entries call. The two directions share no table, so a field added to RunFact or
 * Counts needs a line in the writer and a rule in the reader with the same key.
 */
#include "connectors/runner/run_fact.hpp"

#include <array>
#include <utility>

#include <boost/json/value.hpp>

namespace zelto::runner {

namespace json = boost::json;

namespace {

// The position of a name is the number of its enumerator, in writing and in reading alike:
// Reason::retry is 3 and so is "retry". These arrays must keep the order of the enums in the
// header; a swap would still compile and give stored runs another meaning.
constexpr std::array<std::string_view, 5> kReasonNames = {"first-build", "push", "focus", "retry", "schedule"};
constexpr std::array<std::string_view, 6> kStageNames = {"credential", "listing",      "reading",
                                                         "storing",    "synthesizing", "done"};
// Same order as kStageNames, but for log lines only; no reader accepts the capitalised form.
constexpr std::array<std::string_view, 6> kStageDisplayNames = {"Credential", "Listing",      "Reading",
                                                                "Storing",    "Synthesizing", "Done"};
constexpr std::array<std::string_view, 3> kOutcomeNames = {"ok", "failed", "cancelled"};

// Turns the index of the matched name straight into the enumerator, which holds as long as `names`
// has one entry per enumerator in declared order. For example "listing" is index 1 and becomes
// Stage::listing.
template <class Enum, std::size_t N>
ReadResult<Enum> read_run_enum(ValueView value, const std::array<std::string_view, N>& names) {
  auto index = read_enum_index(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Enum>(*index);
}

// An absent text is written as null and its key stays in the object; read_optional turns that null
// back into absent.
json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::object write_counts(const Counts& counts) {
  json::object object;
  object.reserve(9);
  object["listed"] = counts.listed;
  object["read"] = counts.read;
  object["accepted"] = counts.accepted;
  object["duplicates"] = counts.duplicates;
  object["left"] = counts.left;
  object["skipped"] = counts.skipped;
  object["aiRead"] = counts.ai_read;
  object["aiToRead"] = counts.ai_to_read;
  object["retries"] = counts.retries;
  return object;
}

json::object write_retry(const Retry& retry) {
  json::object object;
  object["attempt"] = retry.attempt;
  object["nextAt"] = retry.next_at;
  return object;
}

json::object write_rate(const Rate& rate) {
  json::object object;
  object["readPerMin"] = rate.read_per_min;
  object["aiReadPerMin"] = rate.ai_read_per_min;
  return object;
}

// A count field of Counts, by its member.
template <std::uint64_t Counts::*Member>
std::optional<ReadError> read_counts_field(ValueView value, Counts& counts) {
  // The member pointer is a template argument, so each count gets a plain function of its own that
  // fits the `read` pointer of FieldRule without a lambda per field.
  return store_into(counts.*Member, read_count(value));
}

ReadResult<Counts> read_counts(ValueView value) {
  // The order is the array form's layout. The default of "skipped" helps mainly the object form:
  // an array that stops after five elements passes index 5 by its default and then fails at
  // "aiRead" with invalid length 6.
  static constexpr std::array<FieldRule<Counts>, 9> kRules = {{
      {"listed", FieldPresence::required, read_counts_field<&Counts::listed>},
      {"read", FieldPresence::required, read_counts_field<&Counts::read>},
      {"accepted", FieldPresence::required, read_counts_field<&Counts::accepted>},
      {"duplicates", FieldPresence::required, read_counts_field<&Counts::duplicates>},
      {"left", FieldPresence::required, read_counts_field<&Counts::left>},
      {"skipped", FieldPresence::defaulted, read_counts_field<&Counts::skipped>},
      {"aiRead", FieldPresence::required, read_counts_field<&Counts::ai_read>},
      {"aiToRead", FieldPresence::required, read_counts_field<&Counts::ai_to_read>},
      {"retries", FieldPresence::required, read_counts_field<&Counts::retries>},
  }};
  return read_record(value, "Counts", kRules);
}

ReadResult<Retry> read_retry(ValueView value) {
  // The lambdas capture nothing, so they convert to the function pointers a constexpr table can
  // hold.
  static constexpr std::array<FieldRule<Retry>, 2> kRules = {{
      {"attempt", FieldPresence::required, [](ValueView v, Retry& r) { return store_into(r.attempt, read_u32(v)); }},
      {"nextAt", FieldPresence::required, [](ValueView v, Retry& r) { return store_into(r.next_at, read_text(v)); }},
  }};
  return read_record(value, "Retry", kRules);
}

ReadResult<Rate> read_rate(ValueView value) {
  // Both rates go through read_f64, so a whole number such as 12 is accepted as well as 12.5.
  static constexpr std::array<FieldRule<Rate>, 2> kRules = {{
      {"readPerMin", FieldPresence::required,
       [](ValueView v, Rate& r) { return store_into(r.read_per_min, read_f64(v)); }},
      {"aiReadPerMin", FieldPresence::required,
       [](ValueView v, Rate& r) { return store_into(r.ai_read_per_min, read_f64(v)); }},
  }};
  return read_record(value, "Rate", kRules);
}

ReadResult<std::optional<std::string>> read_optional_text(ValueView value) { return read_optional(value, read_text); }

// One rule per field in array order, so a new field belongs at the end if stored arrays are to
// keep their meaning. An `optional` field may be missing from an object, but an array must still
// give it: 19 elements without "result" fail with invalid length 19, expected struct RunFact with
// 20 elements.
constexpr std::array<FieldRule<RunFact>, 20> kRunFactRules = {{
    {"runId", FieldPresence::required, [](ValueView v, RunFact& r) { return store_into(r.run_id, read_text(v)); }},
    {"reason", FieldPresence::required, [](ValueView v, RunFact& r) { return store_into(r.reason, read_reason(v)); }},
    {"startedAt", FieldPresence::required,
     [](ValueView v, RunFact& r) { return store_into(r.started_at, read_text(v)); }},
    {"endedAt", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.ended_at, read_optional_text(v)); }},
    {"stage", FieldPresence::required, [](ValueView v, RunFact& r) { return store_into(r.stage, read_stage(v)); }},
    {"stageSince", FieldPresence::required,
     [](ValueView v, RunFact& r) { return store_into(r.stage_since, read_text(v)); }},
    {"progressAt", FieldPresence::required,
     [](ValueView v, RunFact& r) { return store_into(r.progress_at, read_text(v)); }},
    {"outcome", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.outcome, read_optional(v, read_outcome)); }},
    {"error", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.error, read_optional_text(v)); }},
    {"counts", FieldPresence::required, [](ValueView v, RunFact& r) { return store_into(r.counts, read_counts(v)); }},
    {"head", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.head, read_optional(v, read_count)); }},
    {"phase", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.phase, read_optional_text(v)); }},
    {"failure", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.failure, read_optional_text(v)); }},
    {"failurePhase", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.failure_phase, read_optional_text(v)); }},
    {"queued", FieldPresence::required, [](ValueView v, RunFact& r) { return store_into(r.queued, read_count(v)); }},
    {"projectsRejected", FieldPresence::defaulted,
     [](ValueView v, RunFact& r) { return store_into(r.projects_rejected, read_count(v)); }},
    {"envelopeRejected", FieldPresence::defaulted,
     [](ValueView v, RunFact& r) { return store_into(r.envelope_rejected, read_count(v)); }},
    {"retry", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.retry, read_optional(v, read_retry)); }},
    {"rate", FieldPresence::required, [](ValueView v, RunFact& r) { return store_into(r.rate, read_rate(v)); }},
    {"result", FieldPresence::optional,
     [](ValueView v, RunFact& r) { return store_into(r.result, read_optional(v, read_construction_result)); }},
}};

}  // namespace

// These lookups do no range check; a value cast from a number outside the enum would read past the
// array.
std::string_view reason_name(Reason reason) { return kReasonNames[static_cast<std::size_t>(reason)]; }
std::string_view stage_name(Stage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }
std::string_view stage_display_name(Stage stage) { return kStageDisplayNames[static_cast<std::size_t>(stage)]; }
std::string_view outcome_name(Outcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

ReadResult<Reason> read_reason(ValueView value) { return read_run_enum<Reason>(value, kReasonNames); }
ReadResult<Stage> read_stage(ValueView value) { return read_run_enum<Stage>(value, kStageNames); }
ReadResult<Outcome> read_outcome(ValueView value) { return read_run_enum<Outcome>(value, kOutcomeNames); }

// The three times come from the one `now` text, so a new run shows equal start, stage and progress
// times.
RunFact RunFact::make(std::string run_id, Reason reason, const std::string& now) {
  RunFact run;
  run.run_id = std::move(run_id);
  run.reason = reason;
  run.started_at = now;
  run.stage = Stage::credential;
  run.stage_since = now;
  run.progress_at = now;
  return run;
}

// Any stage is taken, an earlier one included; the order is not checked here, and the batch loop
// does go from storing back to reading.
void RunFact::set_stage(Stage next, const std::string& now) {
  stage = next;
  stage_since = now;
  progress_at = now;
}

json::object serialize_run_fact(const RunFact& run) {
  json::object object;
  // Room for the 19 keys that are written each time and for "result".
  object.reserve(20);
  object["runId"] = run.run_id;
  object["reason"] = reason_name(run.reason);
  object["startedAt"] = run.started_at;
  object["endedAt"] = optional_text(run.ended_at);
  object["stage"] = stage_name(run.stage);
  object["stageSince"] = run.stage_since;
  object["progressAt"] = run.progress_at;
  // Both arms are spelled as json::value because the conditional needs one common type; the same
  // holds for "head" and "retry" below.
  object["outcome"] = run.outcome ? json::value(outcome_name(*run.outcome)) : json::value(nullptr);
  object["error"] = optional_text(run.error);
  object["counts"] = write_counts(run.counts);
  object["head"] = run.head ? json::value(*run.head) : json::value(nullptr);
  object["phase"] = optional_text(run.phase);
  object["failure"] = optional_text(run.failure);
  object["failurePhase"] = optional_text(run.failure_phase);
  object["queued"] = run.queued;
  object["projectsRejected"] = run.projects_rejected;
  object["envelopeRejected"] = run.envelope_rejected;
  object["retry"] = run.retry ? json::value(write_retry(*run.retry)) : json::value(nullptr);
  object["rate"] = write_rate(run.rate);
  // Unlike the other optional parts, an absent result leaves no key at all; the object reader
  // takes a missing "result" as absent, so the record comes back equal.
  if (run.result) object["result"] = serialize_construction_result(*run.result);
  return object;
}

json::array serialize_run_facts(std::span<const RunFact> runs) { return write_list<RunFact>(runs, serialize_run_fact); }

// ValueView wraps the object without a json::value being built around it; from there the path is
// that of read_run_fact.
ReadResult<RunFact> deserialize_run_fact_map(const json::object& object) {
  return read_record(ValueView(object), "RunFact", kRunFactRules);
}

ReadResult<RunFact> deserialize_run_fact_seq(const json::array& array) {
  return read_record(ValueView(array), "RunFact", kRunFactRules);
}

ReadResult<RunFact> read_run_fact(ValueView value) { return read_record(value, "RunFact", kRunFactRules); }

}  // namespace zelto::runner
