#include "app/src/kl/command_answers.hpp"

#include "kl/d2/intake/header_addresses.hpp"
#include "kl/js/json.hpp"

namespace zelto::kl {

namespace d2 = ovik_kl::d2;
namespace engine = ovik_kl::engine;
namespace js = ovik_kl::js;

namespace {

std::vector<std::string> owned_answer_texts(std::span<const std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

json::array owned_text_array(const std::vector<std::string>& texts) { return js::text_array(texts); }

}  // namespace

Actions actions_from_catalogue(const std::vector<engine::ActInfo>& catalogue) {
  Actions actions;
  actions.capability = std::string(kActionsCapability);
  actions.operations.reserve(catalogue.size());
  for (const engine::ActInfo& info : catalogue) {
    actions.operations.push_back(Operation{std::string(info.act), std::string(info.intent_kind),
                                           owned_answer_texts(info.fields), owned_answer_texts(info.answer)});
  }
  return actions;
}

ArtifactReply artifact_reply(const d2::ArtifactSource& source) {
  ArtifactReply reply;
  reply.id = source.artifact.id;
  reply.prospect_ref = source.artifact.prospect_ref;
  reply.label = source.artifact.label;
  reply.raw_content = source.artifact.raw_content;
  if (source.envelope) {
    reply.sent_at = source.envelope->sent_at;
    reply.participants = source.envelope->participants;
  }
  return reply;
}

json::object actions_json(const Actions& actions) {
  json::array operations;
  operations.reserve(actions.operations.size());
  for (const Operation& operation : actions.operations) {
    json::object entry;
    entry.emplace("name", operation.name);
    entry.emplace("intent", operation.intent);
    entry.emplace("inputs", owned_text_array(operation.inputs));
    entry.emplace("outputs", owned_text_array(operation.outputs));
    operations.emplace_back(std::move(entry));
  }
  json::object out;
  out.emplace("capability", actions.capability);
  out.emplace("operations", std::move(operations));
  return out;
}

json::object stats_json(const d2::Stats& stats) {
  json::object by_type;
  by_type.reserve(stats.by_type.size());
  for (const auto& [type, count] : stats.by_type) by_type.emplace(type, count);
  json::object out;
  out.emplace("records", stats.records);
  out.emplace("byType", std::move(by_type));
  out.emplace("identities", stats.identities);
  out.emplace("forms", stats.forms);
  return out;
}

json::object health_page_json(const HealthAnswer& answer) {
  return health_answer_json(answer, MissingFollowUpParts::omitted);
}

json::object refine_report_json(const d2::RefineCycleReport& report) {
  json::object coverage;
  coverage.emplace("candidates", report.candidates);
  coverage.emplace("coupled", static_cast<std::uint64_t>(report.coupled.size()));
  coverage.emplace("reprojected", static_cast<std::uint64_t>(report.reprojected.size()));
  coverage.emplace("abstained", static_cast<std::uint64_t>(report.abstained.size()));
  coverage.emplace("conflicts", static_cast<std::uint64_t>(report.conflicts.size()));
  json::object out;
  out.emplace("coverage", std::move(coverage));
  out.emplace("conflicts", static_cast<std::uint64_t>(report.conflicts.size()));
  out.emplace("reprojected", js::text_array(report.reprojected));
  return out;
}

json::object agent_report_json(const ovik_kl::ai::AgentReport& report, std::string_view agent) {
  json::array errors;
  errors.reserve(report.errors.size());
  for (const auto& error : report.errors) {
    json::object entry;
    entry.emplace("conflict_ref", error.conflict_ref);
    entry.emplace("error", error.error);
    errors.emplace_back(std::move(entry));
  }
  json::object out;
  out.emplace("resolved", static_cast<std::uint64_t>(report.resolved.size()));
  out.emplace("abstained", static_cast<std::uint64_t>(report.abstained.size()));
  out.emplace("errors", std::move(errors));
  out.emplace("agent", agent);
  return out;
}

json::object act_reply_json(const engine::ActResult& result) {
  json::object out;
  out.emplace("intent_id", result.intent_id);
  out.emplace("outputs", result.answer);
  return out;
}

json::object artifact_reply_json(const ArtifactReply& reply) {
  json::object out;
  out.emplace("id", reply.id);
  out.emplace("prospect_ref", reply.prospect_ref);
  out.emplace("label", reply.label);
  out.emplace("raw_content", reply.raw_content);
  if (reply.sent_at) out.emplace("sent_at", *reply.sent_at);
  if (reply.participants) out.emplace("participants", participants_json(*reply.participants));
  return out;
}

json::array participants_json(const std::vector<d2::Participant>& participants) {
  json::array out;
  out.reserve(participants.size());
  for (const d2::Participant& participant : participants) out.emplace_back(d2::participant_json(participant));
  return out;
}

json::object search_hit_json(const d2::SearchHit& hit) {
  json::object out;
  out.emplace("kind", hit.kind);
  out.emplace("id", hit.id);
  out.emplace("field", hit.field);
  out.emplace("snippet", hit.snippet);
  return out;
}

}  // namespace zelto::kl
