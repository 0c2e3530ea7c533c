/*
 * Builds the text id under which commitment claims are grouped. A claim that carries its own row
 * text keeps it, trimmed and otherwise unchanged; the rest get a prefix, the committer in clear
 * and a hash of value and counterparty. The public overloads narrow down to
 * write_commitment_group_id, which picks between the two, and append_hashed_commitment_id, which
 * alone knows the format. Ledger keys depend on that format, so changing it would separate new
 * claims from the rows already written.
 */
#include "kl/d2/commitments/commitment_ids.hpp"

#include <string_view>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/text/text_hashes.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

// The newline between the two hashed parts keeps their boundary in the hash, so "ab" with "c" is
// fed in differently from "a" with "bc".
void append_hashed_commitment_id(std::string& id, std::string_view committer, std::string_view value,
                                 std::string_view counterparty) {
  // The hash of the joined text, folded piece by piece.
  std::uint32_t hash = fnv1a_mix(fnv1a_utf16_update(kFnv1aOffsetBasis, value), '\n');
  hash = fnv1a_utf16_update(hash, counterparty);
  constexpr std::string_view kPrefix = "d2:commitment:";
  constexpr char kDigits[] = "0123456789ABCDEF";
  id.reserve(id.size() + kPrefix.size() + committer.size() + 9);
  id.append(kPrefix);
  id.append(committer);
  id.push_back(':');
  // Eight nibbles, highest first, with zeros kept: a hash of 0x1A2B ends the id as "00001A2B".
  for (int shift = 28; shift >= 0; shift -= 4) id.push_back(kDigits[(hash >> shift) & 0xF]);
}

std::string hashed_commitment_id(std::string_view committer, std::string_view value, std::string_view counterparty) {
  std::string id;
  append_hashed_commitment_id(id, committer, value, counterparty);
  return id;
}

void write_commitment_group_id(const CommitmentClaimFields& claim, std::string_view committer,
                               const SlugResolver& resolve, std::string& id) {
  // The buffer is emptied before anything is read, so `committer` must not be a view into `id`.
  id.clear();
  if (const std::string_view standing = js::js_trim(commitment_field_string_of(claim.row)); !standing.empty()) {
    id.append(standing);
    return;
  }
  // The value has its own scratch string because it is still needed after `written` has been used
  // again for the counterparty text.
  std::string value_written;
  const std::string_view value = commitment_field_text_of(claim.value, value_written);
  std::string written;
  const std::string_view object = commitment_field_text_of(claim.object_slug, written);
  const std::string counterparty = object.empty() ? std::string() : resolve(object);
  if (!counterparty.empty()) {
    append_hashed_commitment_id(id, committer, value, counterparty);
    return;
  }
  append_hashed_commitment_id(id, committer, value, commitment_field_text_of(claim.counterparty_text, written));
}

std::string commitment_group_id_of(const CommitmentClaimFields& claim, const std::string& committer,
                                  const SlugResolver& resolve) {
  std::string id;
  write_commitment_group_id(claim, committer, resolve, id);
  return id;
}

std::optional<std::string> commitment_group_id(const CommitmentClaimFields& claim, const SlugResolver& resolve) {
  // Tested before the committer is resolved, so a claim that names its row gets an id even when
  // its subject resolves to nothing.
  if (const std::string_view standing = js::js_trim(commitment_field_string_of(claim.row)); !standing.empty()) {
    return std::string(standing);
  }
  std::string written;
  const std::string committer = resolve(commitment_field_text_of(claim.subject_slug, written));
  if (committer.empty()) return std::nullopt;
  return commitment_group_id_of(claim, committer, resolve);
}

std::optional<std::string> commitment_group_id(core::fsl::RowView claim, const SlugResolver& resolve) {
  return commitment_group_id(commitment_claim_fields(claim), resolve);
}

}  // namespace ovik_kl::d2
