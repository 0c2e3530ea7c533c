#include "kl/d2/projects/project_suggestions.hpp"

#include <array>
#include <cmath>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;
namespace fsl = core::fsl;

namespace {

json::value number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

bool js_truthy(const json::value* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_string()) return !value->get_string().empty();
  if (value->is_number()) {
    double n = value->to_number<double>();
    return n != 0 && !std::isnan(n);
  }
  return true;
}

std::string text_or_empty(const fsl::Row& row, std::string_view field) { return fsl::row_field_text(row, field); }

/// The record a label names by compact key, followed to the survivor of its merges.
const ProjectRecord* matching_record(const ProjectRecords& records, std::string_view key) {
  const ProjectRecord* matched = nullptr;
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
    if (matched != nullptr) break;
  }
  if (matched == nullptr) return nullptr;
  const ProjectRecord* survivor = records.find(resolve_project_merge(records, matched->slug));
  return survivor != nullptr ? survivor : matched;
}

}  // namespace

std::string_view term_kind_text(TermKind kind) {
  static constexpr std::array<std::string_view, 9> kTexts = {"project",  "ticket", "meeting", "release", "defect",
                                                             "document", "app",    "other",   ""};
  return kTexts[static_cast<std::size_t>(kind)];
}

json::object suggestion_payload_from_row(const fsl::Row& row) {
  json::object payload;
  const json::value* key = row.if_contains("key");
  if (key != nullptr && !key->is_null()) {
    payload["key"] = js::js_to_string(*key);
  } else {
    payload["key"] = text_or_empty(row, "_key");
  }
  payload["project_slug"] = text_or_empty(row, "project_slug");
  payload["label"] = text_or_empty(row, "label");
  const json::value* evidence = row.if_contains("evidence");
  payload["evidence"] =
      (evidence != nullptr && evidence->is_string() && evidence->get_string() == "term-spread") ? "term-spread" : "read";
  payload["rationale"] = text_or_empty(row, "rationale");
  payload["cited_ref"] = text_or_empty(row, "cited_ref");
  payload["cited_quote"] = text_or_empty(row, "cited_quote");
  const json::value* count = row.if_contains("claim_count");
  payload["claim_count"] = number_or_null(count == nullptr ? 0 : js::js_to_number(count));
  const json::value* status = row.if_contains("status");
  payload["status"] = (status == nullptr || status->is_null()) ? std::string("open") : js::js_to_string(*status);
  for (std::string_view field : {"offered_for", "into"}) {
    if (const json::value* value = row.if_contains(field); js_truthy(value)) payload[field] = js::js_to_string(*value);
  }
  if (const json::value* confidence = row.if_contains("confidence"); confidence != nullptr && confidence->is_number()) {
    payload["confidence"] = *confidence;
  }
  if (const json::value* counts = row.if_contains("counts"); counts != nullptr && counts->is_object()) {
    payload["counts"] = *counts;
  }
  if (const json::value* kind = row.if_contains("kind"); js_truthy(kind)) payload["kind"] = js::js_to_string(*kind);
  return payload;
}

std::expected<OfferResult, core::GateError> offer_project_suggestion(core::KlRuntime& runtime,
                                                                     std::string_view intent_id,
                                                                     const ProjectOffer& offer) {
  const std::string key = project_match_key(offer.label);
  const ProjectRecords records = project_markers_by_slug(runtime.log->index());
  const ProjectRecord* record = matching_record(records, key);
  std::string slug;
  if (record == nullptr) {
    slug = marker_slug(offer.label);
    // A proposal needs a slug of its own: an empty one would key a project on nothing,
    // and a slug already on file under other wordings would overwrite that project.
    if (slug.empty()) return OfferResult{std::move(slug), OfferOutcome::closed};
    if (const ProjectRecord* held = records.find(slug)) {
      record = records.find(resolve_project_merge(records, slug));
      if (record == nullptr) record = held;
    }
  }
  if (record != nullptr) {
    slug = record->slug;
    switch (record->status) {
      case ProjectStatus::tracked: return OfferResult{std::move(slug), OfferOutcome::tracked};
      case ProjectStatus::dismissed:
      case ProjectStatus::untracked: return OfferResult{std::move(slug), OfferOutcome::closed};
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
    if (auto written = project_marker_draft(runtime, intent_id, proposed, fsl::Epistemic::inferred); !written) {
      return std::unexpected(written.error());
    }
  }

  const std::string row_key = std::string(kProjectSuggestionKeyPrefix) + slug;
  auto rows = runtime.log->index().rows_for_key(row_key);
  const fsl::Row* standing = rows.empty() ? nullptr : rows.back().get();
  double count = 1;
  if (offer.claim_count) {
    count = *offer.claim_count;
  } else if (standing != nullptr) {
    const json::value* held = standing->if_contains("claim_count");
    count = (held == nullptr ? 0 : js::js_to_number(held)) + 1;
  }
  json::object payload;
  std::string status;
  if (standing != nullptr) {
    const json::value* held = standing->if_contains("status");
    status = (held == nullptr || !held->is_string()) ? std::string("open") : std::string(held->get_string());
  }
  if (standing != nullptr && (status == "open" || status == "candidate")) {
    payload = suggestion_payload_from_row(*standing);
    payload["claim_count"] = number_or_null(count);
  } else {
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
    if (offer.kind) payload["kind"] = term_kind_text(*offer.kind);
  }
  RowDraft draft(row_key, std::string(kProjectSuggestionKind), std::string(intent_id), fsl::Epistemic::inferred);
  draft.version = kProjectSuggestionVersion;
  draft.payload = std::move(payload);
  draft.force = true;
  if (auto written = write_derived_row(runtime, std::move(draft)); !written) return std::unexpected(written.error());
  return OfferResult{std::move(slug), OfferOutcome::suggested};
}

}  // namespace ovik_kl::d2
