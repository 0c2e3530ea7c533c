#include "kl/d2/follow_up/subject_records.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/js/json.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

std::vector<std::size_t> edge_records_without_claim(std::span<const InvolveEntry> entries) {
  const auto holds = [](const InvolveEntry& entry, std::string_view name) {
    return std::find(entry.via.begin(), entry.via.end(), name) != entry.via.end();
  };
  std::vector<std::size_t> positions;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (holds(entries[at], "edge") && !holds(entries[at], "claim")) positions.push_back(at);
  }
  return positions;
}

std::string subject_record_key(std::string_view slug) {
  std::string key(kSubjectRecordKeyPrefix);
  key += slug;
  return key;
}

json::object record_claim_json(const ClaimEntry& entry) {
  json::object object;
  object.emplace("predicate_kind", entry.predicate_kind);
  if (entry.attribute_name) object.emplace("attribute_name", *entry.attribute_name);
  object.emplace("holder", entry.holder);
  object.emplace("settledness", entry.settledness);
  object.emplace("value", entry.value);
  if (entry.object_slug) object.emplace("object_slug", *entry.object_slug);
  if (entry.asserted_at) object.emplace("asserted_at", *entry.asserted_at);
  object.emplace("claim_ref", entry.claim_ref);
  object.emplace("cited_ref", entry.cited_ref);
  object.emplace("authored", entry.authored);
  if (entry.authored_by) object.emplace("authored_by", record_json(*entry.authored_by));
  if (entry.via) object.emplace("via", claim_via_name(*entry.via));
  return object;
}

json::object record_history_json(const HistoryEntry& entry) {
  json::object object;
  object.emplace("fold_key", entry.fold_key);
  object.emplace("value", entry.value);
  if (entry.asserted_at) object.emplace("asserted_at", *entry.asserted_at);
  if (entry.superseded_by) object.emplace("superseded_by", *entry.superseded_by);
  object.emplace("claim_ref", entry.claim_ref);
  return object;
}

json::object record_involve_json(const InvolveEntry& entry) {
  json::object object;
  object.emplace("slug", entry.slug);
  object.emplace("label", entry.label);
  object.emplace("via", js::text_array(entry.via));
  if (entry.weight) object.emplace("weight", js::js_number_to_json(*entry.weight));
  return object;
}

json::object subject_record_body(std::string_view slug, std::string_view label, const FoldedClaims* folded,
                                 const SubjectRecordParts& parts) {
  json::array claims;
  json::array history;
  if (folded != nullptr) {
    claims.reserve(folded->current.size());
    for (const ClaimEntry& entry : folded->current) claims.emplace_back(record_claim_json(entry));
    history.reserve(folded->history.size());
    for (const HistoryEntry& entry : folded->history) history.emplace_back(record_history_json(entry));
  }
  json::array involves;
  involves.reserve(parts.involves.size());
  for (const InvolveEntry& entry : parts.involves) involves.emplace_back(record_involve_json(entry));

  json::object record;
  record.emplace("slug", slug);
  record.emplace("label", label);
  record.emplace("subject_kind", js::text_array(parts.kinds));
  record.emplace("claims", std::move(claims));
  record.emplace("history", std::move(history));
  record.emplace("involves", std::move(involves));
  record.emplace("sources", js::text_array(parts.sources));
  record.emplace("conflicts", js::text_array(parts.conflicts));
  if (parts.truncated) record.emplace("truncated", true);
  return record;
}

json::object subject_record_stub(std::string_view slug, std::string_view label, std::string_view kind,
                                 std::string_view adopted_by) {
  json::object record;
  record.emplace("slug", slug);
  record.emplace("label", label);
  record.emplace("subject_kind", json::array{json::string(kind)});
  for (std::string_view list : {"claims", "history", "involves", "sources", "conflicts"}) {
    record.emplace(list, json::array{});
  }
  record.emplace("adopted_by", adopted_by);
  return record;
}

std::string subject_record_input_hash(const json::object& record) {
  std::string text;
  append_value_text(text, json::value(record));
  return core::fsl::sha256_hex(text);
}

std::expected<core::fsl::SharedRow, core::GateError> write_subject_record(core::KlRuntime& runtime,
                                                                          std::string_view intent_id,
                                                                          SubjectRecordLists& lists,
                                                                          std::string_view slug, json::object record) {
  std::string hash = subject_record_input_hash(record);
  std::string key = subject_record_key(slug);
  core::fsl::SharedRow stored = core::fsl::latest_row_by_key(runtime.log->index(), key);
  if (stored && core::fsl::row_field_text(*stored, "input_hash") == hash) {
    lists.unchanged.emplace_back(slug);
    return stored;
  }
  record.emplace("input_hash", std::move(hash));
  RowDraft draft(key, std::string(kSubjectRecordKind), std::string(intent_id), core::fsl::Epistemic::derived);
  draft.payload = std::move(record);
  draft.force = true;
  DerivedWrite written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) {
    lists.written.emplace_back(slug);
    return **written;
  }
  lists.unchanged.emplace_back(slug);
  return core::fsl::latest_row_by_key(runtime.log->index(), key);
}

}  // namespace ovik_kl::d2
