/*
 * Answers which artifact a source message brought and which message brought an artifact first,
 * then groups artifacts by thread and batch items by ref. Ledger rows enter through `fold_rows`,
 * which hands each envelope or delivery row to its own fold; the full build and the cache's
 * catch-up share that path. Lookups walk from an overlay down the `base_` chain and stop at the
 * first layer that has an answer, while writes touch only the layer they are called on. Rows must
 * be folded in ledger order, because later ones replace earlier ones.
 */
#include "kl/d2/intake/envelope_index.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/intake/delivery.hpp"
#include "kl/js/date.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;
namespace json = boost::json;

namespace {

template <class Value>
const Value* find_in(const core::TextMap<Value>& map, std::string_view key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

std::string EnvelopeIndex::pair_key(std::string_view source_provider, std::string_view source_id) {
  // Length-prefixed, so no provider text can run into its id.
  std::string key = std::to_string(source_provider.size());
  // Provider "ab" with id "c" gives "2:abc", while "a" with "bc" gives "1:abc"; without the length
  // both would be "abc".
  key += ':';
  key += source_provider;
  key += source_id;
  return key;
}

std::optional<std::string_view> EnvelopeIndex::artifact_for_source(std::string_view source_provider,
                                                                   std::string_view source_id) const {
  const std::string key = pair_key(source_provider, source_id);
  // The nearest layer wins before the kind of source does: an arrival recorded in an overlay
  // outranks even a delivery row of its base. The returned view points into the map's own string,
  // so it must not be kept past a change to that entry.
  for (const EnvelopeIndex* index = this; index != nullptr; index = index->base_) {
    if (const std::string* ref = find_in(index->recorded_sources_, key)) return *ref;
    if (const std::string* ref = find_in(index->delivery_sources_, key)) return *ref;
    if (const std::string* ref = find_in(index->envelope_sources_, key)) return *ref;
  }
  return std::nullopt;
}

const FirstArrival* EnvelopeIndex::first_arrival(std::string_view artifact_ref) const {
  for (const EnvelopeIndex* index = this; index != nullptr; index = index->base_) {
    // An overlay's entry hides the base's entry for the same artifact, so the base never has to be
    // changed.
    if (const FirstArrival* first = find_in(index->first_, artifact_ref)) return first;
  }
  return nullptr;
}

bool EnvelopeIndex::is_first_source(std::string_view artifact_ref, std::string_view source_provider,
                                    std::string_view source_id) const {
  const FirstArrival* first = first_arrival(artifact_ref);
  return first != nullptr && first->source_provider == source_provider && first->source_id == source_id;
}

bool EnvelopeIndex::is_earlier(std::string_view artifact_ref, std::optional<std::string_view> sent_at) const {
  const FirstArrival* first = first_arrival(artifact_ref);
  if (first == nullptr) return true;
  // A missing time and one that does not parse both end up empty here and are treated alike.
  std::optional<js::EpochMs> given = sent_at ? js::js_date_parse(*sent_at) : std::nullopt;
  if (!first->sent_at) return given.has_value();
  std::optional<js::EpochMs> stored = js::js_date_parse(*first->sent_at);
  // Strictly smaller, so on equal times the arrival already stored stays first.
  if (given && stored) return *given < *stored;
  return given.has_value() && !stored.has_value();
}

void EnvelopeIndex::record_arrival(std::string_view artifact_ref, std::string_view source_provider,
                                   std::string_view source_id, std::optional<std::string> sent_at) {
  // The message leads to the artifact even when it does not become the first arrival below.
  recorded_sources_.insert_or_assign(pair_key(source_provider, source_id), std::string(artifact_ref));
  const std::optional<std::string_view> time =
      sent_at ? std::optional<std::string_view>(*sent_at) : std::nullopt;
  // The first test lets the same message update its own time: with 10:00 stored, a repeat at 11:00
  // is not earlier but still replaces it. `time` views into `sent_at`, so both tests must finish
  // before the move below.
  if (is_first_source(artifact_ref, source_provider, source_id) || is_earlier(artifact_ref, time)) {
    first_.insert_or_assign(std::string(artifact_ref),
                            FirstArrival{std::string(source_provider), std::string(source_id), std::move(sent_at)});
  }
}

void EnvelopeIndex::fold_envelope_row(const fsl::FslIndex& index, fsl::RowView row) {
  auto ref = fsl::row_field_string(row, "artifact_ref");
  auto provider = fsl::row_field_string(row, "source_provider");
  auto id = fsl::row_field_string(row, "source_id");
  // A row that lacks one of the three fields adds no source, but still leads to a fresh pick
  // below.
  if (ref && provider && id) envelope_sources_.insert_or_assign(pair_key(*provider, *id), std::string(*ref));

  // The first arrival is the pick over the key's whole history, which this row joined.
  std::vector<fsl::SharedRow> group;
  for (const fsl::SharedRow& stored : index.rows_for_key(fsl::row_key(row))) {
    if (fsl::row_of_known_version(*stored, kEnvelopeKind)) group.push_back(stored);
  }
  std::optional<EnvelopePick> pick = pick_envelope(group);
  if (!pick) return;
  // `chosen` is a position in the filtered `group`, not in the key's full history.
  fsl::RowView chosen = *group[pick->chosen];
  auto chosen_ref = fsl::row_field_string(chosen, "artifact_ref");
  if (!chosen_ref) return;
  ArtifactEnvelopeRow envelope = parse_envelope_row(chosen);
  if (envelope.source_provider && envelope.source_id) {
    first_.insert_or_assign(std::string(*chosen_ref), FirstArrival{std::move(*envelope.source_provider),
                                                                   std::move(*envelope.source_id),
                                                                   std::move(envelope.sent_at)});
  } else if (auto stale = first_.find(*chosen_ref); stale != first_.end()) {
    // The pick names no complete source, so an older entry would keep crediting a message that the
    // pick does not name.
    first_.erase(stale);
  }
}

void EnvelopeIndex::fold_delivery_row(fsl::RowView row) {
  // Only the newest row of a delivery key counts; this one replaces the key's last.
  std::string key(fsl::row_key(row));
  // If the key's last row named pair P and this one names Q, P is dropped, and a lookup of P falls
  // back to its envelope row, if there is one.
  if (auto previous = delivery_pairs_.find(key); previous != delivery_pairs_.end()) {
    delivery_sources_.erase(previous->second);
    delivery_pairs_.erase(previous);
  }
  auto ref = fsl::row_field_string(row, "artifact_ref");
  auto provider = fsl::row_field_string(row, "source_provider");
  auto id = fsl::row_field_string(row, "source_id");
  // By now the old pair is gone, so an incomplete row leaves its key with no delivery source.
  if (!ref || !provider || !id) return;
  std::string pair = pair_key(*provider, *id);
  // `pair` is copied here and moved on the next line, so the two inserts cannot swap places.
  delivery_sources_.insert_or_assign(pair, std::string(*ref));
  delivery_pairs_.insert_or_assign(std::move(key), std::move(pair));
}

std::size_t EnvelopeIndex::fold_rows(const fsl::FslIndex& index, std::span<const fsl::SharedRow> rows,
                                     std::size_t from) {
  for (std::size_t i = from; i < rows.size(); ++i) {
    fsl::RowView row = *rows[i];
    if (fsl::row_of_known_version(row, kEnvelopeKind)) {
      fold_envelope_row(index, row);
    } else if (fsl::row_of_known_version(row, kDeliveryKind)) {
      fold_delivery_row(row);
    }
  }
  // Rows of other kinds or unknown versions count as passed too, so a later call starting here
  // does not visit them again.
  return rows.size();
}

EnvelopeIndex envelope_index(const fsl::FslLog& log) {
  EnvelopeIndex index;
  index.fold_rows(log.index(), log.rows(), 0);
  return index;
}

const EnvelopeIndex& EnvelopeIndexCache::current(const fsl::FslLog& log) {
  // `from` is where the last catch-up stopped, and the position returned by `fold_rows` is where
  // the next one starts.
  return follower_.current(log, [&](EnvelopeIndex& index, const std::vector<fsl::SharedRow>& rows, std::size_t from) {
    return index.fold_rows(log.index(), rows, from);
  });
}

core::OrderedTextMap<std::vector<std::string>> envelopes_by_thread(std::span<const fsl::SharedRow> rows) {
  using Entry = std::pair<std::string, std::string>;  // (ref, sent_at)
  core::TextMap<std::size_t> slot;
  std::vector<std::string> threads;
  std::vector<std::vector<Entry>> entries;
  for (const fsl::SharedRow& row : rows) {
    std::string_view thread = fsl::row_field_string(*row, "thread_key").value_or(std::string_view());
    std::string_view ref = fsl::row_field_string(*row, "artifact_ref").value_or(std::string_view());
    if (thread.empty() || ref.empty()) continue;
    // `entries.size()` is the slot a new thread is about to take; a known thread keeps its old
    // slot. `threads` and `entries` grow together, so one slot serves both.
    auto [at, fresh] = slot.try_emplace(std::string(thread), entries.size());
    if (fresh) {
      threads.emplace_back(thread);
      entries.emplace_back();
    }
    entries[at->second].emplace_back(std::string(ref),
                                     std::string(fsl::row_field_string(*row, "sent_at").value_or(std::string_view())));
  }
  core::OrderedTextMap<std::vector<std::string>> index;
  for (std::size_t t = 0; t < threads.size(); ++t) {
    std::vector<Entry>& list = entries[t];
    // Compares text, not parsed times as `is_earlier` does: "09:00Z" sorts before "10:00+02:00" on
    // the same day, though the latter is 08:00Z.
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return js::js_less(a.second, b.second); });
    std::vector<std::string> refs;
    refs.reserve(list.size());
    for (Entry& entry : list) refs.push_back(std::move(entry.first));
    index.put(std::move(threads[t]), std::move(refs));
  }
  return index;
}

core::OrderedTextMap<std::string> thread_of_artifact(const fsl::FslLog& log) {
  // Reducing to one row per artifact first keeps an artifact whose rows name different threads
  // from being listed under several.
  const core::OrderedTextMap<fsl::SharedRow> picked = envelopes_by_artifact(log.index());
  std::vector<fsl::SharedRow> rows;
  rows.reserve(picked.size());
  for (const auto& [ref, row] : picked.entries()) rows.push_back(row);
  const core::OrderedTextMap<std::vector<std::string>> by_thread = envelopes_by_thread(rows);
  core::OrderedTextMap<std::string> threads;
  for (const auto& [thread, refs] : by_thread.entries()) {
    for (const std::string& ref : refs) threads.put(ref, thread);
  }
  return threads;
}

void participants_by_ref(core::TextMap<std::vector<Participant>>& map, std::span<const EnvelopeItem> items) {
  for (const EnvelopeItem& item : items) {
    // An item without participants leaves an entry already in `map` untouched.
    if (item.values.participants) map.insert_or_assign(item.artifact_ref, *item.values.participants);
  }
}

void caller_class_by_ref(core::TextMap<bool>& map, std::span<const EnvelopeItem> items) {
  for (const EnvelopeItem& item : items) {
    // No entry means the caller gave no class, which differs from false, a class other than bulk.
    if (item.values.caller_class) map.insert_or_assign(item.artifact_ref, *item.values.caller_class == CallerClass::bulk);
  }
}

}  // namespace ovik_kl::d2
