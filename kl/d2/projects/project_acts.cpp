#include "kl/d2/projects/project_acts.hpp"

#include <utility>

#include <fmt/format.h>

#include <algorithm>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace {

bool names_project(const ProjectRecord& record, std::string_view key) {
  if (project_match_key(record.label) == key) return true;
  for (const ProjectAlias& alias : record.aliases) {
    if (project_match_key(alias.text) == key) return true;
  }
  return false;
}

}  // namespace

std::expected<TrackPlan, std::string> track_project_record(const ProjectRecords& records, std::string_view label,
                                                           std::string_view description) {
  const std::string key = project_match_key(label);
  for (const auto& [slug, record] : records.entries()) {
    if (!names_project(record, key)) continue;
    const ProjectRecord* survivor = records.find(resolve_project_merge(records, slug));
    if (survivor == nullptr) return std::unexpected(std::string(kMissingMergeTargetFault));
    TrackPlan plan;
    plan.record = *survivor;
    const bool was_tracked = survivor->status == ProjectStatus::tracked;
    plan.record.status = ProjectStatus::tracked;
    if (!description.empty()) plan.record.description = std::string(description);
    plan.write = !(was_tracked && plan.record.description == survivor->description);
    plan.is_new = !was_tracked;
    return plan;
  }
  TrackPlan plan;
  plan.record.slug = marker_slug(label);
  plan.record.label = std::string(label);
  plan.record.description = std::string(description);
  plan.record.source = ProjectSource::owner;
  plan.record.status = ProjectStatus::tracked;
  plan.write = true;
  plan.is_new = true;
  return plan;
}

std::string SeedFailure::display() const {
  if (kind == Kind::no_usable_name) {
    return fmt::format("trackProjectByLabel: '{}' has no usable name (blank or punctuation-only)", text);
  }
  return text;
}

std::string SeedFailure::door_text() const {
  if (kind == Kind::message) return text;
  return js::js_error_text(display());
}

std::optional<SeedFailure> unusable_project_name(std::string_view name) {
  if (!project_match_key(name).empty()) return std::nullopt;
  return SeedFailure{SeedFailure::Kind::no_usable_name, std::string(name)};
}

std::expected<std::string, SeedFailure> seed_project_from_name(core::KlRuntime& runtime, std::string_view intent_id,
                                                               std::string_view name,
                                                               std::optional<std::string_view> description) {
  if (auto refusal = unusable_project_name(name)) return std::unexpected(std::move(*refusal));
  ProjectRecords records = project_markers_by_slug(runtime.log->index());
  auto plan = track_project_record(records, js::js_trim(name), description.value_or(std::string_view()));
  if (!plan) return std::unexpected(SeedFailure{SeedFailure::Kind::message, std::move(plan.error())});
  if (plan->write) {
    // The door may run before anything registered the project records on this ledger.
    if (auto registered = register_project_schemas(runtime); !registered) {
      return std::unexpected(SeedFailure{SeedFailure::Kind::write, registered.error().display()});
    }
    auto written = project_marker_draft(runtime, intent_id, plan->record, core::fsl::Epistemic::observed);
    if (!written) return std::unexpected(SeedFailure{SeedFailure::Kind::write, written.error().display()});
  }
  return std::move(plan->record.slug);
}

}  // namespace ovik_kl::d2

namespace ovik_kl::d2 {

namespace {

constexpr std::string_view kTrackFields[] = {"label", "description?", "aliases?"};
constexpr std::string_view kUpdateFields[] = {"slug", "label?", "description?", "aliases?", "excluded_terms?"};
constexpr std::string_view kSlugFields[] = {"slug"};
constexpr std::string_view kLinkFields[] = {"claim", "project"};
constexpr std::string_view kMergeFields[] = {"keep", "fold"};
constexpr std::string_view kAcceptFields[] = {"key", "label?", "into?"};
constexpr std::string_view kKeyFields[] = {"key"};

constexpr ProjectActDescriptor kDescriptors[] = {
    {"track-project", "d2.project.track", kTrackFields, "slug"},
    {"update-project", "d2.project.update", kUpdateFields, "slug"},
    {"untrack-project", "d2.project.untrack", kSlugFields, "slug"},
    {"link-claim", "d2.project.link", kLinkFields, "link"},
    {"unlink-claim", "d2.project.unlink", kLinkFields, "link"},
    {"merge-project", "d2.project.merge", kMergeFields, "slug"},
    {"accept-project-suggestion", "d2.project.accept", kAcceptFields, "slug"},
    {"dismiss-project-suggestion", "d2.project.dismiss", kKeyFields, "key"},
};

std::string value_text(const json::value& value) {
  if (value.is_null()) return {};
  return std::string(js::js_trim(js::js_to_string(value)));
}

ProjectAlias owner_alias(std::string text) {
  return ProjectAlias{std::move(text), std::nullopt, std::nullopt, 1, AliasKind::name, AliasSource::owner};
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

/// Adds each alias of the payload's "aliases" and answers the texts that were added.
std::expected<std::vector<std::string>, std::string> add_payload_aliases(core::HandlerContext& context,
                                                                         const core::Intent& intent,
                                                                         std::string_view slug) {
  std::vector<std::string> added;
  for (std::string& text : act_text_list(intent.payload, "aliases")) {
    auto done = add_project_alias(context, intent, slug, owner_alias(text));
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) added.push_back(std::move(text));
  }
  return added;
}

core::HandlerOutcome track_project(FollowUpHook& hook, const core::Intent& intent, core::HandlerContext& context) {
  const std::string label = act_text_field(intent.payload, "label");
  if (label.empty()) return core::HandlerOutcome::refused("label is required");
  ProjectRecords records = project_markers_by_slug(context.ledger.index());
  auto plan = track_project_record(records, label, act_text_field(intent.payload, "description"));
  if (!plan) return core::HandlerOutcome::failed(std::move(plan.error()));
  if (plan->write) {
    if (auto written = write_project_marker(context, intent, plan->record); !written) {
      return core::HandlerOutcome::failed(std::move(written.error()));
    }
  }
  const std::string& slug = plan->record.slug;
  auto added = add_payload_aliases(context, intent, slug);
  if (!added) return core::HandlerOutcome::failed(std::move(added.error()));
  if (plan->is_new) {
    request_backfill(hook, slug, BackfillTrigger::TrackProject, std::nullopt);
  } else {
    for (const std::string& text : *added) request_backfill(hook, slug, BackfillTrigger::Alias, text);
  }
  return core::HandlerOutcome::answered(act_answer("slug", slug));
}

core::HandlerOutcome untrack_project(const core::Intent& intent, core::HandlerContext& context) {
  const std::string slug = act_text_field(intent.payload, "slug");
  ProjectRecords records = project_markers_by_slug(context.ledger.index());
  const ProjectRecord* found = records.find(slug);
  if (found == nullptr) return core::HandlerOutcome::refused("no project " + slug);
  if (found->status != ProjectStatus::untracked) {
    ProjectRecord record = *found;
    record.status = ProjectStatus::untracked;
    if (auto written = write_project_marker(context, intent, record); !written) {
      return core::HandlerOutcome::failed(std::move(written.error()));
    }
  }
  return core::HandlerOutcome::answered(act_answer("slug", slug));
}

/// Whether a link of the project is struck by one of the new terms.
bool struck_by(const ClaimProjectLink& link, const std::vector<std::string>& new_terms) {
  if (link.evidence_kind == "term") {
    const json::value* term = link.basis.if_contains("term");
    return contains(new_terms, term == nullptr ? std::string("undefined") : js::js_to_string(*term));
  }
  if (link.evidence_kind != "name-match") return false;
  const json::value* matched = link.basis.if_contains("matched");
  if (matched == nullptr || !matched->is_string() || matched->get_string().empty()) return false;
  const std::string_view text = matched->get_string();
  const std::string words = normalize_words(text);
  const std::string key = project_match_key(text);
  return std::any_of(new_terms.begin(), new_terms.end(),
                     [&](const std::string& term) { return term == words || project_match_key(term) == key; });
}

core::HandlerOutcome update_project(FollowUpHook& hook, const core::Intent& intent, core::HandlerContext& context) {
  const std::string slug = act_text_field(intent.payload, "slug");
  ProjectRecords records = project_markers_by_slug(context.ledger.index());
  const ProjectRecord* found = records.find(slug);
  if (found == nullptr) return core::HandlerOutcome::refused("no project " + slug);
  ProjectRecord record = *found;

  std::string label = act_text_field(intent.payload, "label");
  if (label.empty()) label = record.label;
  std::string description =
      intent.payload.contains("description") ? act_text_field(intent.payload, "description") : record.description;
  std::vector<std::string> new_terms;
  for (const std::string& text : act_text_list(intent.payload, "excluded_terms")) {
    std::string term = normalize_words(text);
    if (term.empty() || contains(record.excluded_terms, term)) continue;
    new_terms.push_back(std::move(term));
  }

  if (label != record.label || description != record.description || !new_terms.empty()) {
    if (!new_terms.empty()) {
      std::erase_if(record.aliases, [&](const ProjectAlias& alias) {
        return contains(new_terms, project_match_key(alias.text)) || contains(new_terms, normalize_words(alias.text));
      });
      record.excluded_terms.insert(record.excluded_terms.end(), new_terms.begin(), new_terms.end());
    }
    record.label = std::move(label);
    record.description = std::move(description);
    if (auto written = write_project_marker(context, intent, record); !written) {
      return core::HandlerOutcome::failed(std::move(written.error()));
    }
    if (!new_terms.empty()) {
      ProjectLinkIndex index = build_project_link_index(context.ledger.index());
      for (const auto& [claim, links] : index.links.entries()) {
        for (const ClaimProjectLink& link : links) {
          if (link.project_slug != slug || !struck_by(link, new_terms)) continue;
          if (auto retracted = retract_link(context, intent, link.key, "excluded-term", std::nullopt); !retracted) {
            return core::HandlerOutcome::failed(std::move(retracted.error()));
          }
          // The links drawn from the same thread evidence go with it, in their order.
          for (const ClaimProjectLink& derived : thread_sources(index, link.key)) {
            auto retracted = retract_link(context, intent, derived.key, "excluded-term", std::nullopt);
            if (!retracted) return core::HandlerOutcome::failed(std::move(retracted.error()));
          }
        }
      }
    }
  }

  auto added = add_payload_aliases(context, intent, slug);
  if (!added) return core::HandlerOutcome::failed(std::move(added.error()));
  for (const std::string& text : *added) request_backfill(hook, slug, BackfillTrigger::Alias, text);
  return core::HandlerOutcome::answered(act_answer("slug", slug));
}

class ProjectActHandler final : public core::IntentHandler {
 public:
  ProjectActHandler(ProjectActCode code, std::shared_ptr<FollowUpHook> hook) : code_(code), hook_(std::move(hook)) {}
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_project_act(code_, *hook_, intent, context);
  }

 private:
  ProjectActCode code_;
  std::shared_ptr<FollowUpHook> hook_;
};

}  // namespace

std::span<const ProjectActDescriptor> project_act_descriptors() { return kDescriptors; }

std::optional<ProjectActCode> project_act_code(std::string_view act) {
  for (std::size_t code = 0; code < std::size(kDescriptors); ++code) {
    if (kDescriptors[code].act == act) return static_cast<ProjectActCode>(code);
  }
  return std::nullopt;
}

std::string act_text_field(const json::object& payload, std::string_view field) {
  const json::value* value = payload.if_contains(field);
  return value == nullptr ? std::string() : value_text(*value);
}

std::vector<std::string> act_text_list(const json::object& payload, std::string_view field) {
  std::vector<std::string> texts;
  const json::value* value = payload.if_contains(field);
  if (value == nullptr || !value->is_array()) return texts;
  for (const json::value& element : value->get_array()) {
    std::string text = value_text(element);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

json::object act_answer(std::string_view field, std::string_view text) {
  json::object answer;
  answer.emplace(field, text);
  return answer;
}

std::expected<void, std::string> write_act_row(core::HandlerContext& context, const core::Intent& intent,
                                               std::string_view key, std::string_view kind, json::object payload) {
  auto row = build_observed_row(context, intent.intent_id, key, kind, std::move(payload));
  if (!row) return std::unexpected(std::move(row.error()));
  if (kind == kProjectMarkerKind) {
    (*row)["_version"] = kProjectMarkerVersion;
  } else if (kind == "project-suggestion") {
    (*row)["_version"] = 4;
  }
  auto written = core::gate_write(context.ledger, std::move(*row));
  if (!written) return std::unexpected(js::js_error_text(written.error().display()));
  return {};
}

std::expected<void, std::string> write_project_marker(core::HandlerContext& context, const core::Intent& intent,
                                                      const ProjectRecord& record) {
  return write_act_row(context, intent, project_key(record.slug), kProjectMarkerKind, project_marker_payload(record));
}

std::expected<bool, std::string> add_project_alias(core::HandlerContext& context, const core::Intent& intent,
                                                   std::string_view slug, ProjectAlias alias) {
  ProjectRecords records = project_markers_by_slug(context.ledger.index());
  const ProjectRecord* found = records.find(slug);
  if (found == nullptr) return false;
  std::optional<std::vector<ProjectAlias>> aliases = project_add_alias(*found, alias);
  if (!aliases) return false;
  ProjectRecord record = *found;
  record.aliases = std::move(*aliases);
  if (auto written = write_project_marker(context, intent, record); !written) return std::unexpected(written.error());
  return true;
}

std::expected<bool, std::string> retract_link(core::HandlerContext& context, const core::Intent& intent,
                                              std::string_view link_key, std::string_view reason,
                                              std::optional<std::string_view> retracted_by) {
  auto history = context.ledger.index().rows_for_key(link_key);
  if (history.empty()) return false;
  const json::value* retracted = history.back()->if_contains("retracted");
  if (retracted != nullptr && retracted->is_bool() && retracted->get_bool()) return false;
  ClaimProjectLink link = parse_claim_project_link(*history.back());
  if (auto written = write_act_row(context, intent, link_key, kClaimProjectLinkKind,
                                   link_retraction_payload(link, reason, retracted_by));
      !written) {
    return std::unexpected(written.error());
  }
  return true;
}

void request_backfill(FollowUpHook& hook, std::string_view slug, BackfillTrigger trigger,
                      std::optional<std::string_view> alias) {
  hook.request_backfill(slug, trigger, alias);
}

core::HandlerOutcome handle_project_act(ProjectActCode code, FollowUpHook& hook, const core::Intent& intent,
                                        core::HandlerContext& context) {
  switch (code) {
    case ProjectActCode::track: return track_project(hook, intent, context);
    case ProjectActCode::update: return update_project(hook, intent, context);
    case ProjectActCode::untrack: return untrack_project(intent, context);
    default: break;
  }
  return core::HandlerOutcome::refused(intent.intent_kind + ": this act is not available");
}

void register_project_handlers(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook) {
  if (!hook) hook = no_follow_up();
  for (const ProjectActDescriptor& descriptor : kDescriptors) {
    std::optional<ProjectActCode> code = project_act_code(descriptor.act);
    if (!code) throw InternalFault("every descriptor names an act");
    if (*code > ProjectActCode::untrack) continue;
    dispatcher.register_intent_handler(
        std::string(descriptor.intent_kind),
        std::make_shared<GuardedHandler>(empty_target_resolver(), std::make_shared<ProjectActHandler>(*code, hook),
                                         core::AuthoringOperation::author_override));
  }
}

}  // namespace ovik_kl::d2
