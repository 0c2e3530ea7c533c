#pragma once
// The commitments of a large ledger, assembled group by group on several threads, and
// kept between two assemblies so that the next one assembles again only the groups
// whose claims changed. A commitment is made from the claims of its group alone (and
// from the act rows, identities and projects every group shares), so a group whose
// claims are the same rows as last time, in a context that is the same, comes out the
// same.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/commitments/commitments.hpp"

namespace ovik_kl::d2 {

/// What one assembly keeps for the next. Rows are told apart by their address: its owner
/// keeps it no longer than the ledger whose rows it saw. Not thread-safe.
class CommitmentMemo {
 public:
  /// Some claim rows of an assembly, in the order they came, with the place of each one's
  /// group id in the memo's ids (or kNoGroup).
  struct Chunk {
    std::vector<const core::fsl::StoredRow*> rows;
    std::vector<std::uint32_t> places;
  };
  /// Chunks by their first row.
  using Chunks = std::unordered_map<const core::fsl::StoredRow*, Chunk>;

  /// Forgets everything.
  void clear();

  /// Hands the memo the list its last assembly gave, as the caller keeps it (act refs
  /// resolved, nothing else changed): the memo then drops its own copy of each commitment
  /// and reads it from that list, which it keeps alive. A list that is not the last
  /// assembly's answer (told by its buffer, which a move keeps) is refused: false.
  bool share_answer(std::shared_ptr<const std::vector<Commitment>> answer);

 private:
  friend std::vector<Commitment> assemble_commitment_groups(const CommitmentInputs& inputs,
                                                            std::span<const core::fsl::SharedRow> claims,
                                                            unsigned threads, CommitmentMemo* memo,
                                                            const std::string& context);

  struct Group {
    std::vector<const core::fsl::StoredRow*> claims;  // in the order they were handed in
    std::vector<Commitment> commitment;               // none or one, held here
    std::uint32_t shared_place = kNoGroup;            // else its place in `shared_`, if any
    std::uint32_t answer_place = kNoGroup;            // its place in the last answer, if any
  };
  static constexpr std::uint32_t kNoGroup = UINT32_MAX;

  std::string context_;
  bool filled_ = false;
  /// The claim rows of the last assembly, in the chunks `row_chunk_starts` cuts them in.
  Chunks chunks_;
  std::vector<std::string> ids_;
  core::TextMap<std::uint32_t> id_places_;
  core::TextMap<Group> groups_;
  /// The answer last handed back; its `authored_by`s are the act refs' and not the memo's.
  std::shared_ptr<const std::vector<Commitment>> shared_;
  const Commitment* answer_data_ = nullptr;
  std::size_t answer_size_ = 0;
};

/// The group a claim folds into: none unless it is a "commits-to" or "due" claim whose
/// subject resolves to a slug.
std::optional<std::string> claim_commitment_group(core::fsl::RowView claim, const SlugResolver& resolve);
/// The same written over `id` (see `write_commitment_group_id`): false, and `id` left
/// as it was, for a claim of no group.
bool write_claim_commitment_group(core::fsl::RowView claim, const SlugResolver& resolve, std::string& id);

/// What `assemble_commitments(inputs)` gives with `claims` as its claims (inputs.claims
/// is not read): the groups are assembled side by side on up to `threads` threads, and
/// with a memo only those whose claims or `context` differ from the memo's last
/// assembly. `context` must change whenever anything but the claims that the inputs
/// name does (the act rows, the identities, the owner, the projects, the resolver). The
/// inputs' lookups are called from several threads at once.
std::vector<Commitment> assemble_commitment_groups(const CommitmentInputs& inputs,
                                                   std::span<const core::fsl::SharedRow> claims, unsigned threads,
                                                   CommitmentMemo* memo, const std::string& context);

}  // namespace ovik_kl::d2
