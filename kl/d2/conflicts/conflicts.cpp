/*
 * Rebuilds, from ledger rows alone, the list of refine conflicts that still need attention, and
 * answers who may decide one. The listing joins conflict, resolution and correction rows in memory
 * by conflict reference, drops what is settled and sorts the rest. Questions about a single
 * conflict instead look up the newest row under a key derived from the reference, so the key
 * builders must match what the writers of those rows use. No state survives a call; an answer is
 * only as fresh as the ledger it was given.
 */
#include "kl/d2/conflicts/conflicts.hpp"

#include <algorithm>
#include <optional>

#include "kl/core/delegations.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The schema a claim row must carry before its value is quoted in a record built from a resolution
// alone.
constexpr std::string_view kAuthoredOverrideSchema = "authored-override";

// Code-unit order differs from byte order: a character above U+FFFF starts with a surrogate and so
// sorts before U+E000, although its UTF-8 bytes sort after it.
std::vector<std::string> sorted_resolvers(const core::OrderedTextSet& resolvers) {
  std::vector<std::string> sorted = resolvers.texts();
  std::stable_sort(sorted.begin(), sorted.end(), js::js_less);
  return sorted;
}

// An upheld claim needs no follow-up, and neither does a resolution with a missing or unknown
// disposition: both count as settled here.
bool pending_correction(std::string_view disposition) {
  return disposition == kSupersedeClaim || disposition == kAuthorNew;
}

// The sorted resolvers of each claim key met so far: the conflicts of one claim share
// their list, built once from the grants.
class ConflictResolverLists {
 public:
  explicit ConflictResolverLists(std::vector<core::Delegation> grants) : grants_(std::move(grants)) {}
  const std::vector<std::string>& of(const std::string& target) {
    auto found = lists_.find(target);
    if (found == lists_.end()) {
      // The list is built at the first request for a target; both callers copy it into their
      // record straight away.
      found = lists_.emplace(target, sorted_resolvers(conflict_resolvers(grants_, target))).first;
    }
    return found->second;
  }

 private:
  std::vector<core::Delegation> grants_;
  core::TextMap<std::vector<std::string>> lists_;
};

// `resolved` comes from the caller, since the conflict row itself does not tell whether a decision
// stands.
ConflictRecord record_from_conflict(ConflictResolverLists& resolvers, std::string_view key, fsl::RowView conflict,
                                    bool resolved) {
  ConflictRecord record;
  record.conflict_ref = std::string(key);
  record.neighbor_article = fsl::row_field_text(conflict, "neighbor_article");
  record.authored_claim = fsl::row_field_text(conflict, "authored_claim");
  record.authored_claim_key = fsl::row_field_text(conflict, "authored_claim_key");
  record.contradicting_quote = fsl::row_field_text(conflict, "contradicting_quote");
  record.routed_to = fsl::row_field_text(conflict, "routed_to");
  record.resolvers = resolvers.of(record.authored_claim_key);
  record.resolved = resolved;
  return record;
}

// A resolution outlived its refine-conflict row (or was written for a reference no
// conflict row carries): what the list can still say of it comes from the key and the
// claim the resolution names.
ConflictRecord record_from_resolution(const fsl::FslLog& ledger, ConflictResolverLists& resolvers, std::string_view key,
                                      fsl::RowView resolution) {
  ConflictRecord record;
  record.conflict_ref = std::string(key);
  // For "d2:refine:conflict:alpha:0123456789ab" the suffix is "alpha:0123456789ab" and the article
  // "alpha". A suffix without a colon is taken whole, because `substr` accepts `npos` as its
  // length.
  std::string rest = conflict_ref_suffix(key);
  record.neighbor_article = rest.substr(0, rest.find(':'));
  record.authored_claim_key = fsl::row_field_text(resolution, "authored_claim_key");
  fsl::SharedRow claim = fsl::latest_row_by_key(ledger.index(), record.authored_claim_key);
  // The claim key may now hold no row or one of another schema; the claim text then stays empty
  // rather than showing an unrelated value. The contradicting quote stays empty in either case, as
  // it is not looked up here.
  if (claim && fsl::row_schema(*claim) == kAuthoredOverrideSchema) {
    record.authored_claim = fsl::row_field_text(*claim, "value");
  }
  record.routed_to = "owner";
  record.resolvers = resolvers.of(record.authored_claim_key);
  record.resolved = true;
  return record;
}

}  // namespace

std::string conflict_ref_suffix(std::string_view conflict_ref) {
  std::string suffix(conflict_ref);
  if (auto at = suffix.find(kRefineConflictKeyPrefix); at != std::string::npos) {
    suffix.erase(at, kRefineConflictKeyPrefix.size());
  }
  return suffix;
}

// "d2:refine:conflict:a:12" gives "d2:conflict-resolution:a:12", and so does the bare "a:12": both
// spellings of a reference meet at one key.
std::string conflict_resolution_key(std::string_view conflict_ref) {
  return "d2:conflict-resolution:" + conflict_ref_suffix(conflict_ref);
}

std::string conflict_correction_key(std::string_view conflict_ref) {
  return "d2:conflict-correction:" + conflict_ref_suffix(conflict_ref);
}

core::OrderedTextSet conflict_resolvers(std::span<const core::Delegation> delegations, std::string_view target) {
  const std::string_view operation = core::authoring_operation_name(core::AuthoringOperation::resolve_conflict);
  core::OrderedTextSet resolvers;
  // The owner enters before any grant is looked at, so the set is never empty, even without
  // delegations.
  resolvers.insert(core::kOwner);
  for (const core::Delegation& delegation : delegations) {
    // Only grants made directly by the owner count; one that a grantee passes on adds nobody.
    if (delegation.grantor != core::kOwner) continue;
    if (std::find(delegation.operations.begin(), delegation.operations.end(), operation) ==
        delegation.operations.end())
      continue;
    // The scope is a plain prefix with no notion of segments: "claim:a" admits "claim:a:1" and
    // also "claim:ab".
    if (!delegation.scope || target.starts_with(*delegation.scope)) resolvers.insert(delegation.grantee);
  }
  return resolvers;
}

core::OrderedTextSet conflict_resolvers(const fsl::FslLog& ledger, std::string_view target) {
  return conflict_resolvers(core::current_delegations(ledger), target);
}

std::vector<ConflictRecord> list_conflicts(const fsl::FslLog& ledger) {
  const fsl::FslIndex& index = ledger.index();

  core::OrderedTextMap<fsl::SharedRow> conflicts;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, kRefineConflictSchema)) {
    js::ValueView key = row->if_contains("_key");
    if (key == nullptr || !key->is_string()) throw InternalFault("the shape check guaranteed a string");
    conflicts.put(std::string(key->get_string()), row);
  }

  core::OrderedTextMap<fsl::SharedRow> resolutions;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index, kConflictResolutionSchema)) {
    // Resolutions are joined by their `conflict_ref` field, not by their own key, so that field
    // must hold the full reference, prefix included, to meet its conflict row.
    resolutions.put(fsl::row_field_text(*row, "conflict_ref"), row);
  }

  const core::OrderedTextSet corrected =
      conflict_ref_set(fsl::current_rows_of_schema(index, kConflictCorrectionSchema));

  // The views point into the keys held by the two maps, so neither map may change until the
  // records are built.
  std::vector<std::string_view> keys;
  keys.reserve(conflicts.entries().size() + resolutions.entries().size());
  for (const auto& entry : conflicts.entries()) keys.push_back(entry.first);
  for (const auto& entry : resolutions.entries()) {
    // Resolutions without a conflict row join the list too, so a decision awaiting its correction
    // does not vanish with its conflict; the test keeps a shared reference from appearing twice.
    if (!conflicts.contains(entry.first)) keys.push_back(entry.first);
  }

  ConflictResolverLists resolvers(core::current_delegations(ledger));
  std::vector<ConflictRecord> records;
  for (std::string_view key : keys) {
    // The correction is tested first and ends the matter whatever the other two rows say.
    if (corrected.contains(key)) continue;
    const fsl::SharedRow* conflict = conflicts.find(key);
    const fsl::SharedRow* resolution = resolutions.find(key);
    if (resolution == nullptr) {
      if (conflict == nullptr) throw InternalFault("a ref comes from one of the two maps");
      records.push_back(record_from_conflict(resolvers, key, **conflict, false));
      continue;
    }
    // "uphold-claim" leaves the list at once, while "supersede-claim" and "author-new" stay,
    // marked resolved, until a correction row appears.
    if (!pending_correction(fsl::row_field_text(**resolution, "disposition"))) continue;
    if (conflict != nullptr) {
      records.push_back(record_from_conflict(resolvers, key, **conflict, true));
    } else {
      records.push_back(record_from_resolution(ledger, resolvers, key, **resolution));
    }
  }

  // The sort is stable, so references the collation treats as equal keep the order of `keys`,
  // conflict rows first.
  std::stable_sort(records.begin(), records.end(), [](const ConflictRecord& a, const ConflictRecord& b) {
    return js::root_collator_compare(a.conflict_ref, b.conflict_ref) < 0;
  });
  return records;
}

std::vector<ConflictRecord> list_conflicts(const core::KlRuntime& runtime) { return list_conflicts(*runtime.log); }

fsl::SharedRow standing_conflict_resolution(const fsl::FslLog& ledger, std::string_view conflict_ref) {
  fsl::SharedRow row = fsl::latest_row_by_key(ledger.index(), conflict_resolution_key(conflict_ref));
  if (!row || fsl::row_schema(*row) != kConflictResolutionSchema) return nullptr;
  return row;
}

// For "agent-a", its own "author-new" resolution leaves the conflict open, while its own
// "uphold-claim" or any decision by "agent-b" closes it. A reference with no rows at all also
// answers true: neither the existence of the conflict nor the resolver's delegation is tested
// here.
bool conflict_open_to(const fsl::FslLog& ledger, std::string_view conflict_ref, std::string_view resolver) {
  const fsl::SharedRow correction = fsl::latest_row_by_key(ledger.index(), conflict_correction_key(conflict_ref));
  if (correction && fsl::row_schema(*correction) == kConflictCorrectionSchema) return false;
  const fsl::SharedRow resolution = standing_conflict_resolution(ledger, conflict_ref);
  if (!resolution) return true;
  return fsl::row_field_text(*resolution, "requester") == resolver &&
         pending_correction(fsl::row_field_text(*resolution, "disposition"));
}

std::vector<ConflictRecord> conflicts_resolvable_by(std::vector<ConflictRecord> records, std::string_view name) {
  std::erase_if(records, [name](const ConflictRecord& record) {
    return std::find(record.resolvers.begin(), record.resolvers.end(), name) == record.resolvers.end();
  });
  return records;
}

}  // namespace ovik_kl::d2
