#pragma once
// The commitment group id: the one text that names a commitment and keys every act row
// about it. A claim that continues a standing commitment names it in `attributes.row`;
// otherwise the id is minted from the committer, the value and the counterparty, so
// claims of one obligation from several mails meet under one id.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/commitments/commitment_claim_fields.hpp"

namespace ovik_kl::d2 {

/// A slug to its surviving slug (the identity merge master, or the slug itself).
using SlugResolver = std::function<std::string(std::string_view slug)>;

/// "d2:commitment:<committer>:" + eight upper-case hex digits of the FNV-1a hash of
/// value + "\n" + counterparty, taken over UTF-16 code units.
std::string hashed_commitment_id(std::string_view committer, std::string_view value, std::string_view counterparty);
/// The same appended to `id`.
void append_hashed_commitment_id(std::string& id, std::string_view committer, std::string_view value,
                                 std::string_view counterparty);

/// The group id of a commitment claim: `attributes.row` trimmed when it is a non-empty
/// text; else the hashed id of the resolved `subject_slug`, the `value` and the
/// counterparty (the resolved `object_slug` when both it and its resolution are
/// non-empty, else `attributes.counterparty_text`). Nothing when the resolved committer
/// is empty.
std::optional<std::string> commitment_group_id(core::fsl::RowView claim, const SlugResolver& resolve);
/// The same from the claim's members as `commitment_claim_fields` found them.
std::optional<std::string> commitment_group_id(const CommitmentClaimFields& claim, const SlugResolver& resolve);
/// The same when the caller has resolved the claim's committer already and found it
/// not empty: the standing row when there is one, else the hashed id with `committer`.
std::string commitment_group_id_of(const CommitmentClaimFields& claim, const std::string& committer,
                                  const SlugResolver& resolve);
/// The same written over `id`, whose buffer a caller naming many claims keeps: a claim's
/// id then costs no allocation of its own.
void write_commitment_group_id(const CommitmentClaimFields& claim, std::string_view committer,
                               const SlugResolver& resolve, std::string& id);

}  // namespace ovik_kl::d2
