#include "kl/d2/follow_up/subject_claims.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

std::optional<std::string> attribute_name_of(const core::fsl::Row& row) {
  const boost::json::value* attributes = row.if_contains("attributes");
  if (attributes == nullptr || !attributes->is_object()) return std::nullopt;
  const boost::json::value* name = attributes->get_object().if_contains("name");
  if (name == nullptr || name->is_null()) return std::nullopt;
  return js::js_to_string(*name);
}

bool says_who_someone_is(const IndexedClaim& claim) {
  std::optional<std::string> name = claim.predicate_kind == "attribute" ? attribute_name_of(*claim.row) : std::nullopt;
  return is_identity_claim(claim.predicate_kind, name);
}

const std::vector<std::size_t>* positions(const core::TextMap<std::vector<std::size_t>>& map,
                                          std::string_view key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

std::vector<IndexedClaim> indexed_claims(std::span<const core::fsl::SharedRow> rows, const SlugResolver& resolve,
                                         const ClaimProjectLookup& projects_of, const ProjectFilter& keep_project) {
  std::vector<IndexedClaim> claims;
  claims.reserve(rows.size());
  for (const core::fsl::SharedRow& row : rows) {
    IndexedClaim claim;
    claim.key = core::fsl::row_field_text(*row, "_key");
    core::OrderedTextSet projects;
    if (projects_of) {
      for (std::string& project : projects_of(claim.key)) {
        if (!keep_project || keep_project(project)) projects.insert(project);
      }
    }
    claim.projects = projects.texts();
    std::sort(claim.projects.begin(), claim.projects.end(), js::js_less);
    claim.subject = resolve(core::fsl::row_field_text(*row, "subject_slug"));
    claim.holder = resolve(core::fsl::row_field_text(*row, "holder"));
    claim.object = resolve(core::fsl::row_field_text(*row, "object_slug"));
    claim.predicate_kind = core::fsl::row_field_text(*row, "predicate_kind");
    claim.row = row;
    claims.push_back(std::move(claim));
  }
  return claims;
}

ClaimIndex index_claims(std::vector<IndexedClaim> claims) {
  ClaimIndex index;
  index.claims = std::move(claims);
  for (std::size_t at = 0; at < index.claims.size(); ++at) {
    const IndexedClaim& claim = index.claims[at];
    index.by_subject[claim.subject].push_back(at);
    index.by_holder[claim.holder].push_back(at);
    for (const std::string& project : claim.projects) index.by_project[project].push_back(at);
    if ((claim.predicate_kind == "represents" || claim.predicate_kind == "member-of") && !claim.subject.empty() &&
        !claim.object.empty()) {
      index.members.slot(claim.object).insert(claim.subject);
    }
  }
  return index;
}

std::vector<GatheredClaim> gather_subject_claims(std::string_view primary_kind, std::string_view slug,
                                                 const ClaimIndex& index) {
  std::vector<GatheredClaim> gathered;
  core::TextMap<bool> taken;
  auto take = [&](std::size_t at, ClaimVia via) {
    const IndexedClaim& claim = index.claims[at];
    if (!taken.try_emplace(claim.key, true).second) return;
    gathered.push_back(GatheredClaim{claim.subject, claim.row, via});
  };
  const bool whole = primary_kind == "org" || primary_kind == "project";
  if (const auto* about = positions(index.by_subject, slug)) {
    for (std::size_t at : *about) {
      const IndexedClaim& claim = index.claims[at];
      if (whole || claim.projects.empty() || says_who_someone_is(claim)) take(at, ClaimVia::subject);
    }
  }
  if (primary_kind == "org") {
    if (const core::OrderedTextSet* members = index.members.find(slug)) {
      for (const std::string& member : members->texts()) {
        if (const auto* held = positions(index.by_holder, member)) {
          for (std::size_t at : *held) take(at, ClaimVia::member);
        }
      }
    }
  } else if (primary_kind == "project") {
    if (const auto* linked = positions(index.by_project, slug)) {
      for (std::size_t at : *linked) take(at, ClaimVia::link);
    }
  } else if (const auto* held = positions(index.by_holder, slug)) {
    for (std::size_t at : *held) {
      if (index.claims[at].projects.empty()) take(at, ClaimVia::holder);
    }
  }
  return gathered;
}

}  // namespace ovik_kl::d2
