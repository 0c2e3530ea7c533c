/*
 * Translates claim-project links between log rows and records, indexes them by claim, and ranks
 * them by their evidence. Building the index reads the current link and verdict rows, resolves
 * project merges, and sorts the result into live links, unlinked projects and the keys of
 * declining verdicts. Two functions then change that index in place as links are written or
 * retracted, so it need not be rebuilt after each write. The lookups hand out copies, which stay
 * valid while the index changes.
 */
#include "kl/d2/projects/claim_project_links.hpp"

#include <limits>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/projects/commitment_names.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/js/number.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// A text field with a default for a missing or null one.
std::string text_or(js::ObjectView object, std::string_view field, std::string_view fallback) {
  // Only a missing or null field takes the fallback; an empty string is a present value and does
  // not.
  js::ValueView value = object.if_contains(field);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return fsl::row_field_text(object, field);
}

// A short span is filled with NaN rather than rejected: [12] reads as 12 and NaN.
double span_element(js::ArrayView span, std::size_t at) {
  if (at >= span.size()) return std::numeric_limits<double>::quiet_NaN();
  return js::js_to_number(span[at]);
}

json::array span_value(const std::pair<double, double>& span) {
  return json::array{js::js_number_to_json(span.first), js::js_number_to_json(span.second)};
}

// The two orders differ only in whether the span or the quote comes first. JSON objects here keep
// insertion order, so the order of the assignments shows in the written row.
enum class EvidenceOrder { plain, judge };

json::object evidence_object(const ClaimProjectLink& link, EvidenceOrder order) {
  json::object evidence;
  evidence["kind"] = link.evidence_kind;
  evidence["cited_ref"] = link.cited_ref;
  if (order == EvidenceOrder::judge) {
    evidence["cited_span"] = span_value(link.cited_span);
    evidence["cited_quote"] = link.cited_quote;
  } else {
    evidence["cited_quote"] = link.cited_quote;
    evidence["cited_span"] = span_value(link.cited_span);
  }
  evidence["rationale"] = link.rationale;
  return evidence;
}

json::object base_payload(const ClaimProjectLink& link) {
  json::object payload;
  payload["claim_ref"] = link.claim_ref;
  payload["project_slug"] = link.project_slug;
  payload["rule"] = link.rule;
  payload["evidence"] = evidence_object(link, EvidenceOrder::plain);
  payload["basis"] = link.basis;
  payload["retracted"] = link.retracted;
  // Unset optional fields are left out of the payload, not written as null.
  if (link.retracted_by) payload["retracted_by"] = *link.retracted_by;
  if (link.reason) payload["reason"] = *link.reason;
  return payload;
}

}  // namespace

// Reads leniently: a row without a rule counts as "read/v1", and one without an evidence kind as
// "read".
ClaimProjectLink parse_claim_project_link(fsl::RowView row) {
  ClaimProjectLink link;
  link.key = fsl::row_field_text(row, "_key");
  link.claim_ref = fsl::row_field_text(row, "claim_ref");
  link.project_slug = fsl::row_field_text(row, "project_slug");
  link.rule = text_or(row, "rule", "read/v1");

  // Used when the evidence is missing or not an object, so that the reads below find no fields and
  // fall back to their defaults.
  json::object no_evidence;
  js::ValueView evidence_value = row.if_contains("evidence");
  js::ObjectView evidence =
      evidence_value != nullptr && evidence_value->is_object() ? evidence_value->get_object() : no_evidence;
  link.evidence_kind = text_or(evidence, "kind", "read");
  link.cited_ref = fsl::row_field_text(evidence, "cited_ref");
  link.cited_quote = fsl::row_field_text(evidence, "cited_quote");
  link.rationale = fsl::row_field_text(evidence, "rationale");
  if (js::ValueView span = evidence.if_contains("cited_span"); span != nullptr && span->is_array()) {
    link.cited_span = {span_element(span->get_array(), 0), span_element(span->get_array(), 1)};
  }

  if (js::ValueView basis = row.if_contains("basis"); basis != nullptr && basis->is_object()) {
    link.basis = basis->get_object().to_json();
  }
  link.retracted = fsl::row_field_is_true(row, "retracted");
  link.retracted_by = fsl::row_field_truthy_text(row, "retracted_by");
  link.reason = fsl::row_field_truthy_text(row, "reason");
  return link;
}

// Forces only the retracted flag. A retracted_by or reason still set on the record is written as
// well, which is why apply_claim_project_link clears both before calling.
json::object claim_project_link_payload(const ClaimProjectLink& link) {
  ClaimProjectLink current = link;
  current.retracted = false;
  json::object payload = base_payload(current);
  EvidenceOrder order = link.rule.starts_with("judge-") ? EvidenceOrder::judge : EvidenceOrder::plain;
  // Replaces the value under an existing member, so "evidence" keeps its place between "rule" and
  // "basis".
  payload["evidence"] = evidence_object(current, order);
  return payload;
}

json::object link_retraction_payload(const ClaimProjectLink& link, std::string_view reason,
                                     std::optional<std::string_view> retracted_by) {
  json::object payload = base_payload(link);
  payload["retracted"] = true;
  payload["reason"] = reason;
  // Without a new value, a retracted_by already on the link stays in the payload.
  if (retracted_by && !retracted_by->empty()) payload["retracted_by"] = *retracted_by;
  return payload;
}

// Builds the next payload of the verdict row, not of a link: the verdict becomes "superseded" and
// the other texts are carried over.
json::object claim_project_link_view(fsl::RowView verdict_row, std::string_view link_key) {
  json::object view;
  view["claim_ref"] = fsl::row_field_text(verdict_row, "claim_ref");
  view["project_slug"] = fsl::row_field_text(verdict_row, "project_slug");
  view["verdict"] = "superseded";
  view["rule"] = fsl::row_field_text(verdict_row, "rule");
  // Other members of the old basis are kept. A basis that is missing or not an object starts
  // empty, so there is always an object to hold superseded_by.
  json::object basis;
  if (js::ValueView old = verdict_row.if_contains("basis"); old != nullptr && old->is_object()) {
    basis = old->get_object().to_json();
  }
  basis["superseded_by"] = link_key;
  view["basis"] = std::move(basis);
  view["rationale"] = fsl::row_field_text(verdict_row, "rationale");
  view["ai_trace_ref"] = fsl::row_field_text(verdict_row, "ai_trace_ref");
  return view;
}

ProjectLinkIndex build_project_link_index(const fsl::FslIndex& index) {
  std::vector<fsl::SharedRow> link_rows = fsl::current_rows_of_schema(index, kClaimProjectLinkKind);
  std::vector<fsl::SharedRow> verdict_rows = fsl::current_rows_of_schema(index, kClaimProjectVerdictKind);
  ProjectRecords projects = project_markers_by_slug(index);

  ProjectLinkIndex links;
  for (const fsl::SharedRow& row : link_rows) {
    ClaimProjectLink link = parse_claim_project_link(*row);
    // If project "a" was merged into "b", a link stored for "a" is indexed under "b". Its key
    // stays that of the stored row, so a later retraction still finds that row.
    std::string surviving = resolve_project_merge(projects, link.project_slug);
    if (link.retracted) {
      // Of the retracted links only those with reason "unlinked" leave a mark that blocks the
      // project; one retracted as "outranked" does not stand in the way of a new link.
      if (link.reason == "unlinked") links.unlinked.slot(link.claim_ref).insert(surviving);
      continue;
    }
    link.project_slug = std::move(surviving);
    std::string claim_ref = link.claim_ref;
    links.links.slot(claim_ref).push_back(std::move(link));
  }
  for (const fsl::SharedRow& row : verdict_rows) {
    js::ValueView verdict = row->if_contains("verdict");
    if (verdict == nullptr || !verdict->is_string() || verdict->get_string() != "declined") continue;
    std::string claim_ref = fsl::row_field_text(*row, "claim_ref");
    std::string project_slug = fsl::row_field_text(*row, "project_slug");
    if (claim_ref.empty() || project_slug.empty()) continue;
    std::string surviving = resolve_project_merge(projects, project_slug);
    // A list, because verdicts for projects since merged into one end up under the same slug.
    links.declined.slot(claim_ref).slot(surviving).push_back(fsl::row_field_text(*row, "_key"));
  }
  return links;
}

std::vector<ClaimProjectLink> map_get_cloned_list(const core::OrderedTextMap<std::vector<ClaimProjectLink>>& map,
                                                  std::string_view key) {
  const std::vector<ClaimProjectLink>* list = map.find(key);
  return list == nullptr ? std::vector<ClaimProjectLink>{} : *list;
}

// The slug is looked up as given. The index was built with merges resolved, so the caller has to
// pass the surviving slug to find verdicts on a merged project.
std::vector<std::string> declined_for(const ProjectLinkIndex& index, std::string_view claim_ref,
                                      std::string_view project_slug) {
  const auto* of_claim = index.declined.find(claim_ref);
  if (of_claim == nullptr) return {};
  const std::vector<std::string>* keys = of_claim->find(project_slug);
  return keys == nullptr ? std::vector<std::string>{} : *keys;
}

core::OrderedTextMap<std::vector<std::string>> declined_of_claim(const ProjectLinkIndex& index,
                                                                std::string_view claim_ref) {
  const auto* of_claim = index.declined.find(claim_ref);
  return of_claim == nullptr ? core::OrderedTextMap<std::vector<std::string>>{} : *of_claim;
}

// A held link with the same key is replaced, not doubled, and the new one goes to the end of the
// claim's list. An authored link also lifts the claim's unlink and declining entries for that
// project.
void group_record_by_key(ProjectLinkIndex& index, ClaimProjectLink link) {
  std::vector<ClaimProjectLink>& list = index.links.slot(link.claim_ref);
  std::erase_if(list, [&](const ClaimProjectLink& held) { return held.key == link.key; });
  if (link.rule == kAuthoredLinkRule) {
    if (core::OrderedTextSet* unlinked = index.unlinked.find(link.claim_ref)) unlinked->erase(link.project_slug);
    if (auto* declined = index.declined.find(link.claim_ref)) declined->erase(link.project_slug);
  }
  // Comes last, since the move empties the record whose fields are read above.
  list.push_back(std::move(link));
}

// Removes the link with this key, whichever claim holds it.
void names_matching_text(ProjectLinkIndex& index, std::string_view link_key) {
  // Emptied claims are noted first and erased after the loop, so that the map does not change
  // while it is being walked.
  std::vector<std::string> emptied;
  for (auto& [claim_ref, list] : index.links.entries()) {
    std::size_t removed = std::erase_if(list, [&](const ClaimProjectLink& held) { return held.key == link_key; });
    if (removed > 0 && list.empty()) emptied.push_back(claim_ref);
  }
  for (const std::string& claim_ref : emptied) index.links.erase(claim_ref);
}

namespace {

bool basis_names(const ClaimProjectLink& link, std::string_view rule, std::string_view field, std::string_view key) {
  if (link.rule != rule) return false;
  js::ValueView named = link.basis.if_contains(field);
  return named != nullptr && named->is_string() && named->get_string() == key;
}

template <class Visit>
void each_link(const ProjectLinkIndex& index, Visit visit) {
  for (const auto& [claim, links] : index.links.entries()) {
    for (const ClaimProjectLink& link : links) visit(link);
  }
}

}  // namespace

// Collects the links that rest on the given one, following at most one thread step. If pair P and
// thread T name the link and pair Q names T, the result is P, T, Q. Threads built on T are not
// followed. Every matching thread costs another walk over the whole index.
std::vector<ClaimProjectLink> thread_sources(const ProjectLinkIndex& index, std::string_view link_key) {
  std::vector<ClaimProjectLink> derived;
  each_link(index, [&](const ClaimProjectLink& link) {
    if (basis_names(link, "pair/v1", "source", link_key)) derived.push_back(link);
  });
  each_link(index, [&](const ClaimProjectLink& thread) {
    if (!basis_names(thread, "thread/v1", "from", link_key)) return;
    derived.push_back(thread);
    each_link(index, [&](const ClaimProjectLink& pair) {
      if (basis_names(pair, "pair/v1", "source", thread.key)) derived.push_back(pair);
    });
  });
  return derived;
}

// A pair is as strong as the kind it was derived from, and takes 9 when that kind has no rank, so
// a pair always has one. Other links of an unknown kind have none, and link_outranks then neither
// compares nor displaces them.
std::optional<int> link_rule_rank(const ClaimProjectLink& link) {
  if (link.evidence_kind == "pair") {
    return evidence_kind_rank(fsl::row_field_text(link.basis, "source_kind")).value_or(9);
  }
  return evidence_kind_rank(link.evidence_kind);
}

// Strength is judged by kind, not rank: whatever is not a pair, term or thread counts. A claim
// with a term link to "a" and a read link to "b" gives false for the set {a} and true for {b}.
bool has_strong_project_link(const core::OrderedTextMap<std::vector<ClaimProjectLink>>& links_by_claim,
                             const core::OrderedTextSet& project_slugs, std::string_view claim_key) {
  const std::vector<ClaimProjectLink>* links = links_by_claim.find(claim_key);
  if (links == nullptr) return false;
  for (const ClaimProjectLink& link : *links) {
    const std::string& kind = link.evidence_kind;
    if (kind == "pair" || kind == "term" || kind == "thread") continue;
    if (project_slugs.contains(link.project_slug)) return true;
  }
  return false;
}

}  // namespace ovik_kl::d2
