/*
 * Reads the ledger index for backfill history and owner addresses, and builds small lookup
 * closures over maps the caller holds. The ledger readers treat absent or wrongly typed fields as
 * no match instead of an error, so odd rows are passed over. The closures capture their maps by
 * reference: they see later changes to them and must not outlive them.
 */
#include "kl/d2/follow_up/follow_up_readers.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/date.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

std::uint64_t next_backfill_run_number(const core::KlRuntime& runtime, std::string_view project_slug) {
  core::OrderedTextSet keys;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(runtime.log->index(), "project-backfill-run")) {
    js::ValueView slug = row->if_contains("project_slug");
    if (slug == nullptr || !slug->is_string() || slug->get_string() != project_slug) continue;
    // The set collapses rows that share a key, so a run written more than once counts once. Rows
    // with keys a, a and b give two keys and the next number 3; a project with no rows gets 1.
    keys.insert(fsl::row_field_text(*row, "_key"));
  }
  return keys.size() + 1;
}

fsl::SharedRow latest_backfill_run(const core::KlRuntime& runtime, std::string_view project_slug) {
  const std::vector<fsl::SharedRow> runs = fsl::rows_of_schema(runtime.log->index(), "project-backfill-run");
  // Walks from the back because later rows are the newer ones, so the first match ends the search.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    js::ValueView slug = (*run)->if_contains("project_slug");
    if (slug != nullptr && slug->is_string() && slug->get_string() == project_slug) return *run;
  }
  return nullptr;
}

void backfill_clock_read(const core::KlRuntime& runtime, std::optional<std::string>& slot,
                         std::optional<BackfillClockReading>& reading) {
  if (!slot) return;
  const std::string slug = std::move(*slot);
  // Moving the string out leaves the optional engaged, so without this reset a second call would
  // read again with a moved-from slug.
  slot.reset();
  reading = BackfillClockReading{js::js_iso_string(runtime.clock()).value_or(""), latest_backfill_run(runtime, slug)};
}

core::OrderedTextSet owner_address_set(const core::KlRuntime& runtime) {
  core::OrderedTextSet addresses = prospects_by_handle(*runtime.log);
  const std::vector<std::string> owners = identity_marker_records(*runtime.log);
  // Without a usable owner slug, identity row or handles array, the result is the prospects'
  // addresses alone.
  if (owners.empty() || owners.front().empty()) return addresses;
  const fsl::SharedRow row = fsl::latest_row_by_key(runtime.log->index(), "d2:identity:" + owners.front());
  if (!row) return addresses;
  js::ValueView handles = row->if_contains("handles");
  if (handles == nullptr || !handles->is_array()) return addresses;
  for (js::ValueView handle : handles->get_array()) {
    // Handles that yield no canonical address are dropped.
    if (std::optional<std::string> address = canonical_address(js::js_to_string(handle))) addresses.insert(*address);
  }
  return addresses;
}

std::expected<OfferResult, core::GateError> offer_spread_suggestion(core::KlRuntime& runtime,
                                                                    std::string_view intent_id, TermSpreadOffer spread) {
  spread.offer.rationale = fmt::format("{} claims across {} threads", spread.claims, spread.threads);
  return offer_project_suggestion(runtime, intent_id, spread.offer);
}

std::function<std::string(std::string_view)> project_or_vocabulary_canonical(const ProjectRecords& tracked,
                                                                            const VocabFold& vocabulary) {
  return [&tracked, &vocabulary](std::string_view name) {
    // Tracked projects are checked first, so a name also known to the vocabulary still follows its
    // project merge.
    if (tracked.contains(name)) return resolve_project_merge(tracked, name);
    return vocab_canonical(vocabulary, name);
  };
}

std::function<bool(std::string_view)> project_membership_test(const ProjectRecords& tracked) {
  return [&tracked](std::string_view name) { return tracked.contains(name); };
}

std::function<std::vector<ClaimProjectLink>(std::string_view)> list_lookup(
    const core::OrderedTextMap<std::vector<ClaimProjectLink>>& lists) {
  return [&lists](std::string_view key) { return map_get_cloned_list(lists, key); };
}

}  // namespace ovik_kl::d2
