/*
 * Turns compile-time tables of acts into ActInfo entries whose lists are trimmed to the names
 * actually written, then serves them as one joined list or by looking up an act's intent kind. The
 * rows hold the arrays and the entries only point into them, so each table must be a static object
 * defined before the infos_of call that reads it. Project and network lookups search their own
 * table alone, so an act of another group yields no value.
 */
#include "kl/engine/acts_catalogue.hpp"

#include <algorithm>
#include <cstddef>

namespace ovik_kl::engine {

namespace {

// An act as the tables below write it; list slots past the last name stay empty.
struct ActRow {
  std::string_view act;
  std::string_view intent_kind;
  // Seven slots is exactly what author-subject-claim fills; a row with more names does not compile
  // until this size grows.
  std::array<std::string_view, 7> fields;
  std::array<std::string_view, 3> answer;
};

// The row count is written by hand and repeated where the entries are built. Too many rows fail to
// compile, but a count above the rows written leaves blank entries that clients would be shown.
constexpr std::array<ActRow, 25> kAuthoringActRows = {{
    {"author-article-prose", "d2.author-article-prose", {"target_article", "value"}, {"authored"}},
    {"author-article-claim", "d2.author-article-claim", {"target_article", "value"}, {"authored"}},
    {"author-subject-claim", "d2.author-subject-claim",
     {"subject", "handle", "subject_label", "kind", "name", "value", "object"}, {"claim", "subject"}},
    {"supersede-entity-claim", "d2.supersede-entity-claim", {"superseded", "by", "void", "rationale"}, {"authored"}},
    {"merge-identity", "d2.merge-identity", {"synonym_slug", "master_slug", "void", "rationale"}, {"authored"}},
    {"accept-identity-suggestion", "d2.accept-identity-suggestion", {"key", "rationale"}, {"accepted", "authored"}},
    {"dismiss-identity-suggestion", "d2.dismiss-identity-suggestion", {"key", "rationale"}, {"dismissed"}},
    {"author-delegation", "d2.author-delegation", {"grantor", "grantee", "operations", "scope"}, {"authored"}},
    {"resolve-conflict", "d2.resolve-conflict", {"conflict_ref", "disposition", "value"}, {"resolved"}},
    {"mark-conflict-corrected", "d2.mark-conflict-corrected", {"conflict_ref"}, {"corrected"}},
    {"create-article", "d2.create-article", {"title", "slug", "tldr", "prose"}, {"created"}},
    {"create-meeting", "d2.create-meeting", {"title", "when", "attendees", "notes"}, {"created"}},
    {"create-note", "d2.create-note", {"title", "body", "refs"}, {"created"}},
    {"edit-meeting", "d2.edit-meeting", {"target_id", "title", "when", "attendees", "notes"}, {"edited"}},
    {"edit-note", "d2.edit-note", {"target_id", "title", "body", "refs"}, {"edited"}},
    {"create-prospect", "d2.create-prospect", {"name", "org", "role", "status", "handles"}, {"created"}},
    {"edit-prospect", "d2.edit-prospect", {"target_id", "name", "org", "role", "status", "handles"}, {"edited"}},
    {"attach-artifact", "d2.attach-artifact", {"prospect_ref", "raw_content", "label"}, {"created"}},
    {"edit-artifact", "d2.edit-artifact", {"target_id", "prospect_ref", "raw_content", "label"}, {"edited"}},
    {"set-commitment-due-date", "d2.set-commitment-due-date", {"group_id", "due_date"}, {"dated"}},
    {"close-commitment", "d2.close-commitment", {"group_id", "reason"}, {"closed"}},
    {"reassign-commitment", "d2.reassign-commitment",
     {"group_id", "side", "counterparty_slug", "committer_slug"}, {"assigned", "side", "learned"}},
    {"accept-commitment", "d2.accept-commitment", {"group_id"}, {"accepted"}},
    {"decline-commitment", "d2.decline-commitment", {"group_id", "reason"}, {"declined"}},
    {"set-ask-types", "d2.set-ask-types", {"types"}, {"types"}},
}};

// Authoring kinds are "d2." plus the act name, but here the two differ (link-claim is dispatched
// as d2.project.link), so the kind has to be looked up and cannot be built from the name.
constexpr std::array<ActRow, 8> kProjectActRows = {{
    {"track-project", "d2.project.track", {"label", "description?", "aliases?"}, {"slug"}},
    {"update-project", "d2.project.update",
     {"slug", "label?", "description?", "aliases?", "excluded_terms?"}, {"slug"}},
    {"untrack-project", "d2.project.untrack", {"slug"}, {"slug"}},
    {"link-claim", "d2.project.link", {"claim", "project"}, {"link"}},
    {"unlink-claim", "d2.project.unlink", {"claim", "project"}, {"link"}},
    {"merge-project", "d2.project.merge", {"keep", "fold"}, {"slug"}},
    {"accept-project-suggestion", "d2.project.accept", {"key", "label?", "into?"}, {"slug"}},
    {"dismiss-project-suggestion", "d2.project.dismiss", {"key"}, {"key"}},
}};

constexpr std::array<ActRow, 2> kNetworkActRows = {{
    {"join-network", "d2.contact.join", {"slug", "rationale?"}, {"slug"}},
    {"leave-network", "d2.contact.leave", {"slug", "rationale?"}, {"slug"}},
}};

// The span points into the caller's array, so passing a temporary would leave it dangling.
// Counting stops at the first empty slot: track-project fills three of seven and yields a span of
// three, while a gap in a row would hide every name after it.
template <std::size_t N>
constexpr std::span<const std::string_view> filled(const std::array<std::string_view, N>& slots) {
  std::size_t count = 0;
  while (count < N && !slots[count].empty()) ++count;
  return std::span<const std::string_view>(slots).first(count);
}

// The entries view the rows' static arrays, so they stay valid for the whole program.
template <std::size_t N>
constexpr std::array<ActInfo, N> infos_of(const std::array<ActRow, N>& rows) {
  std::array<ActInfo, N> infos{};
  for (std::size_t i = 0; i < N; ++i) {
    // The row is reached through the reference and not through a local copy, because the spans
    // keep the addresses of its arrays.
    infos[i] = ActInfo{rows[i].act, rows[i].intent_kind, filled(rows[i].fields), filled(rows[i].answer)};
  }
  return infos;
}

constexpr std::array<ActInfo, 25> kAuthoringActs = infos_of(kAuthoringActRows);

// An exact, case-sensitive scan; the returned text is a program constant, so it outlives both the
// call and the `act` argument.
std::optional<std::string_view> intent_kind_in(std::span<const ActInfo> acts, std::string_view act) {
  auto found = std::ranges::find(acts, act, &ActInfo::act);
  if (found == acts.end()) return std::nullopt;
  return found->intent_kind;
}

}  // namespace

// Constant-initialised: the catalogue may be read from other static initialisers.
constinit const std::array<ActInfo, 8> kProjectActs = infos_of(kProjectActRows);
// constinit makes a table that would need run-time initialisation a compile error. The header's
// extern declaration gives these const arrays external linkage, so it must be seen before this
// point.
constinit const std::array<ActInfo, 2> kNetworkActs = infos_of(kNetworkActRows);

std::vector<ActInfo> act_catalogue() {
  std::vector<ActInfo> catalogue;
  // Room for 25 + 8 + 2 = 35 entries, so the three inserts below never reallocate.
  catalogue.reserve(kAuthoringActs.size() + kProjectActs.size() + kNetworkActs.size());
  // The order of the inserts is the order clients see: authoring, then project, then network.
  catalogue.insert(catalogue.end(), kAuthoringActs.begin(), kAuthoringActs.end());
  catalogue.insert(catalogue.end(), kProjectActs.begin(), kProjectActs.end());
  catalogue.insert(catalogue.end(), kNetworkActs.begin(), kNetworkActs.end());
  return catalogue;
}

// "link-claim" gives "d2.project.link", while "join-network" gives nullopt.
std::optional<std::string_view> project_act_intent_kind(std::string_view act) {
  return intent_kind_in(kProjectActs, act);
}

std::optional<std::string_view> network_act_intent_kind(std::string_view act) {
  return intent_kind_in(kNetworkActs, act);
}

}  // namespace ovik_kl::engine
