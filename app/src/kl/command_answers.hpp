#pragma once
// The answers of the web page's knowledge-layer commands other than the view:
// the act catalogue, statistics, health, refine and agent reports, an act's
// reply and one stored mail, plus the search hit and participant values the
// agent tools put in their results. Each is one JSON object, keys in the
// record's order, written as page text by `page_json_text`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/kl/kl_health.hpp"
#include "kl/d2/conflicts/refine_cycle.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/served/ledger_stats.hpp"
#include "kl/d2/served/served_search.hpp"
#include "kl/d2/served/served_source.hpp"
#include "kl/engine/acts.hpp"
#include "kl/engine/acts_catalogue.hpp"
#include "kl/engine/conflict_agent_loop.hpp"

namespace zelto::kl {

namespace json = boost::json;

/// The capability under which the program offers the act catalogue; the engine
/// names none.
inline constexpr std::string_view kActionsCapability = "d2-workbench";
/// The id the in-program conflict agent acts under.
inline constexpr std::string_view kConflictAgentName = "llm-agent-1";

struct Operation {
  std::string name;
  std::string intent;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  bool operator==(const Operation&) const = default;
};

struct Actions {
  std::string capability;
  std::vector<Operation> operations;
  bool operator==(const Actions&) const = default;
};

/// Every catalogue entry copied, in catalogue order, under
/// `kActionsCapability`.
Actions actions_from_catalogue(const std::vector<ovik_kl::engine::ActInfo>& catalogue);

struct ArtifactReply {
  std::string id;
  std::string prospect_ref;
  std::string label;
  std::string raw_content;
  std::optional<std::string> sent_at;
  /// Absent when the envelope holds no participant data; an empty list is
  /// written [].
  std::optional<std::vector<ovik_kl::d2::Participant>> participants;
  bool operator==(const ArtifactReply&) const = default;
};

/// The stored mail without its further arrivals.
ArtifactReply artifact_reply(const ovik_kl::d2::ArtifactSource& source);

/// {"capability", "operations": [{"name", "intent", "inputs", "outputs"}]}.
json::object actions_json(const Actions& actions);
/// {"records", "byType": {type: count, ...} in the engine's order,
/// "identities", "forms"}.
json::object stats_json(const ovik_kl::d2::Stats& stats);
/// The health answer with a missing failure or backfill left out.
json::object health_page_json(const HealthAnswer& answer);
/// {"coverage": {"candidates", "coupled", "reprojected", "abstained",
/// "conflicts"}, "conflicts", "reprojected": [...]}: counts in the coverage,
/// the re-projected slugs.
json::object refine_report_json(const ovik_kl::d2::RefineCycleReport& report);
/// {"resolved", "abstained", "errors": [{"conflict_ref", "error"}], "agent"},
/// the two first as counts; "agent" is the agent the pass ran as.
json::object agent_report_json(const ovik_kl::ai::AgentReport& report, std::string_view agent);
/// {"intent_id", "outputs"}.
json::object act_reply_json(const ovik_kl::engine::ActResult& result);
/// {"id", "prospect_ref", "label", "raw_content", "sent_at" (omitted),
/// "participants" (omitted)}.
json::object artifact_reply_json(const ArtifactReply& reply);
/// Each by the envelope's own `d2::participant_json`: {"handle", "role"}.
json::array participants_json(const std::vector<ovik_kl::d2::Participant>& participants);
/// {"kind", "id", "field", "snippet"}.
json::object search_hit_json(const ovik_kl::d2::SearchHit& hit);

}  // namespace zelto::kl
