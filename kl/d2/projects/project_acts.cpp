/*
 * Carries out project acts by turning an intent into marker, link, verdict and suggestion rows.
 * handle_project_act picks the body for an act code; the body reads its fields from the payload,
 * rebuilds records and links from the ledger, and writes through write_act_row. Refusals are
 * decided before an act's first write, while a write that fails ends the act at once as failed.
 * Follow-up work is requested from the hook after the rows it concerns are written.
 * seed_project_from_name is a separate way in that plans with the same track_project_record but
 * writes through the runtime.
 */
#include "kl/d2/projects/project_acts.hpp"

#include <utility>

#include <fmt/format.h>

#include <algorithm>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/key_builders.hpp"
#include "kl/d2/projects/project_merge.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/projects/term_verdicts.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_filters.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace {

// The key must be a non-empty project_match_key, since labels without a letter or digit would all
// match an empty one.
bool names_project(const ProjectRecord& record, std::string_view key) {
  if (project_match_key(record.label) == key) return true;
  for (const ProjectAlias& alias : record.aliases) {
    if (project_match_key(alias.text) == key) return true;
  }
  return false;
}

}  // namespace

// Only plans and writes nothing. A label that names a known project, by its label or an alias and
// whatever its status, reuses that project; otherwise the plan holds a new tracked record owned by
// the owner. The label is stored as given, so callers trim it first.
std::expected<TrackPlan, std::string> track_project_record(const ProjectRecords& records, std::string_view label,
                                                           std::string_view description) {
  const std::string key = project_match_key(label);
  // An empty key names nothing: every label without a letter or digit shares it.
  for (const auto& [slug, record] : records.entries()) {
    if (key.empty()) break;
    if (!names_project(record, key)) continue;
    // The first matching record in map order decides, and a merged one leads to its survivor: if
    // "a" was merged into "b", tracking the label of "a" plans a change to "b".
    const ProjectRecord* survivor = records.find(resolve_project_merge(records, slug));
    if (survivor == nullptr) return std::unexpected(std::string(kMissingMergeTargetFault));
    TrackPlan plan;
    plan.record = *survivor;
    const bool was_tracked = survivor->status == ProjectStatus::tracked;
    plan.record.status = ProjectStatus::tracked;
    if (!description.empty()) plan.record.description = std::string(description);
    // An empty description keeps the stored one, so tracking an already tracked project by label
    // alone needs no write.
    plan.write = !(was_tracked && plan.record.description == survivor->description);
    // New means newly tracked, not newly created: a proposed, dismissed or untracked project that
    // becomes tracked counts too. track_project picks its backfill by this flag.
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

// For the other kinds the text is already the whole message; for an unusable name it holds just
// the name, which is placed into the sentence here.
std::string SeedFailure::display() const {
  if (kind == Kind::no_usable_name) {
    return fmt::format("trackProjectByLabel: '{}' has no usable name (blank or punctuation-only)", text);
  }
  return text;
}

// A plain message passes through unchanged, while the other kinds go through js_error_text first.
std::string SeedFailure::door_text() const {
  if (kind == Kind::message) return text;
  return js::js_error_text(display());
}

// A name is usable when its match key has something left in it; "!!!" leaves nothing. The returned
// failure keeps the name as it was given, for the message.
std::optional<SeedFailure> unusable_project_name(std::string_view name) {
  if (!project_match_key(name).empty()) return std::nullopt;
  return SeedFailure{SeedFailure::Kind::no_usable_name, std::string(name)};
}

// Answers the slug of the record the plan settled on, which may be an existing project's and so
// differ from what the name alone would give. When the plan needs no write, neither the schemas
// nor a row is touched.
std::expected<std::string, SeedFailure> seed_project_from_name(core::KlRuntime& runtime, std::string_view intent_id,
                                                               std::string_view name,
                                                               std::optional<std::string_view> description) {
  // Checked before planning, because track_project_record skips its search on an empty key and
  // would plan a new record.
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

// A trailing "?" marks a field the act can do without.
constexpr std::string_view kTrackFields[] = {"label", "description?", "aliases?"};
constexpr std::string_view kUpdateFields[] = {"slug", "label?", "description?", "aliases?", "excluded_terms?"};
constexpr std::string_view kSlugFields[] = {"slug"};
constexpr std::string_view kLinkFields[] = {"claim", "project"};
constexpr std::string_view kMergeFields[] = {"keep", "fold"};
constexpr std::string_view kAcceptFields[] = {"key", "label?", "into?"};
constexpr std::string_view kKeyFields[] = {"key"};

// The row order is part of the contract: project_act_code turns a row's position into a
// ProjectActCode, so the rows must stand in the order of that enum. A row put in the middle would
// shift the codes after it. The last text is the field name that the act's body gives to
// act_answer.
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

// Null reads as empty rather than as the text "null". Other values take their ECMAScript string
// form, so the number 5 reads as "5".
std::string trimmed_value_text(js::ValueView value) {
  if (value.is_null()) return {};
  return std::string(js::js_trim(js::js_to_string(value)));
}

// An alias from the owner has no cited reference or quote and carries full confidence, 1.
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
    // owner_alias takes a copy, so the text is still whole when it is moved into the answer below.
    // Each call reads the marker again, so a second alias builds on the row that holds the first.
    auto done = add_project_alias(context, intent, slug, owner_alias(text));
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) added.push_back(std::move(text));
  }
  return added;
}

core::HandlerOutcome track_project(FollowUpHook& hook, const core::Intent& intent, core::HandlerContext& context) {
  const std::string label = act_text_field(intent.payload, "label");
  if (label.empty()) return core::HandlerOutcome::refused("label is required");
  // Refused here because track_project_record would match nothing on an empty key and plan a new
  // project for each such label.
  if (project_match_key(label).empty()) return core::HandlerOutcome::refused("label needs a letter or digit (a-z, 0-9)");
  ProjectRecords records = project_markers_by_slug(context.ledger.index());
  auto plan = track_project_record(records, label, act_text_field(intent.payload, "description"));
  if (!plan) return core::HandlerOutcome::failed(std::move(plan.error()));
  if (plan->write) {
    if (auto written = write_project_marker(context, intent, plan->record); !written) {
      return core::HandlerOutcome::failed(std::move(written.error()));
    }
  }
  const std::string& slug = plan->record.slug;
  // Must follow the marker write: add_project_alias looks the slug up in the ledger and adds
  // nothing when the project has no record there.
  auto added = add_payload_aliases(context, intent, slug);
  if (!added) return core::HandlerOutcome::failed(std::move(added.error()));
  // A newly tracked project gets one request for the project as a whole, even if aliases came with
  // it. One that was tracked before gets a request for each alias actually added.
  if (plan->is_new) {
    request_backfill(hook, slug, BackfillTrigger::TrackProject, std::nullopt);
  } else {
    for (const std::string& text : *added) request_backfill(hook, slug, BackfillTrigger::Alias, text);
  }
  return core::HandlerOutcome::answered(act_answer("slug", slug));
}

// The slug is looked up as given and merges are not followed, so the record changed is the one
// named. Untracking an untracked project answers normally and writes nothing.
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
  // A term link is struck on the exact text of its basis "term". A missing term compares as the
  // text "undefined", the string form of a missing field.
  if (link.evidence_kind == "term") {
    js::ValueView term = link.basis.if_contains("term");
    return contains(new_terms, term == nullptr ? std::string("undefined") : js::js_to_string(*term));
  }
  // Links of the remaining kinds are not struck here. Thread and pair links go when update_project
  // follows thread_sources from a struck link.
  if (link.evidence_kind != "name-match") return false;
  js::ValueView matched = link.basis.if_contains("matched");
  if (matched == nullptr || !matched->is_string() || matched->get_string().empty()) return false;
  const std::string_view text = matched->get_string();
  const std::string words = normalize_words(text);
  const std::string key = project_match_key(text);
  // Either form is enough. For a matched text "Harbor-Group" the term "harbor group" strikes
  // through the key, since both reduce to "harborgroup".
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
  // An empty or absent label keeps the old one. The description differs: a field that is present
  // but empty or null clears it, so its presence is tested rather than its text.
  if (label.empty()) label = record.label;
  std::string description =
      intent.payload.contains("description") ? act_text_field(intent.payload, "description") : record.description;
  // The payload's terms are filtered against those the record already excludes; what is left alone
  // drives the alias removal and the retractions below.
  const std::vector<std::string> new_terms =
      terms_outside_stop_list(act_text_list(intent.payload, "excluded_terms"), record.excluded_terms);

  // When nothing differs, no marker is written. Aliases are handled separately further down, so a
  // payload with aliases alone skips this block.
  if (label != record.label || description != record.description || !new_terms.empty()) {
    if (!new_terms.empty()) {
      // Aliases that fall under a newly excluded term leave the record in the same write that adds
      // the term.
      std::erase_if(record.aliases,
                    [&](const ProjectAlias& alias) { return !text_keys_absent(new_terms, alias.text); });
      record.excluded_terms.insert(record.excluded_terms.end(), new_terms.begin(), new_terms.end());
    }
    record.label = std::move(label);
    record.description = std::move(description);
    if (auto written = write_project_marker(context, intent, record); !written) {
      return core::HandlerOutcome::failed(std::move(written.error()));
    }
    if (!new_terms.empty()) {
      // This is a snapshot: the retractions below go to the ledger and do not alter it.
      // thread_sources can therefore still find the links drawn from one that was just retracted.
      ProjectLinkIndex index = build_project_link_index(context.ledger.index());
      for (const auto& [claim, links] : index.links.entries()) {
        for (const ClaimProjectLink& link : links) {
          if (link.project_slug != slug || !struck_by(link, new_terms)) continue;
          if (auto retracted = retract_link(context, intent, link.key, "excluded-term", std::nullopt); !retracted) {
            return core::HandlerOutcome::failed(std::move(retracted.error()));
          }
          // The links drawn from the same thread evidence go with it, in their order.
          for (const ClaimProjectLink& derived : thread_sources(index, link.key)) {
            // The same link may be reached twice, by its own match and through another link.
            // retract_link then finds its newest row already retracted and writes nothing.
            auto retracted = retract_link(context, intent, derived.key, "excluded-term", std::nullopt);
            if (!retracted) return core::HandlerOutcome::failed(std::move(retracted.error()));
          }
        }
      }
    }
  }

  // Runs after the marker write so that the aliases are added to the record with its new label and
  // excluded terms. The local copy is out of date from here on and must not be written again.
  auto added = add_payload_aliases(context, intent, slug);
  if (!added) return core::HandlerOutcome::failed(std::move(added.error()));
  // Only added aliases ask for a backfill; a new label, description or excluded term does not.
  for (const std::string& text : *added) request_backfill(hook, slug, BackfillTrigger::Alias, text);
  return core::HandlerOutcome::answered(act_answer("slug", slug));
}


/// Whether the live-claim list holds the claim under exactly `key`: the key's newest
/// entity-claim row is not retracted. Read from the key's own rows, not the whole list.
bool is_live_entity_claim(const core::fsl::FslIndex& index, std::string_view key) {
  const std::span<const core::fsl::SharedRow> rows = index.rows_for_key(key);
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    // The newest entity-claim row settles it, so a claim that was retracted and then written again
    // is live. Rows of other schemas under the key are passed over, and a key without an
    // entity-claim row is not live.
    if (core::fsl::row_schema(**row) == "entity-claim") return !core::fsl::row_field_is_true(**row, "retracted");
  }
  return false;
}

// Untracked and dismissed projects are closed, and so is a merged one whatever its status.
bool is_open_project(const ProjectRecord& record) {
  return !record.merged_into && (record.status == ProjectStatus::tracked || record.status == ProjectStatus::proposed);
}

}  // namespace

// Shared by link-claim and unlink-claim. Both need a known project and a live claim; only linking
// also needs the project to be open. Both answer with the claim key in "link".
core::HandlerOutcome link_claim_act(core::HandlerContext& context, const core::Intent& intent, bool unlink) {
  const std::string claim = act_text_field(intent.payload, "claim");
  const std::string project = act_text_field(intent.payload, "project");
  const ProjectRecords projects = project_markers_by_slug(context.ledger.index());
  const ProjectRecord* record = projects.find(project);
  if (record == nullptr) return core::HandlerOutcome::refused("no project " + project);
  if (!is_live_entity_claim(context.ledger.index(), claim)) {
    return core::HandlerOutcome::refused("no live claim " + claim);
  }
  // The index files links under the surviving slug, so comparisons need the resolved one. If "a"
  // was merged into "b", unlinking from "a" looks for links to "b".
  const std::string resolved = resolve_project_merge(projects, project);

  if (unlink) {
    ProjectLinkIndex index = build_project_link_index(context.ledger.index());
    std::vector<ClaimProjectLink> current = map_get_cloned_list(index.links, claim);
    std::erase_if(current, [&](const ClaimProjectLink& link) { return link.project_slug != resolved; });
    if (current.empty()) return core::HandlerOutcome::refused("no live link to retract");
    // There can be more than one: links stored under keys of different slugs resolve to the same
    // project after a merge, and leaving one would keep the claim linked.
    for (const ClaimProjectLink& link : current) {
      if (auto retracted = retract_link(context, intent, link.key, "unlinked", std::nullopt); !retracted) {
        return core::HandlerOutcome::failed(std::move(retracted.error()));
      }
    }
    return core::HandlerOutcome::answered(act_answer("link", claim));
  }

  // Stands after the unlink branch, so a claim can still be unlinked from a project that is
  // untracked, dismissed or merged.
  if (!is_open_project(*record)) return core::HandlerOutcome::refused("no tracked or proposed project " + project);
  ClaimProjectLink link;
  // The key follows from claim and project, so linking the same pair again puts a newer row under
  // the old key instead of creating a second link.
  link.key = link_key(claim, resolved);
  link.claim_ref = claim;
  link.project_slug = resolved;
  link.rule = std::string(kAuthoredLinkRule);
  link.evidence_kind = "authored";
  // An authored link has no passage to cite, so it points to the act itself through the intent id.
  link.cited_ref = "act:" + intent.intent_id;
  link.basis["act"] = "link-claim";
  link.basis["actor"] = context.actor_id;

  const ProjectLinkIndex index = build_project_link_index(context.ledger.index());
  // Collected before the link is written, because these are the declines that the new link will
  // supersede.
  const std::vector<std::string> verdicts = declined_for(index, claim, resolved);
  core::OrderedTextSet unlinked;
  if (const core::OrderedTextSet* held = index.unlinked.find(claim)) unlinked = *held;
  LinkDecision decision =
      link_outranks(link, map_get_cloned_list(index.links, claim), unlinked, declined_of_claim(index, claim));
  // When the decision is not to link, the act still counts as answered and nothing is written.
  if (decision.outcome != LinkOutcome::linked) return core::HandlerOutcome::answered(act_answer("link", claim));

  // The link row goes first because the verdict and retraction rows below refer to its key.
  if (auto written = write_act_row(context, intent, link.key, kClaimProjectLinkKind, claim_project_link_payload(link));
      !written) {
    return core::HandlerOutcome::failed(std::move(written.error()));
  }
  for (const std::string& verdict_key : verdicts) {
    core::fsl::SharedRow verdict = core::fsl::latest_row_by_key(context.ledger.index(), verdict_key);
    // The verdict's newest row is read again, and one that no longer says "declined" is left as it
    // is. This keeps an already superseded verdict from being rewritten.
    if (!verdict || core::fsl::row_field_text(*verdict, "verdict") != "declined") continue;
    if (auto written = write_act_row(context, intent, verdict_key, kClaimProjectVerdictKind,
                                     claim_project_link_view(*verdict, link.key));
        !written) {
      return core::HandlerOutcome::failed(std::move(written.error()));
    }
  }
  // The links that lost to the new one are retracted last, with its key recorded as what replaced
  // them.
  for (const ClaimProjectLink& weaker : decision.displaced) {
    if (auto retracted = retract_link(context, intent, weaker.key, "outranked", link.key); !retracted) {
      return core::HandlerOutcome::failed(std::move(retracted.error()));
    }
  }
  return core::HandlerOutcome::answered(act_answer("link", claim));
}

// The payload is separate from the intent because accepting a suggestion into another project
// calls this with a keep and fold it built itself. The rows are still written under the original
// intent.
core::HandlerOutcome merge_project_act(core::HandlerContext& context, FollowUpHook& hook, const core::Intent& intent,
                                       const json::object& payload) {
  const std::string keep = act_text_field(payload, "keep");
  const std::string fold = act_text_field(payload, "fold");
  const ProjectRecords projects = project_markers_by_slug(context.ledger.index());
  const ProjectRecord* kept = projects.find(keep);
  const ProjectRecord* folded = projects.find(fold);
  if (kept == nullptr || folded == nullptr) return core::HandlerOutcome::refused("keep and fold must name projects");
  if (keep == fold) return core::HandlerOutcome::refused("keep and fold are the same project");
  if (!is_open_project(*kept)) return core::HandlerOutcome::refused("no tracked or proposed project " + keep);
  if (!is_open_project(*folded)) return core::HandlerOutcome::refused("no tracked or proposed project " + fold);

  // Must be built before the marker below is written. The index resolves slugs through merges, so
  // afterwards the folded project's links would appear under the survivor, and plan_project_merge
  // could not tell them apart.
  ProjectLinkIndex index = build_project_link_index(context.ledger.index());
  json::object marker = project_marker_payload(*folded);
  marker["merged_into"] = keep;
  // Written directly rather than through write_project_marker, which takes a record, because
  // "merged_into" is set on the payload here.
  if (auto written = write_act_row(context, intent, project_key(fold), kProjectMarkerKind, std::move(marker));
      !written) {
    return core::HandlerOutcome::failed(std::move(written.error()));
  }

  // The folded label becomes a wording of the survivor: a term the judge asked about
  // keeps the judge's reading and citation.
  const TermVerdictMap verdicts = project_term_verdicts(context.ledger.index());
  const std::vector<TermVerdict>* of_keep = verdicts.find(keep);
  std::optional<TermVerdict> asked =
      of_keep == nullptr ? std::nullopt : asked_verdict_for(*of_keep, folded->label);
  ProjectAlias label_alias = asked ? ProjectAlias{folded->label, asked->cited_ref, asked->cited_quote,
                                                  asked->confidence, AliasKind::term, AliasSource::judge}
                                   : owner_alias(folded->label);
  std::vector<std::string> added;
  // The folded label comes first and its aliases follow in order, each keeping its own source and
  // citation.
  std::vector<ProjectAlias> wordings{std::move(label_alias)};
  wordings.insert(wordings.end(), folded->aliases.begin(), folded->aliases.end());
  for (ProjectAlias& alias : wordings) {
    // The text is copied first because the alias is moved into the call, and the text is needed
    // afterwards for the backfill.
    std::string text = alias.text;
    auto done = add_project_alias(context, intent, keep, std::move(alias));
    if (!done) return core::HandlerOutcome::failed(std::move(done.error()));
    if (*done) added.push_back(std::move(text));
  }

  // The steps run in the order of the plan. A write step stores the link it carries under that
  // link's key, while the other form retracts the link with the step's reason.
  for (const MergeStep& step : plan_project_merge(index, fold, keep)) {
    if (step.form == MergeStep::Form::write) {
      if (auto written = write_act_row(context, intent, step.link.key, kClaimProjectLinkKind,
                                       claim_project_link_payload(step.link));
          !written) {
        return core::HandlerOutcome::failed(std::move(written.error()));
      }
    } else if (auto retracted = retract_link(context, intent, step.link.key, step.reason, step.retracted_by);
               !retracted) {
      return core::HandlerOutcome::failed(std::move(retracted.error()));
    }
  }
  // Only wordings the survivor did gain ask for a backfill; the kick that follows happens even
  // when there were none.
  for (const std::string& text : added) request_backfill(hook, keep, BackfillTrigger::Alias, text);
  hook.kick();
  return core::HandlerOutcome::answered(act_answer("slug", keep));
}

// Starts from the stored row's own payload, so the suggestion's other content carries over and
// only the status and, if given, the target change.
json::object project_suggestion_row(core::fsl::RowView row, std::string_view status,
                                    std::optional<std::string_view> into) {
  json::object payload = suggestion_payload_from_row(row);
  payload["status"] = status;
  if (into) payload["into"] = *into;
  return payload;
}

// Accepting has two paths. With "into", the proposed project is merged into an existing one;
// without it, the proposed project itself becomes tracked. Dismissing takes the second path with
// another status. In each case the suggestion row is written last.
core::HandlerOutcome answer_project_suggestion(core::HandlerContext& context, FollowUpHook& hook,
                                               const core::Intent& intent, bool accept) {
  const std::string key = act_text_field(intent.payload, "key");
  std::optional<ProjectSuggestion> found;
  for (ProjectSuggestion& suggestion : current_project_suggestions(context.ledger.index())) {
    if (suggestion.key == key) {
      found = std::move(suggestion);
      break;
    }
  }
  if (!found) return core::HandlerOutcome::refused("no suggestion " + key);
  // Only an open suggestion can be answered, so a second answer to the same one is refused with
  // its current status.
  if (found->status != "open") return core::HandlerOutcome::refused("suggestion " + key + " is " + found->status);
  // The stored row is needed besides the parsed suggestion because the new payload is built from
  // it.
  const core::fsl::SharedRow row = core::fsl::latest_row_by_key(context.ledger.index(), key);
  if (!row) throw InternalFault("a current suggestion has a row under its key");

  // A dismissal does not read "into", so it cannot start a merge.
  const std::string into = accept ? act_text_field(intent.payload, "into") : std::string();
  const std::string label = act_text_field(intent.payload, "label");
  if (accept && !into.empty()) {
    if (!label.empty()) return core::HandlerOutcome::refused("label and into are mutually exclusive");
    const ProjectRecords projects = project_markers_by_slug(context.ledger.index());
    const ProjectRecord* target = projects.find(into);
    // Stricter than the merge itself, which would also accept a proposed project as the one to
    // keep.
    if (target == nullptr || target->status != ProjectStatus::tracked || target->merged_into) {
      return core::HandlerOutcome::refused("no tracked project " + into);
    }
    if (into == found->project_slug) return core::HandlerOutcome::refused("into is this proposal's own project");
    json::object merge;
    merge["keep"] = into;
    merge["fold"] = found->project_slug;
    core::HandlerOutcome merged = merge_project_act(context, hook, intent, merge);
    // A refused or failed merge is passed back as it is, and the suggestion is not marked
    // accepted.
    if (!merged.is_answered()) return merged;
    if (auto written = write_act_row(context, intent, key, kProjectSuggestionKind,
                                     project_suggestion_row(*row, "accepted", into));
        !written) {
      return core::HandlerOutcome::failed(std::move(written.error()));
    }
    return core::HandlerOutcome::answered(act_answer("slug", into));
  }

  const ProjectRecords projects = project_markers_by_slug(context.ledger.index());
  const ProjectRecord* proposed = projects.find(found->project_slug);
  if (proposed == nullptr) return core::HandlerOutcome::refused("no marker for " + found->project_slug);
  ProjectRecord record = *proposed;
  if (!label.empty()) record.label = label;
  record.status = accept ? ProjectStatus::tracked : ProjectStatus::dismissed;
  // The marker goes first, so the suggestion is marked answered only once the project's new status
  // is written.
  if (auto written = write_project_marker(context, intent, record); !written) {
    return core::HandlerOutcome::failed(std::move(written.error()));
  }
  if (auto written = write_act_row(context, intent, key, kProjectSuggestionKind,
                                   project_suggestion_row(*row, accept ? "accepted" : "dismissed", std::nullopt));
      !written) {
    return core::HandlerOutcome::failed(std::move(written.error()));
  }
  if (!accept) return core::HandlerOutcome::answered(act_answer("key", key));
  // The accepted project has just become tracked and gets a request for the whole project. A
  // dismissal has returned above without one.
  request_backfill(hook, record.slug, BackfillTrigger::AcceptProjectSuggestion, std::nullopt);
  return core::HandlerOutcome::answered(act_answer("slug", record.slug));
}

namespace {

// Binds one act code to the shared body so that the dispatcher can hold a handler per act. The
// handlers share ownership of the hook, which therefore lives as long as they do. It must not be
// null, since handle dereferences it.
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

// Exact, case-sensitive match on the act name. The row's position in the table is the code, and an
// unknown name gives none.
std::optional<ProjectActCode> project_act_code(std::string_view act) {
  for (std::size_t code = 0; code < std::size(kDescriptors); ++code) {
    if (kDescriptors[code].act == act) return static_cast<ProjectActCode>(code);
  }
  return std::nullopt;
}

// An absent field, null and blank text all read as empty. A caller that must tell absent from
// empty has to test the payload itself, as update_project does for the description.
std::string act_text_field(const json::object& payload, std::string_view field) {
  js::ValueView value = payload.if_contains(field);
  return value == nullptr ? std::string() : trimmed_value_text(*value);
}

// A value that is not an array gives an empty list, so a lone string is not taken as one element.
// Null elements turn into empty texts and are dropped with the blanks: [" Harbor ", null, 7] gives
// "Harbor" and "7".
std::vector<std::string> act_text_list(const json::object& payload, std::string_view field) {
  js::ValueView value = payload.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  std::vector<std::string> texts;
  texts.reserve(value->get_array().size());
  for (js::ValueView element : value->get_array()) {
    texts.push_back(element.is_null() ? std::string() : js::js_to_string(element));
  }
  return trimmed_texts(texts);
}

json::object act_answer(std::string_view field, std::string_view text) {
  json::object answer;
  answer.emplace(field, text);
  return answer;
}

// The common way by which the acts write a row: build it, set its version where the kind calls for
// one, and pass it through the gate. An error comes back as text that callers put into a failed
// outcome.
std::expected<void, std::string> write_act_row(core::HandlerContext& context, const core::Intent& intent,
                                               std::string_view key, std::string_view kind, json::object payload) {
  auto row = build_observed_row(context, intent.intent_id, key, kind, std::move(payload));
  if (!row) return std::unexpected(std::move(row.error()));
  // Only marker and suggestion rows have their version set here; link and verdict rows keep what
  // build_observed_row gave them.
  if (kind == kProjectMarkerKind) {
    (*row)["_version"] = kProjectMarkerVersion;
  } else if (kind == "project-suggestion") {
    (*row)["_version"] = 4;
  }
  auto written = core::gate_write(context.ledger, std::move(*row));
  if (!written) return std::unexpected(js::js_error_text(written.error().display()));
  return {};
}

// The key comes from the record's slug, so changing a project adds a newer row under the same key.
// Changing the slug in a record would write to another project's key.
std::expected<void, std::string> write_project_marker(core::HandlerContext& context, const core::Intent& intent,
                                                      const ProjectRecord& record) {
  return write_act_row(context, intent, project_key(record.slug), kProjectMarkerKind, project_marker_payload(record));
}

// True means a marker row with the alias was written. False covers both an unknown project and an
// alias that project_add_alias did not take, and neither is an error. The record is read from the
// ledger on each call, so earlier adds in the same act are not lost.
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

// False means there was nothing to retract: no row under the key, or a newest row that is already
// retracted. Callers treat this as success, which lets them pass the same key more than once.
std::expected<bool, std::string> retract_link(core::HandlerContext& context, const core::Intent& intent,
                                              std::string_view link_key, std::string_view reason,
                                              std::optional<std::string_view> retracted_by) {
  auto history = context.ledger.index().rows_for_key(link_key);
  if (history.empty()) return false;
  js::ValueView retracted = history.back()->if_contains("retracted");
  if (retracted != nullptr && retracted->is_bool() && retracted->get_bool()) return false;
  // The newest row is read back so that the retraction repeats the link's evidence instead of
  // holding only a reason.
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

// Link and unlink share one body, as do accept and dismiss, with a flag to tell them apart. A
// merge asked for directly passes the intent's own payload.
core::HandlerOutcome handle_project_act(ProjectActCode code, FollowUpHook& hook, const core::Intent& intent,
                                        core::HandlerContext& context) {
  switch (code) {
    case ProjectActCode::track: return track_project(hook, intent, context);
    case ProjectActCode::update: return update_project(hook, intent, context);
    case ProjectActCode::untrack: return untrack_project(intent, context);
    case ProjectActCode::link: return link_claim_act(context, intent, false);
    case ProjectActCode::unlink: return link_claim_act(context, intent, true);
    case ProjectActCode::merge: return merge_project_act(context, hook, intent, intent.payload);
    case ProjectActCode::accept: return answer_project_suggestion(context, hook, intent, true);
    case ProjectActCode::dismiss: return answer_project_suggestion(context, hook, intent, false);
  }
  // Reached only by a value outside the cases above, such as a code cast from a table position
  // that has no case.
  throw InternalFault("every project act code has a body");
}

// A null hook is replaced before the loop, because the handlers dereference it. One hook serves
// them all, and each handler is wrapped in a guard with the same authoring operation.
void register_project_handlers(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook) {
  if (!hook) hook = no_follow_up();
  for (const ProjectActDescriptor& descriptor : kDescriptors) {
    std::optional<ProjectActCode> code = project_act_code(descriptor.act);
    // The act name comes from the same table that project_act_code searches, so a miss would mean
    // a broken table and not bad input.
    if (!code) throw InternalFault("every descriptor names an act");
    dispatcher.register_intent_handler(
        std::string(descriptor.intent_kind),
        std::make_shared<GuardedHandler>(empty_target_resolver(), std::make_shared<ProjectActHandler>(*code, hook),
                                         core::AuthoringOperation::author_override));
  }
}

}  // namespace ovik_kl::d2
