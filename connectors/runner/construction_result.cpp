/*
 * Turns project, identity and record counts into the summary of a build, and carries that summary
 * to JSON and back. Composing counts the projects first, then fills the rows and skipped labels,
 * and words the note from those labels. Writers and readers come in pairs: a key written by one
 * must appear in the rule table of the other, or a summary no longer survives the round trip. The
 * functions share no mutable state.
 */
#include "connectors/runner/construction_result.hpp"

#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "kl/js/text.hpp"

namespace zelto::runner {

namespace json = boost::json;

namespace {

// Starts with a space because the count is put directly in front: 3 gives "3 recognized →
// capability built".
constexpr std::string_view kCapabilityBuilt = " recognized \u2192 capability built";

json::object write_build_row(const BuildRow& row) {
  json::object object;
  object["entity"] = row.entity;
  object["label"] = row.label;
  object["count"] = row.count;
  object["detail"] = row.detail;
  return object;
}

json::object write_capability_chip(const CapabilityChip& chip) {
  json::object object;
  object["entity"] = chip.entity;
  object["label"] = chip.label;
  object["count"] = chip.count;
  return object;
}

json::object write_surfaced(const Surfaced& surfaced) {
  json::object by_type;
  by_type.reserve(surfaced.by_type.size());
  // Boost.JSON objects keep insertion order, so byType is written in the order the counts are
  // held.
  for (const auto& [type, count] : surfaced.by_type) by_type[type] = count;
  json::object object;
  object["records"] = surfaced.records;
  object["byType"] = std::move(by_type);
  return object;
}

json::object write_plan(const ConstructionPlan& plan) {
  json::array skipped;
  for (const std::string& label : plan.skipped) skipped.emplace_back(label);
  json::object object;
  object["rows"] = write_list<BuildRow>(plan.rows, write_build_row);
  object["skipped"] = std::move(skipped);
  object["note"] = plan.note;
  return object;
}

// Each rule ties a key to its presence and to a lambda that parses the value and stores it in the
// record. The lambdas capture nothing, which lets the table be a compile-time constant. The entity
// is read as plain text here and is not compared with the known names.
ReadResult<BuildRow> read_build_row(ValueView value) {
  static constexpr std::array<FieldRule<BuildRow>, 4> kRules = {{
      {"entity", FieldPresence::required, [](ValueView v, BuildRow& r) { return store_into(r.entity, read_text(v)); }},
      {"label", FieldPresence::required, [](ValueView v, BuildRow& r) { return store_into(r.label, read_text(v)); }},
      {"count", FieldPresence::required, [](ValueView v, BuildRow& r) { return store_into(r.count, read_count(v)); }},
      {"detail", FieldPresence::required, [](ValueView v, BuildRow& r) { return store_into(r.detail, read_text(v)); }},
  }};
  return read_record(value, "BuildRow", kRules);
}

ReadResult<CapabilityChip> read_capability_chip(ValueView value) {
  static constexpr std::array<FieldRule<CapabilityChip>, 3> kRules = {{
      {"entity", FieldPresence::required,
       [](ValueView v, CapabilityChip& r) { return store_into(r.entity, read_text(v)); }},
      {"label", FieldPresence::required,
       [](ValueView v, CapabilityChip& r) { return store_into(r.label, read_text(v)); }},
      {"count", FieldPresence::required,
       [](ValueView v, CapabilityChip& r) { return store_into(r.count, read_count(v)); }},
  }};
  return read_record(value, "CapabilityChip", kRules);
}

// The keys under byType are data, not fixed names, so they go through read_count_map and have no
// rules of their own.
ReadResult<Surfaced> read_surfaced(ValueView value) {
  static constexpr std::array<FieldRule<Surfaced>, 2> kRules = {{
      {"records", FieldPresence::required,
       [](ValueView v, Surfaced& r) { return store_into(r.records, read_count(v)); }},
      {"byType", FieldPresence::required,
       [](ValueView v, Surfaced& r) { return store_into(r.by_type, read_count_map(v)); }},
  }};
  return read_record(value, "Surfaced", kRules);
}

// Rows are read with the same rules as a single BuildRow. The note is taken as written: it is
// neither derived again from the skipped labels nor compared with them.
ReadResult<ConstructionPlan> read_plan(ValueView value) {
  static constexpr std::array<FieldRule<ConstructionPlan>, 3> kRules = {{
      {"rows", FieldPresence::required,
       [](ValueView v, ConstructionPlan& r) { return store_into(r.rows, read_list(v, read_build_row)); }},
      {"skipped", FieldPresence::required,
       [](ValueView v, ConstructionPlan& r) { return store_into(r.skipped, json_read_string_list(v)); }},
      {"note", FieldPresence::required,
       [](ValueView v, ConstructionPlan& r) { return store_into(r.note, read_text(v)); }},
  }};
  return read_record(value, "ConstructionPlan", kRules);
}

}  // namespace

// Takes two tracked programs, one with 2 claims and one with neither claim nor link, plus one of
// another status: tracked ends at 2 and awaiting at 1.
ConstructionResult compose_construction_result(std::span<const ProgramSummary> programs, std::uint64_t identities,
                                               std::string_view name, Surfaced surfaced) {
  std::uint64_t tracked = 0;
  std::uint64_t awaiting = 0;
  for (const ProgramSummary& program : programs) {
    // The match is exact and case-sensitive, so "Tracked" is passed over and counts in neither
    // total.
    if (program.status != "tracked") continue;
    ++tracked;
    // Both counts must be zero: a program with no claims but 1 link is not awaiting. Because this
    // runs after the status check, awaiting cannot exceed tracked.
    if (program.claim_count == 0 && program.linked_count == 0) ++awaiting;
  }

  ConstructionResult result;
  // A reference into result, so what is pushed below lands in the returned summary without a later
  // copy.
  ConstructionPlan& plan = result.plan;
  if (identities > 0) {
    plan.rows.push_back({"network", "Network", identities, std::to_string(identities) + std::string(kCapabilityBuilt)});
  } else {
    plan.skipped.emplace_back("Network");
  }
  if (tracked > 0) {
    plan.rows.push_back({"projects", "Projects", tracked, std::to_string(tracked) + std::string(kCapabilityBuilt)});
  } else {
    plan.skipped.emplace_back("Projects");
  }
  // Added without a condition, even for 0 records, so the plan has at least one row and the
  // briefing stays last, after any capability rows.
  plan.rows.push_back({"briefing", "Composing your briefing & team graph", surfaced.records,
                       "from " + std::to_string(surfaced.records) + " recognized facts \u2014 your real world"});

  // Depends on the skipped labels, so it has to come after both capability branches above.
  if (plan.skipped.empty()) {
    plan.note = "Your workspace is grounded in what was just recognized.";
  } else {
    // With both labels skipped the note reads "No Network, Projects recognized yet → those stay
    // dormant until they appear."; with one label the verb phrase becomes "that stays".
    plan.note = "No ";
    for (std::size_t i = 0; i < plan.skipped.size(); ++i) {
      if (i != 0) plan.note += ", ";
      plan.note += plan.skipped[i];
    }
    plan.note += " recognized yet \u2192 ";
    plan.note += plan.skipped.size() == 1 ? "that stays" : "those stay";
    plan.note += " dormant until they appear.";
  }

  // Unlike the rows, both chips are present even at zero: with 0 identities there is no network
  // row, but the network chip still shows 0.
  result.capabilities = {{"network", "Network", identities}, {"projects", "Projects", tracked}};
  const std::string_view trimmed = ovik_kl::js::js_trim(name);
  result.user_name = trimmed.empty() ? std::string("there") : std::string(trimmed);
  // Moved only now, since the briefing row above still reads surfaced.records. A composed summary
  // therefore has its surfaced part set; it can be absent only in one built or read elsewhere.
  result.surfaced = std::move(surfaced);
  result.projects_awaiting_facts = awaiting;
  return result;
}

json::object serialize_construction_result(const ConstructionResult& result) {
  json::object object;
  object["plan"] = write_plan(result.plan);
  object["userName"] = result.user_name;
  object["capabilities"] = write_list<CapabilityChip>(result.capabilities, write_capability_chip);
  if (result.surfaced) object["surfaced"] = write_surfaced(*result.surfaced);
  object["projectsAwaitingFacts"] = result.projects_awaiting_facts;
  return object;
}

// Presence follows the writer: surfaced is optional because serialize_construction_result can omit
// that key, while the other keys are written each time. A fresh ConstructionResult starts with
// projects_awaiting_facts at 0.
ReadResult<ConstructionResult> read_construction_result(ValueView value) {
  static constexpr std::array<FieldRule<ConstructionResult>, 5> kRules = {{
      {"plan", FieldPresence::required,
       [](ValueView v, ConstructionResult& r) { return store_into(r.plan, read_plan(v)); }},
      {"userName", FieldPresence::required,
       [](ValueView v, ConstructionResult& r) { return store_into(r.user_name, read_text(v)); }},
      {"capabilities", FieldPresence::required,
       [](ValueView v, ConstructionResult& r) {
         return store_into(r.capabilities, read_list(v, read_capability_chip));
       }},
      {"surfaced", FieldPresence::optional,
       [](ValueView v, ConstructionResult& r) { return store_into(r.surfaced, read_optional(v, read_surfaced)); }},
      {"projectsAwaitingFacts", FieldPresence::defaulted,
       [](ValueView v, ConstructionResult& r) { return store_into(r.projects_awaiting_facts, read_count(v)); }},
  }};
  return read_record(value, "ConstructionResult", kRules);
}

}  // namespace zelto::runner
