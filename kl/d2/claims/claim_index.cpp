/*
 * Indexes claims by subject, holder and project, and gathers from those lists the claims that
 * belong to one subject. The lists hold positions in the index's own claims vector, so that vector
 * must not be reordered or shortened afterwards. Gathering takes claims about the subject first
 * and then applies a second rule chosen by the subject's kind; a claim key reached twice keeps the
 * first rule. The project counts use the same holder list.
 */
#include "kl/d2/claims/claim_index.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>

#include <boost/json/object.hpp>

#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

// `attributes.name` as text; an absent or non-text name counts as none.
std::optional<std::string_view> attribute_name_of(core::fsl::RowView row) {
  // The returned view points into the row, so it is good only while the row is held.
  js::ValueView attributes = row.if_contains("attributes");
  if (attributes == nullptr || !attributes->is_object()) return std::nullopt;
  js::ValueView name = attributes->get_object().if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return std::string_view(name->get_string());
}

bool says_who_someone_is(const IndexedClaim& claim) {
  return is_identity_claim(claim.predicate_kind, attribute_name_of(*claim.row));
}

// Null means that the key was never indexed; a list that exists has at least one position.
const std::vector<std::size_t>* positions(const core::TextMap<std::vector<std::size_t>>& map,
                                          std::string_view key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// Both lookups cast between a kind and its position here, so the order of the words must follow
// the values of SubjectKind.
constexpr std::string_view kKindWords[] = {"person", "org", "project", "topic", "other"};

}  // namespace

std::string_view subject_kind_text(SubjectKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

SubjectKind subject_kind_named(std::string_view word) {
  for (std::size_t at = 0; at < std::size(kKindWords); ++at) {
    if (kKindWords[at] == word) return static_cast<SubjectKind>(at);
  }
  // An unknown word is not an error; it is gathered by the rules for "other".
  return SubjectKind::other;
}

ClaimIndex index_claims(std::vector<IndexedClaim> claims) {
  ClaimIndex index;
  index.claims = std::move(claims);
  for (std::size_t at = 0; at < index.claims.size(); ++at) {
    const IndexedClaim& claim = index.claims[at];
    // Claims without a subject or holder stay in the vector but get no entry in that list.
    if (!claim.subject.empty()) index.by_subject[claim.subject].push_back(at);
    if (!claim.holder.empty()) index.by_holder[claim.holder].push_back(at);
    for (const std::string& project : claim.projects) index.by_project[project].push_back(at);
    if (claim.predicate_kind == "represents" || claim.predicate_kind == "member-of") {
      std::vector<std::string>& members = index.members.slot(claim.object);
      // Someone who both represents an organisation and is a member of it is listed once.
      if (std::ranges::find(members, claim.subject) == members.end()) members.push_back(claim.subject);
    }
  }
  // Sorted members make the order in which an organisation's member claims are gathered
  // independent of the order of the membership claims.
  for (auto& [organisation, members] : index.members.entries()) std::ranges::sort(members, js::js_less);
  return index;
}

std::vector<GatheredClaim> gather_subject_claims(SubjectKind kind, std::string_view slug, const ClaimIndex& index) {
  std::vector<GatheredClaim> gathered;
  // The keys stay in the index while the gathering runs.
  std::unordered_set<std::string_view, core::TextHash, std::equal_to<>> taken;
  auto take = [&](std::size_t at, ClaimVia via) {
    const IndexedClaim& claim = index.claims[at];
    // The first rule wins: a claim about a project that also lists that project stays a subject
    // claim and is not added again as a link.
    if (!taken.insert(claim.key).second) return;
    gathered.push_back(GatheredClaim{claim.subject, claim.row, via});
  };
  const bool whole = kind == SubjectKind::org || kind == SubjectKind::project;
  if (const auto* about = positions(index.by_subject, slug)) {
    for (std::size_t at : *about) {
      const IndexedClaim& claim = index.claims[at];
      // For a person, a "phone" attribute tied to a project is taken, but a "budget" attribute
      // tied to it is not; an organisation or project takes both.
      if (whole || claim.projects.empty() || says_who_someone_is(claim)) take(at, ClaimVia::subject);
    }
  }
  if (kind == SubjectKind::org) {
    if (const std::vector<std::string>* members = index.members.find(slug)) {
      for (const std::string& member : *members) {
        if (const auto* held = positions(index.by_holder, member)) {
          // Claims held by members are taken whether or not they are tied to projects.
          for (std::size_t at : *held) take(at, ClaimVia::member);
        }
      }
    }
  } else if (kind == SubjectKind::project) {
    if (const auto* linked = positions(index.by_project, slug)) {
      for (std::size_t at : *linked) take(at, ClaimVia::link);
    }
  } else if (const auto* held = positions(index.by_holder, slug)) {
    for (std::size_t at : *held) {
      // The project test has no exception for identity claims here, unlike the subject rule above.
      if (index.claims[at].projects.empty()) take(at, ClaimVia::holder);
    }
  }
  return gathered;
}

std::vector<GatheredClaim> gather_subject_claims(std::string_view kind_word, std::string_view slug,
                                                 const ClaimIndex& index) {
  return gather_subject_claims(subject_kind_named(kind_word), slug, index);
}

std::vector<std::pair<std::string, std::uint64_t>> holder_project_counts(std::string_view slug,
                                                                         const ClaimIndex& index) {
  core::OrderedTextMap<std::uint64_t> counts;
  if (const auto* held = positions(index.by_holder, slug)) {
    for (std::size_t at : *held) {
      const IndexedClaim& claim = index.claims[at];
      if (claim.projects.empty() || says_who_someone_is(claim)) continue;
      // A claim tied to two projects adds one to each, so the counts can sum to more than the
      // number of claims.
      for (const std::string& project : claim.projects) ++counts.slot(project);
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> listed(counts.entries().begin(), counts.entries().end());
  std::ranges::sort(listed, [](const auto& a, const auto& b) { return js::js_less(a.first, b.first); });
  return listed;
}

}  // namespace ovik_kl::d2
