#pragma once
// The record of one connected mail source, as the runner holds it, stores it and sends
// it to the web page, with its credential state, push watch and mailbox totals.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "connectors/email/mailbox.hpp"
#include "connectors/runner/record_reading.hpp"
#include "connectors/runner/run_fact.hpp"

namespace zelto::runner {

using email::MailboxCounts;

struct CredentialState {
  /// "missing" (new, or signed out), "ok", "expired" or "permission-missing".
  std::string state = "missing";
  bool operator==(const CredentialState&) const = default;
};

struct Watch {
  std::string expires_at;  // a UTC time text
  bool operator==(const Watch&) const = default;
};

struct SourceState {
  std::string id;    // also the middle segment of the source's state keys
  std::string kind;  // what the mailbox calls itself; empty in a new state
  std::optional<std::string> account;
  std::optional<std::string> user_name;
  std::optional<std::string> cursor;
  std::uint32_t lookback_days = 0;
  CredentialState credential;
  std::optional<Watch> watch;
  std::optional<MailboxCounts> mailbox;
  std::optional<RunFact> current;  // the run in flight
  std::optional<RunFact> last;     // the last finished run
  std::vector<RunFact> runs;       // newest first, at most ten

  /// A new state: the id, credential "missing", everything else empty or absent.
  static SourceState make(std::string id);

  bool operator==(const SourceState&) const = default;
};

/// The written form, every member present, absent values as null.
boost::json::object serialize_source_state(const SourceState& state);
/// The stored form: the same with `current` null and `runs` empty, since the run in
/// flight and the recent runs are stored under the runs key alone.
boost::json::object serialize_stored_source_state(const SourceState& state);
/// Either form; any other value fails with "invalid type: <what>, expected struct SourceState".
ReadResult<SourceState> read_source_state(ValueView value);

boost::json::object serialize_mailbox_counts(const MailboxCounts& counts);
ReadResult<MailboxCounts> read_mailbox_counts(ValueView value);

}  // namespace zelto::runner
