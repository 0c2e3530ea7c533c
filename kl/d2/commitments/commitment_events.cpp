/*
 * Reads the standing commitment events from the index and builds the keys that the commitment
 * intents target. Each key joins the payload's group id to an event suffix, so repeated acts of
 * one kind on a group share a key while different kinds stay apart. A small result object names
 * the group an act was applied to.
 */
#include "kl/d2/commitments/commitment_events.hpp"

#include <fmt/format.h>

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

std::vector<fsl::SharedRow> current_event_maps(const fsl::FslIndex& index, std::string_view kind) {
  return fsl::current_rows_of_schema(index, kind);
}

std::string group_target(const json::object& payload, std::string_view suffix) {
  return fmt::format("{}:{}", fsl::row_field_text(payload, "group_id"), suffix);
}

}  // namespace

CommitmentEvents read_commitment_event_rows(const fsl::FslIndex& index) {
  CommitmentEvents events;
  events.due_dates = current_event_maps(index, "commitment-due-date");
  events.closures = current_event_maps(index, "commitment-closure");
  events.assignments = current_event_maps(index, "commitment-assignment");
  events.acceptances = current_event_maps(index, "commitment-acceptance");
  events.declines = current_event_maps(index, "commitment-decline");
  events.committer_assignments = current_event_maps(index, "commitment-committer-assignment");
  return events;
}

std::string commitment_due_date_target(const json::object& payload) { return group_target(payload, "due-date"); }

std::string commitment_closure_target(const json::object& payload) { return group_target(payload, "closure"); }

std::string commitment_assignment_target(const json::object& payload) {
  // An absent, null or other `side` falls to the plain assignment. The two sides have separate
  // keys, so reassigning one leaves the other's event standing.
  js::ValueView side = payload.if_contains("side");
  bool committer = side != nullptr && side->is_string() && side->get_string() == "committer";
  return group_target(payload, committer ? "committer-assignment" : "assignment");
}

std::string commitment_acceptance_target(const json::object& payload) { return group_target(payload, "acceptance"); }

std::string commitment_decline_target(const json::object& payload) { return group_target(payload, "decline"); }

json::object commitment_handler_result(std::string_view member, std::string_view group_id, bool idempotent) {
  json::object result;
  result[member] = group_id;
  // The member is left out rather than set to false: a first close gives {"closed":"g1"}, a
  // repeated one {"closed":"g1","idempotent":true}.
  if (idempotent) result["idempotent"] = true;
  return result;
}

}  // namespace ovik_kl::d2
