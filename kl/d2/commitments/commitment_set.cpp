/*
 * Reads merges, act events, live claims and owner slugs from the ledger, hands them to
 * `assemble_commitments` and stores the result by id. In between, a pass over the assembled
 * commitments follows the ref of the deciding act back to its ledger row to fill in who recorded
 * it.
 */
#include "kl/d2/commitments/commitment_set.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/commitments/commitment_events.hpp"
#include "kl/d2/commitments/row_requester.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/supersession.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

/// The act-row suffix of the owner's act that decided the state, when an owner act did.
std::string_view deciding_act_suffix(const Commitment& commitment) {
  // Tested before `set_by`, so an open commitment gets its suffix whoever is named there. The
  // other states count only when the owner set them, and an empty answer makes the caller skip the
  // commitment.
  if (commitment.state == CommitmentState::open) return ":acceptance";
  if (commitment.set_by != CommitmentSetBy::owner) return {};
  if (commitment.state == CommitmentState::declined) return ":decline";
  if (commitment.state == CommitmentState::done) return ":closure";
  return {};
}

}  // namespace

std::vector<fsl::SharedRow> commitment_claim_rows(const fsl::FslLog& log) {
  const fsl::FslIndex& index = log.index();
  const SupersessionMap superseded = supersession_map(fsl::current_rows_of_schema(index, "claim-supersession"));
  std::vector<fsl::SharedRow> claims;
  // The newest row of a key is picked before the tests below. A claim whose newest row is
  // retracted therefore drops out whole, rather than falling back to an older row that was not.
  for (const fsl::SharedRow& row : fsl::latest_row_per_key(fsl::rows_of_schema(index, "entity-claim"))) {
    js::ValueView retracted = row->if_contains("retracted");
    // Only JSON true retracts: a 1 or the text "true" leaves the claim in.
    if (retracted != nullptr && retracted->is_bool() && retracted->get_bool()) continue;
    if (superseded.contains(fsl::row_key(*row))) continue;
    claims.push_back(row);
  }
  std::stable_sort(claims.begin(), claims.end(), [](const fsl::SharedRow& a, const fsl::SharedRow& b) {
    return js::js_less(fsl::row_key(*a), fsl::row_key(*b));
  });
  return claims;
}

CommitmentSet build_commitments(const fsl::FslLog& log) {
  const VocabFold merges = load_identity_merges(log);
  const MergeGroups classes = identity_merge_roots(log);
  const CommitmentEvents events = read_commitment_event_rows(log.index());
  const std::vector<fsl::SharedRow> claims = commitment_claim_rows(log);
  const std::vector<std::string> owner_slugs = identity_marker_records(log);

  CommitmentInputs inputs;
  set_commitment_events(inputs, events);
  inputs.claims = row_refs(claims);
  inputs.owner_slugs = owner_slugs;
  // This lambda and the next capture `merges` and `classes` by reference, so `inputs` may be used
  // only while these locals live.
  inputs.resolve = [&merges](std::string_view slug) { return vocab_canonical(merges, slug); };
  inputs.aliases = [&classes](std::string_view slug) {
    const MergeGroup* group = classes.find(slug);
    // A slug in no merge class, or with a null group, is its own only alias.
    if (group == nullptr || *group == nullptr) return std::vector<std::string>{std::string(slug)};
    return **group;
  };
  std::vector<Commitment> commitments = assemble_commitments(inputs);
  resolve_commitment_act_refs(commitments, log);

  CommitmentSet set;
  for (Commitment& commitment : commitments) {
    // The id is copied out first because the commitment, which keeps its own id, is moved in the
    // same call.
    std::string id = commitment.id;
    set.put(std::move(id), std::move(commitment));
  }
  return set;
}

void resolve_commitment_act_refs(std::vector<Commitment>& commitments, const fsl::FslLog& log) {
  for (Commitment& commitment : commitments) {
    std::string_view suffix = deciding_act_suffix(commitment);
    if (suffix.empty()) continue;
    // Refs double as row keys, so the act row is recognised by its key's ending: a closed
    // commitment looks for the first ref ending in ":closure". Without such a ref, or without rows
    // under it, `authored_by` stays as it was.
    auto ref = std::find_if(commitment.refs.begin(), commitment.refs.end(),
                            [suffix](const std::string& text) { return text.ends_with(suffix); });
    if (ref == commitment.refs.end()) continue;
    std::span<const fsl::SharedRow> rows = log.index().rows_for_key(*ref);
    if (rows.empty()) continue;
    // `back()` needs the check for empty rows above; of several rows under the key, the last one
    // decides.
    commitment.authored_by = row_requester(log.index(), fsl::row_intent_id(*rows.back()));
  }
}

}  // namespace ovik_kl::d2
