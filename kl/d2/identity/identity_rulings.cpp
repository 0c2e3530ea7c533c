#include "kl/d2/identity/identity_rulings.hpp"

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

std::expected<IdentityMergeOutcome, core::GateError> record_identity_merge(core::KlRuntime& runtime,
                                                                           const IdentityMergeRequest& request) {
  using Kind = IdentityMergeOutcome::Kind;
  const fsl::FslIndex& index = runtime.log->index();
  const auto synonym_rows = index.rows_for_key(std::string(kIdentityKeyPrefix) + request.synonym);
  const auto master_rows = index.rows_for_key(std::string(kIdentityKeyPrefix) + request.master);
  if (synonym_rows.empty() || master_rows.empty() || request.synonym == request.master) {
    return IdentityMergeOutcome{Kind::not_merged, request.master};
  }
  if (fsl::row_field_text(*synonym_rows.back(), "entity_kind") != fsl::row_field_text(*master_rows.back(), "entity_kind")) {
    return IdentityMergeOutcome{Kind::not_merged, request.master};
  }
  const std::string key = std::string(kIdentityMergeKeyPrefix) + request.synonym;
  if (const auto standing = index.rows_for_key(key); !standing.empty()) {
    fsl::RowView newest = *standing.back();
    js::ValueView voided = newest.if_contains("voided");
    if (voided != nullptr && voided->is_bool() && voided->get_bool()) {
      return IdentityMergeOutcome{Kind::voided, request.master};
    }
    js::ValueView master = newest.if_contains("master_slug");
    return IdentityMergeOutcome{Kind::already_merged,
                                master == nullptr || master->is_null() ? request.master : js::js_to_string(*master)};
  }
  if (vocab_canonical(load_identity_merges(*runtime.log), request.master) == request.synonym) {
    return IdentityMergeOutcome{Kind::not_merged, request.master};
  }
  RowDraft draft(key, std::string(kIdentityMergeKind), std::string(kIdentityFoldIntent), fsl::Epistemic::inferred);
  draft.payload["synonym_slug"] = request.synonym;
  draft.payload["master_slug"] = request.master;
  draft.payload["rationale"] = request.rationale;
  draft.payload["evidence"] = merge_evidence_text(request.evidence);
  draft.payload["rule"] = merge_rule_text(request.rule);
  auto written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  return IdentityMergeOutcome{Kind::written, request.master};
}

std::string identity_suggestion_key(std::string_view a, std::string_view b) {
  const bool in_order = !js::js_less(b, a);
  std::string key(kIdentitySuggestionKeyPrefix);
  key += in_order ? a : b;
  key += ':';
  key += in_order ? b : a;
  return key;
}

std::expected<SuggestionOutcome, core::GateError> record_identity_suggestion(core::KlRuntime& runtime,
                                                                             const IdentitySuggestionRequest& request) {
  std::string key = identity_suggestion_key(request.keep, request.fold);
  if (!runtime.log->index().rows_for_key(key).empty()) return SuggestionOutcome::exists;
  const bool in_order = !js::js_less(request.fold, request.keep);
  json::array slugs;
  json::array labels;
  slugs.emplace_back(in_order ? request.keep : request.fold);
  slugs.emplace_back(in_order ? request.fold : request.keep);
  labels.emplace_back(in_order ? request.keep_label : request.fold_label);
  labels.emplace_back(in_order ? request.fold_label : request.keep_label);
  RowDraft draft(std::move(key), std::string(kIdentitySuggestionKind), std::string(kIdentitySuggestIntent),
                 fsl::Epistemic::inferred);
  draft.payload["slugs"] = std::move(slugs);
  draft.payload["labels"] = std::move(labels);
  draft.payload["evidence"] = request.evidence;
  draft.payload["rationale"] = request.rationale;
  draft.payload["cited_ref"] = request.cited_ref;
  draft.payload["cited_quote"] = request.cited_quote;
  draft.payload["status"] = "open";
  auto written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  return SuggestionOutcome::written;
}

}  // namespace ovik_kl::d2
