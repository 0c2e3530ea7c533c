#pragma once
// Which live claims belong to which subject. The claims of a pass are indexed once by
// subject, holder and linked project, with each organisation's members; a gathering
// walks that index for one subject and tags every claim with the rule that reached it
// (about it, held by it, held by a member, linked to it). The record fold and the
// subject-article rendering gather through the same index, so a subject's record and
// its article rest on the same claims.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/text/subject_article_elements.hpp"

namespace ovik_kl::d2 {

/// "person", "org", "project", "topic", "other".
std::string_view subject_kind_text(SubjectKind kind);

/// The kind of a word: the five kind words as they are; any other text is other.
SubjectKind subject_kind_named(std::string_view word);

/// One live entity claim with its slugs already resolved by the caller.
struct IndexedClaim {
  /// The row's `_key` as text.
  std::string key;
  /// May be empty.
  std::string subject;
  /// May be empty.
  std::string holder;
  /// May be empty.
  std::string object;
  std::string predicate_kind;
  /// The projects it is linked to, distinct, in UTF-16 order.
  std::vector<std::string> projects;
  core::fsl::SharedRow row;
};

struct ClaimIndex {
  /// In the caller's order; every lookup below holds rising positions into it.
  std::vector<IndexedClaim> claims;
  /// Claims with an empty subject (holder) are not entered.
  core::TextMap<std::vector<std::size_t>> by_subject;
  core::TextMap<std::vector<std::size_t>> by_holder;
  /// A claim is entered under each of its projects.
  core::TextMap<std::vector<std::size_t>> by_project;
  /// Organisation (the object of a "represents" or "member-of" claim, even an empty
  /// one) → its members (those claims' subjects), each once, in UTF-16 order; the
  /// organisations stand in the order first met.
  core::OrderedTextMap<std::vector<std::string>> members;
};

ClaimIndex index_claims(std::vector<IndexedClaim> claims);

/// The subject's claims, each at most once (the first rule that reaches a claim decides
/// its via), in the order taken: the claims about the slug (for a person, a topic or
/// other, a claim linked to a project only when it says who someone is), via subject;
/// then for a project the claims linked to it (via link), for an organisation the
/// claims its members hold (via member), and for every other kind the claims it holds
/// that are linked to no project (via holder).
std::vector<GatheredClaim> gather_subject_claims(SubjectKind kind, std::string_view slug, const ClaimIndex& index);

/// The same with the kind given by its word (`subject_kind_named`).
std::vector<GatheredClaim> gather_subject_claims(std::string_view kind_word, std::string_view slug,
                                                 const ClaimIndex& index);

/// The projects that the claims the subject holds are linked to, with how many of them
/// name each: identity claims and claims linked to no project are not counted. Sorted
/// by project slug in UTF-16 order.
std::vector<std::pair<std::string, std::uint64_t>> holder_project_counts(std::string_view slug,
                                                                         const ClaimIndex& index);

}  // namespace ovik_kl::d2
