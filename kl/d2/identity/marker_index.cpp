/*
 * Keeps identity markers in memory and turns them into stored rows. Rows come in through
 * marker_record_from_row, mentions and merges change the records through adopt_into_marker and
 * absorb_marker_record, and mint_identity_markers settles each label, compares a fingerprint and
 * writes a row where the two differ. Text that decides an outcome or enters a row is sorted or
 * compared in one fixed string order, so the arrival order of mentions does not show. The index is
 * shared state: fingerprints say what is already stored, and the change notes tell the deferred
 * label settle which markers to visit. mint_claim_markers stands apart and builds its row without
 * the index.
 */
#include "kl/d2/identity/marker_index.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Sorts a copy, because the set keeps insertion order. The order is by UTF-16 units and not by
// UTF-8 bytes: U+1F600 starts with the unit D83D and so comes before U+FF5E, while its bytes would
// put it after. Swapping in a plain string sort would change row texts.
std::vector<std::string> sorted_texts(const core::OrderedTextSet& set) {
  std::vector<std::string> texts = set.texts();
  std::sort(texts.begin(), texts.end(), js::js_less);
  return texts;
}

json::array span_array(MarkerSpan span) {
  json::array array;
  array.emplace_back(span.start);
  array.emplace_back(span.end);
  return array;
}

json::object alias_object(const MarkerAlias& alias) {
  json::object object;
  object["label"] = alias.label;
  object["cited_ref"] = alias.cited_ref;
  object["cited_quote"] = alias.cited_quote;
  object["refs"] = js::text_array(alias.refs);
  return object;
}

json::array alias_array(const MarkerAliasMap& aliases) {
  json::array array;
  for (const MarkerAlias& alias : sorted_marker_aliases(aliases)) array.emplace_back(alias_object(alias));
  return array;
}

// Whether the slug names a project the owner tracks: such a slug is not an identity
// unless the marker brings an address of its own.
bool is_tracked_project(const ProjectRecords& projects, std::string_view slug) {
  // A project that was merged into another no longer blocks its slug, even if its status is still
  // tracked.
  const ProjectRecord* project = projects.find(slug);
  return project != nullptr && project->status == ProjectStatus::tracked && !project->merged_into.has_value();
}

// The alias that gives a marker its label: a name over an address, then more refs, then
// the evidence pair that sorts first, then the label that sorts first.
const std::string* chosen_alias_label(const MarkerAliasMap& aliases) {
  // Labels are unique keys of the map, so the last comparison cannot tie and the winner is the
  // same in whatever order the entries stand. A name with 1 ref beats a mail address with 9, and
  // between two names 3 refs beat 2.
  const MarkerAliasMap::Entry* best = nullptr;
  for (const MarkerAliasMap::Entry& candidate : aliases.entries()) {
    if (best == nullptr) {
      best = &candidate;
      continue;
    }
    const bool candidate_address = is_mail_address_label(candidate.first);
    const bool best_address = is_mail_address_label(best->first);
    if (candidate_address != best_address) {
      // The two differ here, so if the best so far is an address the candidate is a name and takes
      // over; otherwise the name already held stays, whatever the ref counts are.
      if (best_address) best = &candidate;
      continue;
    }
    const std::size_t candidate_refs = candidate.second.refs.size();
    const std::size_t best_refs = best->second.refs.size();
    if (candidate_refs != best_refs) {
      if (candidate_refs > best_refs) best = &candidate;
      continue;
    }
    const auto order =
        js::js_compare_strings(evidence_pair_text(candidate.second.cited_ref, candidate.second.cited_quote),
                               evidence_pair_text(best->second.cited_ref, best->second.cited_quote));
    if (order != 0) {
      if (order < 0) best = &candidate;
      continue;
    }
    if (js::js_less(candidate.first, best->first)) best = &candidate;
  }
  // The pointer leads into the alias map, so it has to be used before the aliases change. Null
  // means that there were no aliases.
  return best == nullptr ? nullptr : &best->first;
}

std::vector<std::string> member_texts(js::ObjectView object, std::string_view field) {
  js::ValueView value = object.if_contains(field);
  // A missing member and one that is not an array both count as an empty list, so a row lacking
  // the field still loads.
  if (value == nullptr || !value->is_array()) return {};
  return js::js_to_strings(value->get_array());
}

core::OrderedTextSet text_set(const std::vector<std::string>& texts) {
  core::OrderedTextSet set;
  for (const std::string& text : texts) set.insert(text);
  return set;
}

// A span bound: a non-negative number truncated to an integer, else 0.
std::int64_t span_bound(js::ArrayView span, std::size_t at) {
  // Each bound is read on its own, so the array [5] gives start 5 and end 0.
  if (at >= span.size()) return 0;
  js::ValueView value = span[at];
  double number = 0;
  if (value.is_int64()) {
    number = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    number = static_cast<double>(value.get_uint64());
  } else if (value.is_double()) {
    number = value.get_double();
  } else {
    return 0;
  }
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as 0 along with the negative numbers.
  if (!(number >= 0) || !std::isfinite(number)) return 0;
  // Spans are offsets into a mail; anything beyond 2^53 is no offset a grounding gives.
  if (number > 9007199254740992.0) return 0;
  // 12.9 becomes 12. The checks above keep the value between 0 and 2^53, which a 64-bit integer
  // holds, so the cast is well defined.
  return static_cast<std::int64_t>(std::trunc(number));
}

// The variant of the trimmed label, made with this evidence when it is new (second: true);
// none for a blank label.
std::pair<MarkerAliasEvidence*, bool> alias_entry(MarkerRecord& record, std::string_view label,
                                                  std::string_view cited_ref, std::string_view cited_quote) {
  // The trimmed text is the key, so " Ann " and "Ann" share one entry. Both alias writers go
  // through here, which keeps untrimmed and blank keys out of the map.
  const std::string_view trimmed = js::js_trim(label);
  if (trimmed.empty()) return {nullptr, false};
  if (MarkerAliasEvidence* entry = record.aliases.find(trimmed)) return {entry, false};
  // The new entry starts without refs; both callers add them afterwards, for new and known labels
  // alike.
  MarkerAliasEvidence& entry = record.aliases.slot(trimmed);
  entry.cited_ref = std::string(cited_ref);
  entry.cited_quote = std::string(cited_quote);
  return {&entry, true};
}

}  // namespace

// The rank is the enum's own number, so renumbering EntityKind changes which kind wins when
// mentions or markers are joined: org (2) beats person (1), and person beats other (0).
std::uint8_t entity_kind_rank(EntityKind kind) { return static_cast<std::uint8_t>(kind); }

// These texts enter both the payload and the fingerprint, and parse_entity_kind has to accept each
// of them, so the two functions must change together.
std::string_view entity_kind_text(EntityKind kind) {
  switch (kind) {
    case EntityKind::person:
      return "person";
    case EntityKind::org:
      return "org";
    case EntityKind::other:
      break;
  }
  return "other";
}

// Suits stored rows, where an unknown kind should not stop the load. A caller that must tell an
// unknown text from a real "other" needs parse_entity_kind.
EntityKind entity_kind_from_text(std::string_view text) { return parse_entity_kind(text).value_or(EntityKind::other); }

std::optional<EntityKind> parse_entity_kind(std::string_view text) {
  if (text == "person") return EntityKind::person;
  if (text == "org") return EntityKind::org;
  if (text == "other") return EntityKind::other;
  return std::nullopt;
}

bool is_mail_address_label(std::string_view text) { return MAIL_ADDRESS_LABEL_RE->is_match(js::js_trim(text)); }

std::string_view merge_evidence_text(MergeEvidence evidence) {
  switch (evidence) {
    case MergeEvidence::handle:
      return "handle";
    case MergeEvidence::label_fold:
      return "label-fold";
    case MergeEvidence::statement:
      break;
  }
  return "statement";
}

std::string_view merge_rule_text(MergeRule rule) {
  switch (rule) {
    case MergeRule::handle_join:
      return "handle-join";
    case MergeRule::org_fold:
      return "org-fold";
    case MergeRule::person_fold:
      return "person-fold";
    case MergeRule::model:
      break;
  }
  return "model";
}

// Fold evidence other than a handle becomes label_fold; the statement value cannot come out of
// this mapping.
MergeEvidence merge_evidence_of(FoldEvidence evidence) {
  return evidence == FoldEvidence::handle ? MergeEvidence::handle : MergeEvidence::label_fold;
}

// The model rule has no counterpart among the fold rules handled here, and a value outside the
// first two cases comes out as person_fold.
MergeRule merge_rule_of(FoldRule rule) {
  switch (rule) {
    case FoldRule::handle_join:
      return MergeRule::handle_join;
    case FoldRule::org_fold:
      return MergeRule::org_fold;
    case FoldRule::person_fold:
      break;
  }
  return MergeRule::person_fold;
}

// Being absent from the merges and being mapped to itself both mean live, so a master that is
// listed under its own slug is not dropped.
bool is_live_marker(const VocabFold& merges, std::string_view slug) {
  const std::string* master = merges.find(slug);
  return master == nullptr || *master == slug;
}

std::vector<const MarkerRecord*> live_marker_records(const core::OrderedTextMap<MarkerRecord>& markers,
                                                     const VocabFold& merges) {
  std::vector<const MarkerRecord*> live;
  // The merge check uses the map key while the sort below uses the record's own slug, so the two
  // have to agree for every entry.
  for (const auto& [slug, record] : markers.entries()) {
    if (is_live_marker(merges, slug)) live.push_back(&record);
  }
  std::sort(live.begin(), live.end(),
            [](const MarkerRecord* a, const MarkerRecord* b) { return js::js_less(a->slug, b->slug); });
  return live;
}

std::vector<MarkerAlias> sorted_marker_aliases(const MarkerAliasMap& aliases) {
  std::vector<MarkerAlias> sorted;
  sorted.reserve(aliases.size());
  for (const auto& [label, evidence] : aliases.entries()) {
    sorted.push_back(MarkerAlias{label, evidence.cited_ref, evidence.cited_quote, sorted_texts(evidence.refs)});
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const MarkerAlias& a, const MarkerAlias& b) { return js::js_less(a.label, b.label); });
  return sorted;
}

// Encoding the pair as JSON keeps the border between the two texts: "ab" with "c" and "a" with
// "bc" would be equal if simply joined. The ref comes first, so the quote decides only between
// equal refs.
std::string evidence_pair_text(std::string_view cited_ref, std::string_view cited_quote) {
  json::array pair;
  pair.emplace_back(cited_ref);
  pair.emplace_back(cited_quote);
  return js::js_stringify(pair);
}

// Refs that came as b, a and refs that came as a, b give the same text, so a mere reordering
// causes no write. The label is a part, so it must be settled before this is called, or the
// fingerprint would describe a label that is about to change.
std::string marker_fingerprint(const MarkerRecord& record) {
  json::array parts;
  parts.reserve(9);
  parts.emplace_back(record.label);
  parts.emplace_back(entity_kind_text(record.entity_kind));
  parts.emplace_back(record.cited_ref);
  parts.emplace_back(record.cited_quote);
  parts.emplace_back(span_array(record.cited_span));
  parts.emplace_back(js::text_array(sorted_texts(record.contains)));
  parts.emplace_back(js::text_array(sorted_texts(record.refs)));
  parts.emplace_back(js::text_array(sorted_texts(record.handles)));
  parts.emplace_back(alias_array(record.aliases));
  return js::js_stringify(parts);
}

void add_marker_alias(MarkerRecord& record, std::string_view label, std::string_view cited_ref,
                      std::string_view cited_quote, std::string ref) {
  auto [entry, fresh] = alias_entry(record, label, cited_ref, cited_quote);
  if (entry == nullptr) return;
  // With ["m2","q"] on file, a mention with ["m1","q"] replaces the evidence, and one with
  // ["m3","q"] leaves it. A fresh entry already holds the given evidence and needs no comparison.
  if (!fresh && js::js_less(evidence_pair_text(cited_ref, cited_quote),
                            evidence_pair_text(entry->cited_ref, entry->cited_quote))) {
    entry->cited_ref = std::string(cited_ref);
    entry->cited_quote = std::string(cited_quote);
  }
  // The ref is added even when the evidence lost the comparison, because the number of refs weighs
  // in the choice of the label.
  entry->refs.insert(ref);
}

void adopt_into_marker(MarkerRecord& record, const MarkerCandidate& candidate, std::string_view cited_ref,
                       std::string_view cited_quote, MarkerSpan span) {
  // Added at marker level first and unconditionally, so the ref is kept here even when a blank
  // label makes the alias step below drop it. This function does not call note_marker_changed; for
  // a record in an index that is up to the caller, since the deferred label settle relies on those
  // notes.
  record.refs.insert(cited_ref);
  if (entity_kind_rank(candidate.entity_kind) > entity_kind_rank(record.entity_kind)) {
    record.entity_kind = candidate.entity_kind;
  }
  // Replaces only an address by something that is not one, so a name already in place stays. The
  // choice is provisional: the next settle picks the label again from all the aliases.
  if (is_mail_address_label(record.label) && !is_mail_address_label(candidate.label)) record.label = candidate.label;
  if (js::js_less(evidence_pair_text(cited_ref, cited_quote),
                  evidence_pair_text(record.cited_ref, record.cited_quote))) {
    record.cited_ref = std::string(cited_ref);
    record.cited_quote = std::string(cited_quote);
    // The span gives offsets for this very quote, so ref, quote and span have to move together.
    record.cited_span = span;
  }
  add_marker_alias(record, candidate.label, cited_ref, cited_quote, std::string(cited_ref));
  for (const std::string& handle : candidate.handles) record.handles.insert(handle);
}

void load_marker_alias(MarkerRecord& record, std::string_view label, std::string_view cited_ref,
                       std::string_view cited_quote, const std::vector<std::string>& refs) {
  // The flag for a new entry is ignored on purpose: evidence already there stays without a
  // comparison, unlike in add_marker_alias.
  MarkerAliasEvidence* entry = alias_entry(record, label, cited_ref, cited_quote).first;
  if (entry == nullptr) return;
  for (const std::string& ref : refs) entry->refs.insert(ref);
}

// The master's slug, label and contains are left alone. The label can still change later, as the
// other's variants now compete in the next settle with their refs.
void absorb_marker_record(MarkerRecord& master, const MarkerRecord& other) {
  for (const std::string& handle : other.handles.texts()) master.handles.insert(handle);
  for (const std::string& ref : other.refs.texts()) master.refs.insert(ref);
  for (const auto& [label, evidence] : other.aliases.entries()) {
    load_marker_alias(master, label, evidence.cited_ref, evidence.cited_quote, evidence.refs.texts());
  }
  if (entity_kind_rank(other.entity_kind) > entity_kind_rank(master.entity_kind)) {
    master.entity_kind = other.entity_kind;
  }
  if (js::js_less(evidence_pair_text(other.cited_ref, other.cited_quote),
                  evidence_pair_text(master.cited_ref, master.cited_quote))) {
    master.cited_ref = other.cited_ref;
    master.cited_quote = other.cited_quote;
    master.cited_span = other.cited_span;
  }
}

std::optional<MarkerRecord> marker_record_from_row(fsl::RowView row) {
  std::string slug = fsl::row_field_text(row, "slug");
  if (slug.empty()) return std::nullopt;
  MarkerRecord record;
  js::ValueView label = row.if_contains("label");
  // Only a missing or null label falls back to the slug; an empty text is kept as it is. This has
  // to run before the next line, which moves the slug away.
  record.label = label == nullptr || label->is_null() ? slug : js::js_to_string(*label);
  record.slug = std::move(slug);
  record.entity_kind = entity_kind_from_text(fsl::row_field_text(row, "entity_kind"));
  record.cited_ref = fsl::row_field_text(row, "cited_ref");
  record.cited_quote = fsl::row_field_text(row, "cited_quote");
  // Without an array the span keeps its default of 0 to 0.
  if (js::ValueView span = row.if_contains("cited_span"); span != nullptr && span->is_array()) {
    record.cited_span = MarkerSpan{span_bound(span->get_array(), 0), span_bound(span->get_array(), 1)};
  }
  record.refs = text_set(member_texts(row, "refs"));
  record.contains = text_set(member_texts(row, "contains"));
  record.handles = text_set(member_texts(row, "handles"));
  js::ValueView aliases = row.if_contains("aliases");
  // The fallback depends on the array being absent or empty, not on how many variants were usable:
  // a filled array whose items are all skipped leaves the record without aliases.
  if (aliases != nullptr && aliases->is_array() && !aliases->get_array().empty()) {
    for (js::ValueView alias : aliases->get_array()) {
      if (!alias.is_object()) continue;
      js::ObjectView object = alias.get_object();
      load_marker_alias(record, fsl::row_field_text(object, "label"), fsl::row_field_text(object, "cited_ref"),
                        fsl::row_field_text(object, "cited_quote"), member_texts(object, "refs"));
    }
  } else {
    // Makes the marker's own label a variant carrying all its refs. Without it the label would not
    // be among the candidates, and the first variant added later would replace it at the next
    // settle, however few refs that variant had.
    const std::string own_label = record.label;
    const std::string own_ref = record.cited_ref;
    const std::string own_quote = record.cited_quote;
    load_marker_alias(record, own_label, own_ref, own_quote, record.refs.texts());
  }
  return record;
}

MarkerView clone_marker(const MarkerRecord& record) {
  // Filled by position, so the order must follow the members of MarkerView. Several neighbours
  // share a type, such as slug and label or refs and handles, and a swap would still compile.
  return MarkerView{record.slug,
                    record.label,
                    sorted_texts(record.contains),
                    record.cited_ref,
                    record.cited_quote,
                    sorted_texts(record.refs),
                    sorted_texts(record.handles),
                    sorted_marker_aliases(record.aliases),
                    record.cited_span,
                    record.entity_kind};
}

json::object identity_marker_payload(const MarkerRecord& record, std::string_view worker_provider) {
  // The object keeps the order of insertion, so moving a line changes the stored text.
  // mint_claim_markers builds the same members in the same order by hand and has to be changed
  // along with this.
  json::object payload;
  payload["slug"] = record.slug;
  payload["label"] = record.label;
  payload["kind"] = "identity";
  payload["entity_kind"] = entity_kind_text(record.entity_kind);
  payload["status"] = "core";
  payload["contains"] = js::text_array(sorted_texts(record.contains));
  payload["cited_ref"] = record.cited_ref;
  payload["cited_quote"] = record.cited_quote;
  payload["cited_span"] = span_array(record.cited_span);
  payload["refs"] = js::text_array(sorted_texts(record.refs));
  payload["handles"] = js::text_array(sorted_texts(record.handles));
  payload["aliases"] = alias_array(record.aliases);
  // The provider is in the row but not in the fingerprint, so a row names the provider of its last
  // write, and a new provider alone causes no new row.
  payload["worker_provider"] = worker_provider;
  return payload;
}

RowDraft identity_marker_draft(std::string_view slug, json::object payload, std::string_view intent_id) {
  RowDraft draft(std::string(kIdentityKeyPrefix) + std::string(slug), std::string(kIdentityMarkerKind),
                 std::string(intent_id), fsl::Epistemic::inferred);
  draft.force = true;
  draft.payload = std::move(payload);
  return draft;
}

namespace {

// Sets the marker's label from its aliases, unless the marker is a tracked project's own
// name, which keeps its label and is not written: false then. The project records are
// read (into `projects`) only when a marker could be such a name.
bool settle_marker_label(const core::fsl::FslIndex& ledger, std::optional<ProjectRecords>& projects,
                         const MarkerIndex& index, std::string_view slug, MarkerRecord& record) {
  // A handle or a kind above other is enough to make the marker an identity of its own, and then
  // the project records are not consulted.
  if (record.entity_kind == EntityKind::other && record.handles.empty()) {
    if (!projects) projects.emplace(project_markers_by_slug(ledger));
    if (is_tracked_project(*projects, slug)) return false;
  }
  // The change is noted only when the label really differs, so settling a marker twice adds no
  // second note and the followers of the changes are not kept busy by it.
  if (const std::string* label = chosen_alias_label(record.aliases); label != nullptr && *label != record.label) {
    record.label = *label;
    note_marker_changed(index, slug);
  }
  return true;
}

// A deferred mint only settles labels: each marker's label depends on its own aliases
// alone, so only the markers put or changed since the last settle can need it, and those
// whose slug was a tracked project then (the project records may have changed since).
// The read mints after every step of every batch; settling every marker there made a
// read's cost per mail grow with the markers on file.
void settle_marker_labels(const core::fsl::FslIndex& ledger, MarkerIndex& index) {
  // Shared by all markers of this run, so the project records are read at most once here, and not
  // at all when no marker needs them.
  std::optional<ProjectRecords> projects;
  auto& entries = index.markers.entries();
  // Keeps labels_held in step with each result: a slug leaves once its marker may carry a chosen
  // label, and enters while it is still a tracked project's name.
  auto settle_at = [&](std::size_t position) {
    auto& [slug, record] = entries[position];
    if (settle_marker_label(ledger, projects, index, slug, record)) {
      index.labels_held.erase(slug);
    } else {
      index.labels_held.insert(slug);
    }
  };
  // Asked for before any label is set, so the notes made by this run come after it. If they bring
  // a marker back next time, its label already matches and nothing more is noted.
  const ChangedMarkers changed = index.labels_settled.next(index);
  if (changed.everything) {
    // Emptied because every marker is visited again, which fills it anew and loses slugs that are
    // no longer in the index.
    index.labels_held = core::OrderedTextSet();
    for (std::size_t position = 0; position < entries.size(); ++position) settle_at(position);
    return;
  }
  // A copy, because settle_at erases from and inserts into labels_held while the loop runs.
  const std::vector<std::string> held = index.labels_held.texts();
  for (const std::string& slug : held) {
    if (const std::optional<std::size_t> position = index.markers.position_of(slug)) {
      settle_at(*position);
    } else {
      index.labels_held.erase(slug);
    }
  }
  // A marker may be both held and changed and is then settled twice; the second pass finds the
  // label in place.
  for (std::size_t position : changed.positions) settle_at(position);
}

}  // namespace

const std::optional<PersonName>& MarkerNameForms::person(std::string_view name) {
  // The lookup works on the view, so a string is built only for a name not seen before. A name
  // that does not split is kept too, as an empty optional, and is not tried again.
  if (const auto found = person_.find(name); found != person_.end()) return found->second;
  return person_.emplace(std::string(name), split_person_name(name)).first->second;
}

const std::string& MarkerNameForms::folded(std::string_view name) {
  if (const auto found = folded_.find(name); found != folded_.end()) return found->second;
  return folded_.emplace(std::string(name), fold_name(name)).first->second;
}

namespace {

// Whether the newest row under the key was written from `from` on with exactly this
// payload and intent: a read that was cut off wrote it at the step this read is at.
bool cut_read_wrote(const core::fsl::FslIndex& ledger, const RowDraft& draft, std::uint64_t from) {
  // Only the newest row counts: if an equal row was followed by a different one, the draft has to
  // be written.
  const core::fsl::SharedRow latest = core::fsl::latest_row_by_key(ledger, draft.key);
  if (!latest) return false;
  const core::fsl::StoredRow& newest = *latest;
  if (core::fsl::row_seq(newest) < from || core::fsl::row_intent_id(newest) != draft.intent_id) return false;
  // Walks the draft's members only, so further members of the stored row do not matter. Values are
  // compared as JSON text, so the order inside lists counts, and a different worker_provider makes
  // the rows differ.
  for (const auto& member : draft.payload) {
    const js::ValueView stored = newest.if_contains(member.key());
    if (stored == nullptr || js::js_stringify(stored) != js::js_stringify(js::ValueView(member.value()))) return false;
  }
  return true;
}

}  // namespace

MarkerWrite mint_identity_markers(core::KlRuntime& runtime, MarkerIndex& index, std::string_view worker_provider) {
  if (index.writes_deferred) {
    settle_marker_labels(runtime.log->index(), index);
    return {};
  }
  // Sorting the slugs makes the order of the written rows independent of the order in which the
  // markers entered the index.
  std::vector<std::string> slugs = first_texts(index.markers.entries());
  std::sort(slugs.begin(), slugs.end(), js::js_less);

  // The project records as they stand before this mint writes anything.
  std::optional<ProjectRecords> projects(project_markers_by_slug(runtime.log->index()));
  for (const std::string& slug : slugs) {
    MarkerRecord* record = index.markers.find(slug);
    // The slugs were taken from this very map and the loop removes none, so a miss means a broken
    // invariant and not bad input.
    if (record == nullptr) throw InternalFault("a key of this map");
    // A tracked project's name is passed over before the fingerprint step, so none is recorded for
    // it, and it is considered afresh in the next run.
    if (!settle_marker_label(runtime.log->index(), projects, index, slug, *record)) continue;
    std::string fingerprint = marker_fingerprint(*record);
    if (const std::string* known = index.fingerprints.find(slug); known != nullptr && *known == fingerprint) continue;
    RowDraft draft = identity_marker_draft(slug, identity_marker_payload(*record, worker_provider));
    // With cut_read_from at 0 the ledger lookup is skipped. When the cut-off read already stored
    // this payload, only the write is left out; the fingerprint is still recorded below.
    if (index.cut_read_from == 0 || !cut_read_wrote(runtime.log->index(), draft, index.cut_read_from)) {
      auto written = write_derived_row(runtime, std::move(draft));
      if (!written) return std::unexpected(std::move(written.error()));
    }
    // Reached only once the row is known to be on the ledger, so a failed write leaves the marker
    // due for the next run.
    index.fingerprints.put(slug, std::move(fingerprint));
  }
  return {};
}

MarkerWrite flush_identity_markers(core::KlRuntime& runtime, MarkerIndex& index, std::string_view worker_provider) {
  // The flag has to be cleared before the mint, which would otherwise settle labels and return
  // without writing.
  const bool deferred = std::exchange(index.writes_deferred, false);
  MarkerWrite written = mint_identity_markers(runtime, index, worker_provider);
  // Put back before the result is returned, so an error result also leaves the deferral as the
  // caller had it.
  index.writes_deferred = deferred;
  return written;
}

MarkerWrite mint_claim_markers(core::KlRuntime& runtime, std::string_view worker_provider, const ClaimMarker& marker) {
  const std::string key = std::string(kIdentityKeyPrefix) + marker.slug;
  // One row under the key is enough to stop, so a claim does not put its thinner content over a
  // marker that a read has built up.
  if (!runtime.log->index().rows_for_key(key).empty()) return {};
  // The same exception as in settle_marker_label; the handles need no test, since a claim's marker
  // has none.
  if (marker.entity_kind == "other" && is_tracked_project(project_markers_by_slug(runtime.log->index()), marker.slug)) {
    return {};
  }
  json::array refs;
  refs.emplace_back(marker.cited_ref);
  json::object alias;
  alias["label"] = marker.label;
  alias["cited_ref"] = marker.cited_ref;
  alias["cited_quote"] = marker.cited_quote;
  // Copied here because the same list is moved into the payload further down; moving it at this
  // point would leave the marker's own refs empty.
  alias["refs"] = refs;
  // A single variant holding the claim's label, evidence and ref, the same shape that
  // marker_record_from_row derives for a row without aliases.
  json::array aliases;
  aliases.emplace_back(std::move(alias));

  json::object payload;
  payload["slug"] = marker.slug;
  payload["label"] = marker.label;
  payload["kind"] = "identity";
  payload["entity_kind"] = marker.entity_kind;
  payload["status"] = "core";
  payload["contains"] = json::array{};
  payload["cited_ref"] = marker.cited_ref;
  payload["cited_quote"] = marker.cited_quote;
  payload["cited_span"] = span_array(marker.span);
  payload["refs"] = std::move(refs);
  payload["handles"] = json::array{};
  payload["aliases"] = std::move(aliases);
  payload["worker_provider"] = worker_provider;
  // No fingerprint is recorded here, so an index that already exists does not learn of this row
  // from this call.
  auto written = write_derived_row(runtime, identity_marker_draft(marker.slug, std::move(payload)));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace ovik_kl::d2
