#pragma once
// The live claims made ready for the claim index: their slugs resolved by the caller's
// resolver and their projects attached. The index and its gathering rules live with the
// claims (claim_index); the record fold and the readers of the served view feed them
// through this.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_index.hpp"

namespace ovik_kl::d2 {

using SlugResolver = std::function<std::string(std::string_view slug)>;
/// The project slugs of a claim's links, in link order (duplicates allowed).
using ClaimProjectLookup = std::function<std::vector<std::string>(std::string_view claim_key)>;
/// Whether a linked project counts (the fold keeps only tracked projects).
using ProjectFilter = std::function<bool(std::string_view project_slug)>;

/// One record per row, in row order: subject, holder and object read as text ("" when
/// absent or null) and resolved; the projects the lookup gives that pass the filter.
std::vector<IndexedClaim> indexed_claims(std::span<const core::fsl::SharedRow> rows, const SlugResolver& resolve,
                                         const ClaimProjectLookup& projects_of, const ProjectFilter& keep_project);

}  // namespace ovik_kl::d2
