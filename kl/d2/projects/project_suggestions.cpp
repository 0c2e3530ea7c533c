/*
 * Records programs the engine noticed as suggestion rows, each tied to a project marker, and
 * rewrites those rows as judgements come in. An offer first resolves its label to a project on
 * file; a settled project ends it there, otherwise a missing proposed marker is written and then
 * the suggestion row. The state lives in the runtime's log: an operation reads the newest row
 * under a key, rebuilds its whole payload, changes some members and writes a full row again.
 * Dropping, folding and returning to candidate all pass through one rewrite, which also dismisses
 * a still proposed project on a drop. A gate error stops the operation and goes back to the
 * caller, while writes made before it stay.
 */
#include "kl/d2/projects/project_suggestions.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/project_merge.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;
namespace fsl = core::fsl;

namespace {

// JSON has no form for NaN or infinity, so they become null. A finite value stays a double even
// when integral, unlike in `js_number_value`.
json::value number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// ECMAScript truthiness: a missing value, null, false, "", 0 and NaN are false. Objects and arrays
// are true even when empty, and so is the text "0".
bool js_truthy(js::ValueView value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_string()) return !value->get_string().empty();
  if (value->is_number()) {
    double n = value->to_number<double>();
    return n != 0 && !std::isnan(n);
  }
  return true;
}

std::string text_or_empty(fsl::RowView row, std::string_view field) { return fsl::row_field_text(row, field); }

/// The record a label names by compact key, followed to the survivor of its merges.
const ProjectRecord* matching_record(const ProjectRecords& records, std::string_view key) {
  const ProjectRecord* matched = nullptr;
  // Map order decides: the first record with a fitting label or alias wins, even when a later
  // record carries the key as its label.
  for (const auto& [slug, record] : records.entries()) {
    if (project_match_key(record.label) == key) {
      matched = &record;
      break;
    }
    for (const ProjectAlias& alias : record.aliases) {
      if (project_match_key(alias.text) == key) {
        matched = &record;
        break;
      }
    }
    // The break in the alias loop leaves only that loop; this one ends the walk over the records.
    if (matched != nullptr) break;
  }
  if (matched == nullptr) return nullptr;
  // Should the merge end at a slug with no record, the matched record itself is returned, so a hit
  // never turns into null, which the offer reads as a new name. The pointer refers into `records`,
  // which must outlive it.
  const ProjectRecord* survivor = records.find(resolve_project_merge(records, matched->slug));
  return survivor != nullptr ? survivor : matched;
}


/// ECMAScript number text as stored: non-finite null, an integral value within 2^53 - 1
/// an integer, any other a double.
json::value js_number_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  // 12.0 is stored as the integer 12 and 0.5 stays a double. The bound also keeps the cast within
  // the range of int64.
  if (std::trunc(value) == value && std::fabs(value) <= 9007199254740991.0) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

/// Removes the member as Boost.JSON's `object::erase` does: the last member moves into
/// its place.
void erase_moving_last(json::object& object, std::string_view name) {
  // Removing b from members a, b, c, d leaves a, d, c. An absent name changes nothing.
  auto found = object.find(name);
  if (found != object.end()) object.erase(found);
}

// The payload must be complete, since the row is written from it alone and nothing is merged in
// from the row before. It is moved away, so a caller reads what it still needs beforehand.
DerivedWrite write_suggestion_row(core::KlRuntime& runtime, std::string_view intent_id, std::string_view key,
                                  json::object payload) {
  RowDraft draft(std::string(key), std::string(kProjectSuggestionKind), std::string(intent_id),
                 fsl::Epistemic::inferred);
  draft.version = kProjectSuggestionVersion;
  draft.payload = std::move(payload);
  draft.force = true;
  return write_derived_row(runtime, std::move(draft));
}

/// The first of base + "-2", "-3", ... that no project holds, the base cut so that the
/// slug stays within 64 characters.
std::string free_project_slug(const ProjectRecords& records, std::string_view base) {
  constexpr std::size_t kMaxSlug = 64;
  // Counting starts at 2 because the base itself is taken. Each n gives a different slug, so the
  // loop ends once it passes those on file.
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    // The suffix length sets the cut: a base of 64 characters keeps 62 before "-2" and 61 before
    // "-10", while a short one such as "atlas" stays whole and gives "atlas-2".
    std::string slug(base.substr(0, kMaxSlug - suffix.size()));
    slug += suffix;
    if (!records.contains(slug)) return slug;
  }
}

}  // namespace

std::string_view term_kind_text(TermKind kind) {
  // Indexed by the enumerator's value, so the order must follow `TermKind` exactly; a new or moved
  // enumerator needs the same change here.
  static constexpr std::array<std::string_view, 9> kTexts = {"project",  "ticket", "meeting", "release", "defect",
                                                             "document", "app",    "other",   ""};
  return kTexts[static_cast<std::size_t>(kind)];
}

// The order of the assignments is the stored member order. Only the members named here survive a
// rewrite, so a new field must be added here or it is lost the next time the row is written.
// Callers then overwrite members through `[]`, which keeps an existing member in its place.
json::object suggestion_payload_from_row(fsl::RowView row) {
  json::object payload;
  js::ValueView key = row.if_contains("key");
  // A row without its own "key", or with a null one, falls back to the row key "_key".
  if (key != nullptr && !key->is_null()) {
    payload["key"] = js::js_to_string(*key);
  } else {
    payload["key"] = text_or_empty(row, "_key");
  }
  payload["project_slug"] = text_or_empty(row, "project_slug");
  payload["label"] = text_or_empty(row, "label");
  js::ValueView evidence = row.if_contains("evidence");
  payload["evidence"] =
      (evidence != nullptr && evidence->is_string() && evidence->get_string() == "term-spread") ? "term-spread" : "read";
  payload["rationale"] = text_or_empty(row, "rationale");
  payload["cited_ref"] = text_or_empty(row, "cited_ref");
  payload["cited_quote"] = text_or_empty(row, "cited_quote");
  js::ValueView count = row.if_contains("claim_count");
  payload["claim_count"] = number_or_null(count == nullptr ? 0 : js::js_to_number(count));
  js::ValueView status = row.if_contains("status");
  payload["status"] = (status == nullptr || status->is_null()) ? std::string("open") : js::js_to_string(*status);
  // A falsy value is left out rather than stored as "" or null, so a present member always holds a
  // real reading.
  for (std::string_view field : {"offered_for", "into"}) {
    if (js::ValueView value = row.if_contains(field); js_truthy(value)) payload[field] = js::js_to_string(*value);
  }
  // Confidence and counts are copied only when they already have the right type; a confidence held
  // as text is dropped, not converted.
  if (js::ValueView confidence = row.if_contains("confidence"); confidence != nullptr && confidence->is_number()) {
    payload["confidence"] = confidence->to_json();
  }
  if (js::ValueView counts = row.if_contains("counts"); counts != nullptr && counts->is_object()) {
    payload["counts"] = counts->to_json();
  }
  if (js::ValueView kind = row.if_contains("kind"); js_truthy(kind)) payload["kind"] = js::js_to_string(*kind);
  return payload;
}

std::expected<OfferResult, core::GateError> offer_project_suggestion(core::KlRuntime& runtime,
                                                                     std::string_view intent_id,
                                                                     const ProjectOffer& offer) {
  const std::string key = project_match_key(offer.label);
  // `record` points into this snapshot, which therefore has to stay alive through the whole offer.
  // It is taken before the writes below and does not show them.
  const ProjectRecords records = project_markers_by_slug(runtime.log->index());
  const ProjectRecord* record = matching_record(records, key);
  std::string slug;
  if (record == nullptr) {
    slug = marker_slug(offer.label);
    // A proposal needs a slug of its own: an empty one would key a project on nothing,
    // and a slug already on file under other wordings would overwrite that project.
    if (slug.empty()) return OfferResult{std::move(slug), OfferOutcome::closed};
    if (records.contains(slug)) slug = free_project_slug(records, slug);
  }
  if (record != nullptr) {
    // The slug comes from the surviving record, so an offer under an alias or a merged name lands
    // on the survivor's suggestion row.
    slug = record->slug;
    switch (record->status) {
      case ProjectStatus::tracked: return OfferResult{std::move(slug), OfferOutcome::tracked};
      case ProjectStatus::dismissed:
      case ProjectStatus::untracked: return OfferResult{std::move(slug), OfferOutcome::closed};
      // A proposed project already has its marker; only the suggestion row below is still to be
      // written or counted.
      case ProjectStatus::proposed: break;
    }
  } else {
    ProjectRecord proposed;
    proposed.slug = slug;
    proposed.label = offer.label;
    proposed.source = ProjectSource::engine;
    proposed.status = ProjectStatus::proposed;
    proposed.cited_ref = offer.cited_ref;
    proposed.cited_quote = offer.cited_quote;
    // Written ahead of the suggestion, so that a refused marker ends the offer before any row
    // names a project that is not on file.
    if (auto written = project_marker_draft(runtime, intent_id, proposed, fsl::Epistemic::inferred); !written) {
      return std::unexpected(written.error());
    }
  }

  const std::string row_key = std::string(kProjectSuggestionKeyPrefix) + slug;
  auto rows = runtime.log->index().rows_for_key(row_key);
  const fsl::StoredRow* standing = rows.empty() ? nullptr : rows.back().get();
  // A given count replaces the stored one; otherwise the claim adds one. A row holding 3 becomes
  // 4, a row without the field becomes 1, and so does a first offer.
  double count = 1;
  if (offer.claim_count) {
    count = *offer.claim_count;
  } else if (standing != nullptr) {
    js::ValueView held = standing->if_contains("claim_count");
    count = (held == nullptr ? 0 : js::js_to_number(held)) + 1;
  }
  json::object payload;
  std::string status;
  if (standing != nullptr) {
    js::ValueView held = standing->if_contains("status");
    // A missing status, or one that is not text, is taken as "open", so the row is counted rather
    // than rebuilt.
    status = (held == nullptr || !held->is_string()) ? std::string("open") : std::string(held->get_string());
  }
  // For a waiting suggestion only the count changes. The new offer's rationale, citation,
  // confidence and `candidate` flag are ignored, so a repeated offer does not move a candidate to
  // "open".
  if (standing != nullptr && (status == "open" || status == "candidate")) {
    payload = suggestion_payload_from_row(*standing);
    payload["claim_count"] = number_or_null(count);
  } else {
    // Reached with no row yet or with one in another status, such as "folded". The content comes
    // from the offer, but the count goes on from the old row: 3 claims become 4. The members are
    // set in the same order as in `suggestion_payload_from_row`.
    payload["key"] = row_key;
    payload["project_slug"] = slug;
    payload["label"] = offer.label;
    payload["evidence"] = offer.term_spread ? "term-spread" : "read";
    payload["rationale"] = offer.rationale;
    payload["cited_ref"] = offer.cited_ref;
    payload["cited_quote"] = offer.cited_quote;
    payload["claim_count"] = number_or_null(count);
    payload["status"] = offer.candidate ? "candidate" : "open";
    if (offer.offered_for) payload["offered_for"] = *offer.offered_for;
    if (offer.confidence) payload["confidence"] = number_or_null(*offer.confidence);
    if (offer.counts) payload["counts"] = *offer.counts;
    // Kind `none` is stored as "", which the next re-read of the row leaves out as falsy.
    if (offer.kind) payload["kind"] = term_kind_text(*offer.kind);
  }
  RowDraft draft(row_key, std::string(kProjectSuggestionKind), std::string(intent_id), fsl::Epistemic::inferred);
  draft.version = kProjectSuggestionVersion;
  draft.payload = std::move(payload);
  draft.force = true;
  if (auto written = write_derived_row(runtime, std::move(draft)); !written) return std::unexpected(written.error());
  return OfferResult{std::move(slug), OfferOutcome::suggested};
}


std::string suggestion_evidence(fsl::RowView row) {
  js::ValueView evidence = row.if_contains("evidence");
  return evidence != nullptr && evidence->is_string() && evidence->get_string() == "term-spread" ? "term-spread"
                                                                                                  : "read";
}

// The typed counterpart of `suggestion_payload_from_row`: a field added to one needs adding to the
// other. Here the key is read from "_key" alone, without looking at a "key" member.
ProjectSuggestion project_suggestion_record(fsl::RowView row) {
  ProjectSuggestion record;
  record.key = fsl::row_field_text(row, "_key");
  record.project_slug = fsl::row_field_text(row, "project_slug");
  record.label = fsl::row_field_text(row, "label");
  record.evidence = suggestion_evidence(row);
  record.rationale = fsl::row_field_text(row, "rationale");
  record.cited_ref = fsl::row_field_text(row, "cited_ref");
  record.cited_quote = fsl::row_field_text(row, "cited_quote");
  record.claim_count = fsl::row_field_number(row, "claim_count", 0);
  js::ValueView status = row.if_contains("status");
  record.status = status == nullptr || status->is_null() ? std::string("open") : fsl::row_field_text(row, "status");
  record.offered_for = fsl::row_field_truthy_text(row, "offered_for");
  record.into = fsl::row_field_truthy_text(row, "into");
  record.confidence = fsl::row_field_optional_number(row, "confidence");
  record.counts = fsl::row_field_object(row, "counts");
  record.kind = fsl::row_field_truthy_text(row, "kind");
  return record;
}

std::vector<ProjectSuggestion> current_project_suggestions(const fsl::FslIndex& index) {
  std::vector<ProjectSuggestion> suggestions;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index, kProjectSuggestionKind)) {
    suggestions.push_back(project_suggestion_record(*row));
  }
  return suggestions;
}

bool shown_to_term_judge(const ProjectSuggestion& suggestion, const ProjectRecords& records) {
  // `into` matters only for "open": an open suggestion that has it no longer waits, while a
  // candidate that has it still does.
  const bool waits = (suggestion.status == "open" && !suggestion.into) || suggestion.status == "candidate";
  return waits && is_proposed_unmerged(records, suggestion.project_slug);
}

std::expected<void, core::GateError> count_suggestion_claim(core::KlRuntime& runtime, std::string_view intent_id,
                                                            std::string_view key) {
  auto rows = runtime.log->index().rows_for_key(key);
  if (rows.empty()) return {};
  // Unlike an offer, this counts whatever the status is and leaves the status alone. The rebuilt
  // payload also brings a row of an older version into the current layout.
  json::object payload = suggestion_payload_from_row(*rows.back());
  js::ValueView held = rows.back()->if_contains("claim_count");
  payload["claim_count"] = number_or_null((held == nullptr ? 0 : js::js_to_number(held)) + 1);
  if (auto written = write_suggestion_row(runtime, intent_id, key, std::move(payload)); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

std::expected<void, core::GateError> write_project_suggestion(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const SuggestionUpdate& update) {
  auto rows = runtime.log->index().rows_for_key(update.key);
  if (rows.empty()) return {};
  // Members the update does not name, such as label, evidence, citation and claim count, carry
  // over from the newest row.
  json::object payload = suggestion_payload_from_row(*rows.back());
  payload["status"] = update.status;
  // Set before "offered_for" is removed, because the last member fills the gap. With offered_for,
  // confidence, kind at the end, the removal leaves kind, confidence; setting the kind later would
  // give another order.
  payload["kind"] = term_kind_text(update.kind);
  payload["rationale"] = update.rationale;
  if (update.offered_for) {
    payload["offered_for"] = *update.offered_for;
  } else {
    // Swap-with-last on purpose: stored suggestion rows carry this member order.
    erase_moving_last(payload, "offered_for");
  }
  // An absent confidence or counts keeps the stored value; unlike "offered_for", they cannot be
  // cleared through an update.
  if (update.confidence) payload["confidence"] = js_number_value(*update.confidence);
  if (update.counts) payload["counts"] = *update.counts;
  // Read here because the payload is moved into the write just below.
  const std::string slug = payload.contains("project_slug") && !payload.at("project_slug").is_null()
                               ? js::js_to_string(payload.at("project_slug"))
                               : std::string();
  if (auto written = write_suggestion_row(runtime, intent_id, update.key, std::move(payload)); !written) {
    return std::unexpected(written.error());
  }
  // Only a drop reaches the project; "folded" and "candidate" end with the row.
  if (update.status != "dropped") return {};
  const ProjectRecords records = project_markers_by_slug(runtime.log->index());
  const ProjectRecord* project = records.find(slug);
  // A project that is tracked, untracked or already dismissed keeps its status when its suggestion
  // is dropped.
  if (project == nullptr || project->status != ProjectStatus::proposed) return {};
  ProjectRecord dismissed = *project;
  dismissed.status = ProjectStatus::dismissed;
  if (auto written = project_marker_draft(runtime, intent_id, dismissed, fsl::Epistemic::inferred); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

std::expected<void, core::GateError> drop_project_suggestion(core::KlRuntime& runtime, std::string_view intent_id,
                                                             std::string_view key, TermKind kind,
                                                             std::string_view rationale) {
  // The three empty values are offered_for, confidence and counts: the first is removed from the
  // row, the other two stay as stored.
  return write_project_suggestion(
      runtime, intent_id, SuggestionUpdate{std::string(key), "dropped", kind, std::string(rationale), {}, {}, {}});
}

std::expected<void, core::GateError> fold_project_suggestion(core::KlRuntime& runtime, std::string_view intent_id,
                                                             std::string_view key, std::string_view into,
                                                             TermKind kind, std::string_view rationale,
                                                             ProjectLinkIndex* index) {
  auto rows = runtime.log->index().rows_for_key(key);
  if (rows.empty()) return {};
  const std::string slug = fsl::row_field_text(*rows.back(), "project_slug");
  // The target is stored as the row's offered_for. Status "folded" does not trigger the dismissal
  // that "dropped" does, so the project's marker is left for the merge to deal with.
  SuggestionUpdate update{std::string(key), "folded", kind, std::string(rationale), std::string(into), {}, {}};
  if (auto written = write_project_suggestion(runtime, intent_id, update); !written) return written;
  // Runs only after the row is written; if the merge fails, the row already reads "folded" and the
  // error is returned.
  if (auto merged = merge_project_into(runtime, intent_id, slug, into, index); !merged) {
    return std::unexpected(merged.error());
  }
  return {};
}

std::expected<void, core::GateError> suggestion_back_to_candidate(core::KlRuntime& runtime,
                                                                  std::string_view intent_id, std::string_view key,
                                                                  TermKind kind) {
  auto rows = runtime.log->index().rows_for_key(key);
  if (rows.empty()) return {};
  fsl::RowView row = *rows.back();
  // Rationale and offered_for are handed back from the row itself, because the rewrite replaces
  // the first and removes the second when none is given.
  return write_project_suggestion(runtime, intent_id,
                                  SuggestionUpdate{std::string(key), "candidate", kind, fsl::row_field_text(row, "rationale"),
                                                   fsl::row_field_truthy_text(row, "offered_for"), {}, {}});
}

}  // namespace ovik_kl::d2
