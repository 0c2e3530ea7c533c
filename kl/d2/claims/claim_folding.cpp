/*
 * Splits gathered claims into those that stand now and those that have become history. Claims are
 * grouped first by rule and subject, then by fold key, and each inner group is settled alone, so a
 * claim competes only with claims that share all three. Groups are visited in UTF-16 key order,
 * not in order of arrival. The other functions supply the fold's inputs: live rows and
 * supersession rulings from the log, and the reading of a row into an entry.
 */
#include "kl/d2/claims/claim_folding.hpp"

#include <algorithm>
#include <array>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace fsl = core::fsl;

namespace {

constexpr std::array<std::string_view, 6> kIdentityAttributes = {"role",    "title",   "phone",
                                                                  "email",   "address", "location"};

// Inner groups of one fold key, in first-appearance order.
template <class Item>
using OrderedGroups = core::OrderedTextMap<std::vector<Item>>;

// The space is added even without a name: a phone attribute gives "attribute phone", while
// "member-of" gives "member-of " with a trailing space. History entries carry this same text.
std::string fold_key_of(const ClaimEntry& entry) {
  std::string key = entry.predicate_kind;
  key += ' ';
  if (entry.attribute_name) key += *entry.attribute_name;
  return key;
}

// A missing date reads as empty text and so sorts before the dated entries; equal dates fall back
// to the claim key.
bool history_less(const HistoryEntry& a, const HistoryEntry& b) {
  const std::string_view at_a = a.asserted_at ? std::string_view(*a.asserted_at) : std::string_view();
  const std::string_view at_b = b.asserted_at ? std::string_view(*b.asserted_at) : std::string_view();
  const auto order = js::js_compare_strings(at_a, at_b);
  if (order != 0) return order < 0;
  return js::js_less(a.claim_ref, b.claim_ref);
}

// The claims of one fold key that stay current, after the rulings, the authored claims
// and the latest evidence date have spoken; the others go to the history or vanish.
std::vector<ClaimEntry> settle_fold_key(std::vector<ClaimEntry> entries, std::string_view fold_key,
                                        const SupersessionMap& supersessions, std::vector<HistoryEntry>& history) {
  std::vector<ClaimEntry> remaining;
  remaining.reserve(entries.size());
  for (ClaimEntry& entry : entries) {
    // A ruling with an empty replacing key is still found here, so a bare retraction also takes
    // the claim out of the current view.
    if (const std::string* replacing = supersessions.find(entry.claim_ref)) {
      push_history_entry(history, fold_key, entry, *replacing);
    } else {
      remaining.push_back(std::move(entry));
    }
  }
  // This is asked after the rulings have run, so an authored claim that was superseded no longer
  // pushes out the extracted ones.
  const bool any_authored = std::any_of(remaining.begin(), remaining.end(), [](const ClaimEntry& e) { return e.authored; });
  if (any_authored) {
    // An owner's own statement stands over extraction; the extracted claims leave no
    // history because nothing superseded them on the ledger.
    std::erase_if(remaining, [](const ClaimEntry& e) { return !e.authored; });
  } else if (remaining.size() > 1 &&
             std::all_of(remaining.begin(), remaining.end(), [](const ClaimEntry& e) { return e.asserted_at.has_value(); })) {
    // The date rule needs at least two claims, all dated. With "2024-01-01", "2024-03-01" and one
    // undated claim, all three stay, since the undated one cannot be ranked.
    std::string_view newest = *remaining.front().asserted_at;
    for (const ClaimEntry& entry : remaining) {
      // Dates are compared as text and not parsed, so the result follows time only where text
      // order does, as with "2024-01-31" before "2024-03-01".
      if (js::js_less(newest, *entry.asserted_at)) newest = *entry.asserted_at;
    }
    // The view points into one of the entries, and the loop below moves entries away, so the text
    // is copied first.
    const std::string latest(newest);
    std::vector<ClaimEntry> kept;
    for (ClaimEntry& entry : remaining) {
      // Claims that share the latest date all stay: of "2024-01-01", "2024-03-01" and
      // "2024-03-01", two are kept and one goes to the history.
      if (*entry.asserted_at == latest) {
        kept.push_back(std::move(entry));
      } else {
        // No ruling replaced this claim, only a later date, so its history entry names no
        // successor.
        push_history_entry(history, fold_key, entry, std::nullopt);
      }
    }
    remaining = std::move(kept);
  }
  std::stable_sort(remaining.begin(), remaining.end(), [](const ClaimEntry& a, const ClaimEntry& b) {
    const auto order = js::js_compare_strings(a.value, b.value);
    if (order != 0) return order < 0;
    return js::js_less(a.claim_ref, b.claim_ref);
  });
  return remaining;
}

// The result points into the given groups, so they must outlive it and gain no new keys while it
// is in use.
template <class Groups>
std::vector<const typename Groups::Entry*> groups_in_key_order(const Groups& groups) {
  std::vector<const typename Groups::Entry*> ordered;
  ordered.reserve(groups.size());
  for (const auto& entry : groups.entries()) ordered.push_back(&entry);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return js::js_less(a->first, b->first); });
  return ordered;
}

}  // namespace

std::string_view claim_via_name(ClaimVia via) {
  switch (via) {
    case ClaimVia::subject: return "subject";
    case ClaimVia::holder: return "holder";
    case ClaimVia::member: return "member";
    case ClaimVia::link: return "link";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a number.
  return "subject";
}

fsl::SharedRowList live_entity_claims(const core::KlRuntime& runtime) {
  // Many readers ask within one hold of the engine lock, and the answer changes only
  // with the rows: the log keeps it for its row count.
  static constexpr fsl::DerivedViewTag kLiveEntityClaims{"live entity claims"};
  return fsl::SharedRowList(runtime.log->derived_view<std::vector<fsl::SharedRow>>(kLiveEntityClaims, [&runtime] {
    // Retracted rows are dropped after the newest row of each key is chosen, so a retraction hides
    // its key instead of bringing an older row back.
    return fsl::drop_retracted_rows(fsl::current_rows_of_schema(runtime.log->index(), "entity-claim"));
  }));
}

// Unlike the list above, this map is built anew on each call; a caller that folds many subjects
// can fetch it once and pass it to each fold.
SupersessionMap live_claim_supersessions(const core::KlRuntime& runtime) {
  return supersession_map(fsl::current_rows_of_schema(runtime.log->index(), "claim-supersession"));
}

bool is_identity_claim(std::string_view predicate_kind, std::optional<std::string_view> attribute_name) {
  if (predicate_kind == "represents" || predicate_kind == "member-of") return true;
  if (predicate_kind != "attribute" || !attribute_name) return false;
  return std::find(kIdentityAttributes.begin(), kIdentityAttributes.end(), *attribute_name) !=
         kIdentityAttributes.end();
}

ClaimEntry record_claim_from_row(fsl::RowView row) {
  ClaimEntry entry;
  std::string name;
  if (js::ValueView attributes = row.if_contains("attributes"); attributes && attributes->is_object()) {
    name = fsl::row_field_text(attributes->get_object(), "name");
  }
  entry.predicate_kind = fsl::row_field_text(row, "predicate_kind");
  if (entry.predicate_kind == "attribute" && !name.empty()) entry.attribute_name = std::move(name);
  entry.holder = fsl::row_field_text(row, "holder");
  entry.settledness = fsl::row_field_text(row, "settledness");
  entry.value = fsl::row_field_text(row, "value");
  entry.object_slug = fsl::row_field_truthy_text(row, "object_slug");
  // An empty date becomes no date, and one undated entry is enough to switch off the latest-date
  // rule for its fold key.
  entry.asserted_at = fsl::row_field_truthy_text(row, "asserted_at");
  entry.claim_ref = fsl::row_field_text(row, "_key");
  entry.cited_ref = fsl::row_field_text(row, "cited_ref");
  js::ValueView epistemic = row.if_contains("_epistemic");
  // A missing, non-text or different class leaves the claim unauthored, so it gives way to any
  // authored claim of the same fold key.
  entry.authored = epistemic && epistemic->is_string() && epistemic->get_string() == "observed";
  return entry;
}

void push_history_entry(std::vector<HistoryEntry>& history, std::string_view fold_key, const ClaimEntry& entry,
                        std::optional<std::string_view> replacing_key) {
  HistoryEntry item;
  item.fold_key = std::string(fold_key);
  item.value = entry.value;
  item.asserted_at = entry.asserted_at;
  // An empty key is treated like none, so the entry of a bare retraction looks the same as that of
  // a claim displaced by date.
  if (replacing_key && !replacing_key->empty()) item.superseded_by = std::string(*replacing_key);
  item.claim_ref = entry.claim_ref;
  history.push_back(std::move(item));
}

FoldedClaims fold_attribute_claims(std::span<const GatheredClaim> claims, const SupersessionMap& supersessions) {
  OrderedGroups<const GatheredClaim*> groups;
  for (const GatheredClaim& claim : claims) {
    // The rule's number leads the key: a link claim about "acme" falls under "3 acme", a subject
    // claim under "0 acme". The cast yields one digit, so it holds for values up to 9.
    std::string key(1, static_cast<char>('0' + static_cast<int>(claim.via)));
    key += ' ';
    key += claim.subject_slug;
    groups.slot(key).push_back(&claim);
  }

  FoldedClaims folded;
  for (const auto* group : groups_in_key_order(groups)) {
    // The rule is part of the group key, so the first claim speaks for the whole group; a group is
    // never empty because its slot is filled as soon as it is made.
    const ClaimVia via = group->second.front()->via;
    OrderedGroups<ClaimEntry> by_fold_key;
    for (const GatheredClaim* claim : group->second) {
      ClaimEntry entry = record_claim_from_row(*claim->row);
      // The key is computed from the entry before the entry is moved into the group.
      by_fold_key.slot(fold_key_of(entry)).push_back(std::move(entry));
    }
    std::vector<ClaimEntry> current;
    std::vector<HistoryEntry> history;
    for (const auto* inner : groups_in_key_order(by_fold_key)) {
      // The ordered list gives read-only access, so the group is looked up again to let its
      // entries be moved out.
      std::vector<ClaimEntry>& entries = *by_fold_key.find(inner->first);
      for (ClaimEntry& entry : settle_fold_key(std::move(entries), inner->first, supersessions, history)) {
        current.push_back(std::move(entry));
      }
    }
    std::stable_sort(history.begin(), history.end(), history_less);
    for (ClaimEntry& entry : current) {
      entry.via = via;
      folded.current.push_back(std::move(entry));
    }
    for (HistoryEntry& entry : history) folded.history.push_back(std::move(entry));
  }
  // The groups were appended one after another, so the joined history needs its own sort by date
  // and claim key.
  std::stable_sort(folded.history.begin(), folded.history.end(), history_less);
  return folded;
}

}  // namespace ovik_kl::d2
