#pragma once
// What a run built: the summary a first build carries as its run's result, with its
// written form, its reader, and the one function that composes it from what the
// knowledge layer reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "connectors/runner/record_reading.hpp"

namespace zelto::runner {

struct BuildRow {
  std::string entity;  // "network", "projects", "briefing"
  std::string label;
  std::uint64_t count = 0;
  std::string detail;
  bool operator==(const BuildRow&) const = default;
};

struct CapabilityChip {
  std::string entity;  // "network" or "projects"
  std::string label;
  std::uint64_t count = 0;
  bool operator==(const CapabilityChip&) const = default;
};

struct ConstructionPlan {
  std::vector<BuildRow> rows;        // in display order
  std::vector<std::string> skipped;  // labels of the parts not built
  std::string note;
  bool operator==(const ConstructionPlan&) const = default;
};

struct Surfaced {
  std::uint64_t records = 0;
  CountMap by_type;  // per record type, in insertion order
  bool operator==(const Surfaced&) const = default;
};

struct ConstructionResult {
  ConstructionPlan plan;
  std::string user_name;
  std::vector<CapabilityChip> capabilities;
  std::optional<Surfaced> surfaced;  // left out of the written form when absent
  std::uint64_t projects_awaiting_facts = 0;
  bool operator==(const ConstructionResult&) const = default;
};

/// One project of the served view as the summary counts it.
struct ProgramSummary {
  std::string slug;
  std::string label;
  std::string status;
  std::uint64_t claim_count = 0;
  std::uint64_t linked_count = 0;
};

/// The summary of a build: a row per capability that stands (network for identities,
/// projects for programs whose status is exactly "tracked"), the briefing row, the
/// labels left dormant with the closing note, both capability chips, the name trimmed
/// ("there" when blank), the surfaced counts and the tracked programs with neither claim
/// nor link. Cannot fail.
ConstructionResult compose_construction_result(std::span<const ProgramSummary> programs, std::uint64_t identities,
                                               std::string_view name, Surfaced surfaced);

boost::json::object serialize_construction_result(const ConstructionResult& result);
ReadResult<ConstructionResult> read_construction_result(ValueView value);

}  // namespace zelto::runner
