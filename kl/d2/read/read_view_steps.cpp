/*
 * Filters rows, names, refs and commitments with single passes that keep input order and do not
 * merge duplicates. The two retry functions share one ledger lookup, and the rest work only on the
 * values passed in.
 */
#include "kl/d2/read/read_view_steps.hpp"

#include <algorithm>

#include "kl/d2/rows/abstentions.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;
namespace json = boost::json;

std::vector<json::object> collect_rows_for_claim_ref(std::span<const fsl::SharedRow> rows, std::string_view claim_key) {
  std::vector<json::object> out;
  for (const fsl::SharedRow& row : rows) {
    // A row with no claim_ref, or one that is not a string, is skipped; the type test has to come
    // before get_string.
    js::ValueView ref = row->if_contains("claim_ref");
    if (ref != nullptr && ref->is_string() && ref->get_string() == claim_key) out.push_back(row->to_json());
  }
  return out;
}

std::vector<std::string> unretired_slugs(std::span<const fsl::SharedRow> rows) {
  std::vector<std::string> out;
  for (const fsl::SharedRow& row : rows) {
    if (!row) continue;
    js::ValueView retired = row->if_contains("retired");
    // Only a JSON true drops the row: a missing field, false or the string "true" keeps it.
    if (retired != nullptr && retired->is_bool() && retired->get_bool()) continue;
    out.push_back(fsl::row_field_text(*row, "slug"));
  }
  return out;
}

std::vector<std::string> names_with_text(std::span<const NamedTexts> entries, std::span<const std::string> allowed,
                                         std::string_view text) {
  std::vector<std::string> out;
  for (const NamedTexts& entry : entries) {
    // Both tests are exact matches, so an empty allowed list yields nothing. With A and B both
    // holding "x" and only A allowed, the result is A.
    if (std::find(allowed.begin(), allowed.end(), entry.name) == allowed.end()) continue;
    if (std::find(entry.texts.begin(), entry.texts.end(), text) == entry.texts.end()) continue;
    out.push_back(entry.name);
  }
  return out;
}

bool identity_retry_pending(const fsl::FslIndex& index, std::string_view ref) {
  // The "identity:" prefix must match the one used when the abstention is recorded, or the lookup
  // finds no counter.
  return !index.rows_for_key(abstention_retry_key(AbstentionStage::recognition, "identity:" + std::string(ref))).empty();
}

std::vector<std::string> refs_with_identity_retry(std::span<const std::string> refs, const fsl::FslIndex& index) {
  std::vector<std::string> out;
  for (const std::string& ref : refs) {
    if (identity_retry_pending(index, ref)) out.push_back(ref);
  }
  return out;
}

std::vector<Commitment> live_commitments(std::vector<Commitment> commitments) {
  // The list is taken by value, so the caller's own copy stays whole unless it is moved in.
  std::erase_if(commitments, [](const Commitment& commitment) {
    return commitment.state != CommitmentState::proposed && commitment.state != CommitmentState::open;
  });
  return commitments;
}

}  // namespace ovik_kl::d2
