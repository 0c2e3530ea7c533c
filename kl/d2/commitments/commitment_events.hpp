#pragma once
// The owner's acts on a commitment, as every commitment reader sees them. Each act is an
// observed event row keyed by the commitment's group id and the event name, so the
// newest row under a key is the standing event of that kind for that group. The
// target of each commitment intent is that key, which its guard names and its handler
// writes under.

#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// The current event rows of the six kinds, shared as stored (system fields included),
/// keys in the order they first appeared.
struct CommitmentEvents {
  std::vector<core::fsl::SharedRow> due_dates;              // commitment-due-date
  std::vector<core::fsl::SharedRow> closures;               // commitment-closure
  std::vector<core::fsl::SharedRow> assignments;            // commitment-assignment
  std::vector<core::fsl::SharedRow> acceptances;            // commitment-acceptance
  std::vector<core::fsl::SharedRow> declines;               // commitment-decline
  std::vector<core::fsl::SharedRow> committer_assignments;  // commitment-committer-assignment
};

CommitmentEvents read_commitment_event_rows(const core::fsl::FslIndex& index);

// Targets of the commitment intents: the payload's `group_id` text ("" when absent or
// null) followed by the event suffix, so a payload without a group id targets the bare
// suffix.

/// "<group>:due-date" (d2.set-commitment-due-date).
std::string commitment_due_date_target(const json::object& payload);
/// "<group>:closure" (d2.close-commitment).
std::string commitment_closure_target(const json::object& payload);
/// "<group>:committer-assignment" when `side` is the JSON string "committer", else
/// "<group>:assignment" (d2.reassign-commitment).
std::string commitment_assignment_target(const json::object& payload);
/// "<group>:acceptance" (d2.accept-commitment).
std::string commitment_acceptance_target(const json::object& payload);
/// "<group>:decline" (d2.decline-commitment).
std::string commitment_decline_target(const json::object& payload);

/// {<member>: group id} with "idempotent": true appended when the requested state was
/// already standing. Members: "dated", "closed", "assigned", "accepted", "declined".
json::object commitment_handler_result(std::string_view member, std::string_view group_id, bool idempotent);

}  // namespace ovik_kl::d2
