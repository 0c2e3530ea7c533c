#pragma once
// Which claims belong to which subject: the live claims with their slugs resolved and
// their projects attached, indexed by subject, holder and project, and the gathering
// rules that pick one subject's claims from that index (about it, held by it, held by an
// organisation's members, linked to a project). The record fold and the readers of the
// served view gather claims the same way through these.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_folding.hpp"

namespace ovik_kl::d2 {

/// One live claim with its slugs resolved by the caller's resolver.
struct IndexedClaim {
  /// The row's `_key` as text.
  std::string key;
  std::string subject;
  std::string holder;
  std::string object;
  std::string predicate_kind;
  /// The projects it is linked to, distinct, in UTF-16 order.
  std::vector<std::string> projects;
  core::fsl::SharedRow row;
};

using SlugResolver = std::function<std::string(std::string_view slug)>;
/// The project slugs of a claim's links, in link order (duplicates allowed).
using ClaimProjectLookup = std::function<std::vector<std::string>(std::string_view claim_key)>;
/// Whether a linked project counts (the fold keeps only tracked projects).
using ProjectFilter = std::function<bool(std::string_view project_slug)>;

/// One record per row, in row order: subject, holder and object read as text ("" when
/// absent or null) and resolved; the projects the lookup gives that pass the filter.
std::vector<IndexedClaim> indexed_claims(std::span<const core::fsl::SharedRow> rows, const SlugResolver& resolve,
                                         const ClaimProjectLookup& projects_of, const ProjectFilter& keep_project);

struct ClaimIndex {
  std::vector<IndexedClaim> claims;
  core::TextMap<std::vector<std::size_t>> by_subject;
  core::TextMap<std::vector<std::size_t>> by_holder;
  core::TextMap<std::vector<std::size_t>> by_project;
  /// Organisation → its members, from the "represents" and "member-of" claims that have
  /// both a subject (the member) and an object (the organisation).
  core::OrderedTextMap<core::OrderedTextSet> members;
};

ClaimIndex index_claims(std::vector<IndexedClaim> claims);

/// The subject's claims, each at most once (the first rule that takes it wins): the
/// claims about the slug (for "person", "topic" and "other" only those linked to no
/// project or that say who someone is), via subject; then for "org" the claims its
/// members hold (via member), for "project" the claims linked to it (via link), and for
/// every other kind the claims it holds that are linked to no project (via holder).
std::vector<GatheredClaim> gather_subject_claims(std::string_view primary_kind, std::string_view slug,
                                                 const ClaimIndex& index);

}  // namespace ovik_kl::d2
