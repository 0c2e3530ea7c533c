/*
 * Converts source states and mailbox counts to JSON objects and back. Writing has one shared
 * function behind two forms: the full one, and the stored one, which blanks the run in flight and
 * the run history. Reading goes through tables of rules, each tying a key to its presence and to a
 * lambda that reads the value into one field, with nested records read by their own functions. A
 * key is spelled once in the writer and once in a table, so a new or renamed field must be changed
 * in both.
 */
#include "connectors/runner/source_state.hpp"

#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace zelto::runner {

namespace json = boost::json;

namespace {

// An absent text becomes null while an empty one stays "", so the two remain distinct in the JSON.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::value run_or_null(const std::optional<RunFact>& run) {
  return run ? json::value(serialize_run_fact(*run)) : json::value(nullptr);
}

// Declared ahead because the two public serializers call it before its definition; both unnamed
// namespace blocks in this source are the same namespace.
json::object write_source_state(const SourceState& state, bool with_runs);

// Reading side of the texts that may be written as null: account, userName and cursor.
ReadResult<std::optional<std::string>> read_text_or_null(ValueView value) { return read_optional(value, read_text); }

// The lambdas capture nothing, which lets the table be a compile-time constant built once and
// shared by all calls.
ReadResult<CredentialState> read_credential_state(ValueView value) {
  static constexpr std::array<FieldRule<CredentialState>, 1> kRules = {{
      {"state", FieldPresence::required,
       [](ValueView v, CredentialState& r) { return store_into(r.state, read_text(v)); }},
  }};
  return read_record(value, "CredentialState", kRules);
}

ReadResult<Watch> read_watch(ValueView value) {
  static constexpr std::array<FieldRule<Watch>, 1> kRules = {{
      {"expiresAt", FieldPresence::required, [](ValueView v, Watch& r) { return store_into(r.expires_at, read_text(v)); }},
  }};
  return read_record(value, "Watch", kRules);
}

// The size must follow the number of rules: a thirteenth rule under size 12 does not compile.
// Required are id, kind, lookbackDays, credential and runs; the other seven are the fields that
// the writer may set to null.
constexpr std::array<FieldRule<SourceState>, 12> kSourceStateRules = {{
    {"id", FieldPresence::required, [](ValueView v, SourceState& r) { return store_into(r.id, read_text(v)); }},
    {"kind", FieldPresence::required, [](ValueView v, SourceState& r) { return store_into(r.kind, read_text(v)); }},
    {"account", FieldPresence::optional,
     [](ValueView v, SourceState& r) { return store_into(r.account, read_text_or_null(v)); }},
    {"userName", FieldPresence::optional,
     [](ValueView v, SourceState& r) { return store_into(r.user_name, read_text_or_null(v)); }},
    {"cursor", FieldPresence::optional,
     [](ValueView v, SourceState& r) { return store_into(r.cursor, read_text_or_null(v)); }},
    {"lookbackDays", FieldPresence::required,
     [](ValueView v, SourceState& r) { return store_into(r.lookback_days, read_u32(v)); }},
    {"credential", FieldPresence::required,
     [](ValueView v, SourceState& r) { return store_into(r.credential, read_credential_state(v)); }},
    {"watch", FieldPresence::optional,
     [](ValueView v, SourceState& r) { return store_into(r.watch, read_optional(v, read_watch)); }},
    {"mailbox", FieldPresence::optional,
     [](ValueView v, SourceState& r) { return store_into(r.mailbox, read_optional(v, read_mailbox_counts)); }},
    {"current", FieldPresence::optional,
     [](ValueView v, SourceState& r) { return store_into(r.current, read_optional(v, read_run_fact)); }},
    {"last", FieldPresence::optional,
     [](ValueView v, SourceState& r) { return store_into(r.last, read_optional(v, read_run_fact)); }},
    {"runs", FieldPresence::required,
     [](ValueView v, SourceState& r) { return store_into(r.runs, read_list(v, read_run_fact)); }},
}};

}  // namespace

// Sets the id alone; the remaining fields keep the defaults of the type until the caller fills
// them.
SourceState SourceState::make(std::string id) {
  SourceState state;
  state.id = std::move(id);
  return state;
}

json::object serialize_source_state(const SourceState& state) { return write_source_state(state, true); }

// A state read back from this form still has its last run, which the catch-up rule needs, but no
// current run and an empty history.
json::object serialize_stored_source_state(const SourceState& state) { return write_source_state(state, false); }

namespace {

// Writes the same twelve keys in both forms, so one rule table reads either. The flag changes the
// values of current and runs, never the set of keys.
json::object write_source_state(const SourceState& state, bool with_runs) {
  json::object object;
  // Room for the twelve keys below, so the object need not grow while it is filled.
  object.reserve(12);
  object["id"] = state.id;
  object["kind"] = state.kind;
  object["account"] = text_or_null(state.account);
  object["userName"] = text_or_null(state.user_name);
  object["cursor"] = text_or_null(state.cursor);
  object["lookbackDays"] = state.lookback_days;
  json::object credential;
  credential["state"] = state.credential.state;
  object["credential"] = std::move(credential);
  if (state.watch) {
    json::object watch;
    watch["expiresAt"] = state.watch->expires_at;
    object["watch"] = std::move(watch);
  } else {
    object["watch"] = nullptr;
  }
  // Both branches are wrapped as a JSON value because an object and a null pointer have no common
  // type for the conditional.
  object["mailbox"] = state.mailbox ? json::value(serialize_mailbox_counts(*state.mailbox)) : json::value(nullptr);
  object["current"] = with_runs ? run_or_null(state.current) : json::value(nullptr);
  object["last"] = run_or_null(state.last);
  // The stored form writes an empty array rather than null or no key, since runs is marked
  // required and read as a list.
  object["runs"] = with_runs ? serialize_run_facts(state.runs) : json::array{};
  return object;
}

}  // namespace

ReadResult<SourceState> read_source_state(ValueView value) {
  return read_record(value, "SourceState", kSourceStateRules);
}

json::object serialize_mailbox_counts(const MailboxCounts& counts) {
  json::object object;
  object["account"] = counts.account;
  object["messagesTotal"] = counts.messages_total;
  object["threadsTotal"] = counts.threads_total;
  return object;
}

// All three keys are required, matching the writer above, which sets them unconditionally. A
// mailbox that is not known is expressed one level up, as a null mailbox in the source state, and
// not by leaving out a count here.
ReadResult<MailboxCounts> read_mailbox_counts(ValueView value) {
  static constexpr std::array<FieldRule<MailboxCounts>, 3> kRules = {{
      {"account", FieldPresence::required,
       [](ValueView v, MailboxCounts& r) { return store_into(r.account, read_text(v)); }},
      {"messagesTotal", FieldPresence::required,
       [](ValueView v, MailboxCounts& r) { return store_into(r.messages_total, read_count(v)); }},
      {"threadsTotal", FieldPresence::required,
       [](ValueView v, MailboxCounts& r) { return store_into(r.threads_total, read_count(v)); }},
  }};
  return read_record(value, "MailboxCounts", kRules);
}

}  // namespace zelto::runner
