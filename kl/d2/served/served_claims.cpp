#include "kl/d2/served/served_claims.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/orderings.hpp"
#include "kl/d2/commitments/commitment_groups.hpp"
#include "kl/d2/commitments/commitment_set.hpp"
#include "kl/d2/commitments/commitments.hpp"
#include "kl/d2/commitments/row_requester.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/identity/served_records.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/d2/rows/supersession.hpp"
#include "kl/d2/served/claim_record_memo.hpp"
#include "kl/d2/served/project_readers.hpp"
#include "kl/d2/served/projection_memo.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/subject_readers.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

using core::fsl::RowView;
using core::fsl::row_field_is_true;
using core::fsl::row_field_object;
using core::fsl::row_field_optional_number;
using core::fsl::row_field_text;
using core::fsl::row_field_texts;
using core::fsl::row_key;
using core::fsl::SharedRow;

constexpr std::string_view kGroundEdgePrefix = "d2:rel:ground:";

template <class Keep>
std::vector<SharedRow> kept_rows(std::vector<SharedRow> rows, Keep keep) {
  std::erase_if(rows, [&](const SharedRow& row) { return !keep(*row); });
  return rows;
}

/// The claim's current links whose project is live, in index order.
std::vector<const ClaimProjectLink*> live_links_of(const ServedClaimsBase& base, std::string_view claim_key) {
  std::vector<const ClaimProjectLink*> live;
  if (const auto* links = base.links.links.find(claim_key)) {
    for (const ClaimProjectLink& link : *links) {
      if (base.live_projects.contains(link.project_slug)) live.push_back(&link);
    }
  }
  return live;
}

/// Calls `visit` with each non-empty normalised term of each claim, in claim order, and
/// the claim's live project links: what the term table and each chunk's share file.
template <class Visit>
void for_each_claim_term(const ServedClaimsBase& base, std::span<const SharedRow> claims,
                         ClaimTermWordings& wordings, Visit&& visit) {
  for (const SharedRow& claim : claims) {
    std::vector<std::string> terms = row_field_texts(*claim, "terms");
    if (terms.empty()) continue;
    std::vector<const ClaimProjectLink*> links = live_links_of(base, row_key(*claim));
    for (const std::string& term : terms) {
      const std::string& normalized = wordings.normalized(term);
      if (!normalized.empty()) visit(normalized, std::span<const ClaimProjectLink* const>(links));
    }
  }
}

/// The term table of the live claims: each normalised term with the live projects its
/// claims are filed under (two or more make it generic), and every term by its words.
/// Every term's weight is worked out here, so that the claims can be served side by side
/// from the table's cache. The ranges' terms are joined in claim order: the same table a
/// single pass makes.
TermTable claim_term_table(const ServedClaimsBase& base, unsigned threads) {
  std::vector<core::OrderedTextMap<OrderedTextSet>> range_terms(
      side_by_side_ranges(base.live_claims.size(), threads));
  for_ranges_side_by_side(base.live_claims.size(), threads, [&](std::size_t range, std::size_t begin, std::size_t end) {
    core::OrderedTextMap<OrderedTextSet>& projects_of_term = range_terms[range];
    const std::span<const SharedRow> claims(base.live_claims.data() + begin, end - begin);
    ClaimTermWordings wordings;
    for_each_claim_term(base, claims, wordings,
                        [&](const std::string& normalized, std::span<const ClaimProjectLink* const> links) {
      OrderedTextSet& projects = projects_of_term.slot(normalized);
      for (const ClaimProjectLink* link : links) projects.insert(link->project_slug);
    });
  });
  core::OrderedTextMap<OrderedTextSet> projects_of_term;
  for (core::OrderedTextMap<OrderedTextSet>& range : range_terms) {
    if (projects_of_term.empty()) {
      projects_of_term = std::move(range);
      continue;
    }
    for (const auto& [term, projects] : range.entries()) {
      OrderedTextSet& joined = projects_of_term.slot(term);
      for (const std::string& project : projects.texts()) joined.insert(project);
    }
  }
  TermTable table;
  for (const auto& [term, projects] : projects_of_term.entries()) {
    if (projects.size() >= 2) table.generic_terms.insert(term);
    for_each_term_word(term, [&](std::string_view word) { table.word_index[std::string(word)].push_back(term); });
  }
  weigh_filed_terms(table);
  return table;
}

/// Whether `a` goes before `b` as the claim's primary link: the stronger rank when both
/// links have one and the ranks differ, else the smaller `_key`.
bool primary_before(const ClaimProjectLink& a, const ClaimProjectLink& b) {
  std::optional<int> rank_a = link_rule_rank(a);
  std::optional<int> rank_b = link_rule_rank(b);
  if (rank_a && rank_b && *rank_a != *rank_b) return *rank_a < *rank_b;
  return js::js_less(a.key, b.key);
}

/// The first link after a stable sort by `primary_before`. The order mixes two keys and
/// need not be transitive when some links have no rank, so the sort is an insertion sort,
/// which gives one definite answer for any comparison and never reads out of bounds.
const ClaimProjectLink* primary_link(std::vector<const ClaimProjectLink*> links) {
  for (std::size_t i = 1; i < links.size(); ++i) {
    for (std::size_t j = i; j > 0 && primary_before(*links[j], *links[j - 1]); --j) std::swap(links[j], links[j - 1]);
  }
  return links.empty() ? nullptr : links.front();
}

/// The text of the field when it is not empty (a missing or null field reads as empty).
std::optional<std::string> non_empty_text(RowView row, std::string_view field) {
  std::string text = row_field_text(row, field);
  if (text.empty()) return std::nullopt;
  return text;
}

/// The project the claim is filed under: its primary live link.
std::optional<SurfaceClaimProject> claim_project(const ServedClaimsBase& base, std::string_view claim_key) {
  const ClaimProjectLink* link = primary_link(live_links_of(base, claim_key));
  if (link == nullptr) return std::nullopt;
  const ProjectRecord* record = base.projects.find(link->project_slug);
  return SurfaceClaimProject{
      link->project_slug, record != nullptr ? record->label : link->project_slug,
      SurfaceClaimProjectEvidence{link->evidence_kind, link->cited_ref, link->cited_quote, link->rationale},
      link->rule, link->basis};
}

/// The claim's record but its `authored_by`, which is read from the ledger's index
/// (`add_claim_requesters`) once the records are made: on a replica's first build the
/// index is still being filed while they are. Written in place, as a record is large.
void serve_claim(SurfaceClaim& claim, const SharedRow& shared, const ServedClaimsBase& base,
                 ClaimTermWordings& terms) {
  RowView row = *shared;
  claim.id = std::string(row_key(row));
  claim.subject_slug = row_field_text(row, "subject_slug");
  claim.subject_label = row_field_text(row, "subject_label");
  claim.holder = row_field_text(row, "holder");
  claim.predicate_kind = row_field_text(row, "predicate_kind");
  claim.attributes = row_field_object(row, "attributes").value_or(json::object{});
  claim.settledness = row_field_text(row, "settledness");
  claim.value = row_field_text(row, "value");
  claim.title = non_empty_text(row, "title");
  claim.object_slug = row_field_text(row, "object_slug");
  claim.cited_ref = row_field_text(row, "cited_ref");
  claim.cited_quote = row_field_text(row, "cited_quote");
  claim.cited_span = RowArray::of_row_field(shared, "cited_span");
  claim.attribution = row_field_text(row, "attribution");
  claim.confidence = row_field_optional_number(row, "confidence");
  claim.correspondence = non_empty_text(row, "correspondence");
  claim.terms = serve_claim_terms(row_field_texts(row, "terms"), terms);
  claim.project = claim_project(base, claim.id);
}

/// The `_intent_id`s of records made, in their order, viewed in their rows (which
/// outlive the build); an id that is not a text is held as the text it reads as.
struct RecordIntents {
  std::vector<std::string_view> ids;
  std::deque<std::string> written;

  void add(RowView row) {
    std::string text;
    const std::string_view id = core::fsl::row_field_text_view(row, "_intent_id", text);
    ids.push_back(id.data() == text.data() && !id.empty() ? std::string_view(written.emplace_back(std::move(text)))
                                                            : id);
  }
};

/// Each record's `authored_by`: the requester of its intent's dispatch trace. The claims
/// one read files share its intent, so a record of the intent of the record before it
/// takes that one's answer.
void add_claim_requesters(std::vector<SurfaceClaim>& records, const RecordIntents& intents,
                          const core::fsl::FslIndex& index) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].authored_by = i > 0 && intents.ids[i] == intents.ids[i - 1] ? records[i - 1].authored_by
                                                                           : row_requester(index, intents.ids[i]);
  }
}

constexpr std::string_view kDispatchTracePrefix = "meta:dispatch-trace:";

/// Whether records made from the same rows by the memo's last build are what a build now
/// makes: a claim's record reads its row and, beyond it, the weights of its terms in the
/// live claims' term table, its project through the links, and its requester through
/// the dispatch trace of its intent. The records stand unless a term of theirs was
/// weighed anew, their project differs (asked only when a project marker or a link
/// changed) or their intent was traced anew.
bool kept_records_stand(const std::vector<SurfaceClaim>& records, std::span<const SharedRow> rows,
                        const ServedClaimsBase& base, const TextSet& traced_intents) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SurfaceClaim& record = records[i];
    if (!base.reweighed->empty()) {
      for (const SurfaceClaimTerm& term : record.terms) {
        if (base.reweighed->contains(term.normalized)) return false;
      }
    }
    if (!base.projects_stand && claim_project(base, record.id) != record.project) return false;
    if (!traced_intents.empty() && traced_intents.contains(row_field_text(*rows[i], "_intent_id"))) return false;
  }
  return true;
}

/// The claims' share of the term table: what `claim_term_table` files for them.
TermShares claim_term_shares(const ServedClaimsBase& base, std::span<const SharedRow> claims,
                             ClaimTermWordings& wordings) {
  core::OrderedTextMap<TermShare> shares;
  for_each_claim_term(base, claims, wordings,
                      [&](const std::string& normalized, std::span<const ClaimProjectLink* const> links) {
    TermShare& share = shares.slot(normalized);
    ++share.claims;
    for (const ClaimProjectLink* link : links) add_project_count(share.projects, link->project_slug, 1);
  });
  TermShares out;
  out.reserve(shares.size());
  for (auto& [term, share] : shares.entries()) {
    share.term = term;
    share.hash = core::TextHash{}(term);
    out.push_back(std::move(share));
  }
  return out;
}

/// Finds the memo's chunk of each chunk's rows, and brings the memo's term tally to the
/// live claims: a chunk of the same rows keeps its share while no project or link
/// changed; every other chunk's share is worked out (side by side) and replaces the
/// shares of the memo's chunks that do not stay.
void keep_claim_chunks(const SurfaceState& state, ClaimRecordMemo& memo, unsigned threads, ServedClaimsBase& base) {
  if (!memo.whole) memo = ClaimRecordMemo{};
  memo.whole = false;
  const std::vector<SharedRow>& claims = base.live_claims;
  const std::vector<std::size_t>& starts = base.chunk_starts;
  const std::size_t chunk_count = starts.size() - 1;
  auto rows_of = [&](std::size_t chunk) {
    return std::span<const SharedRow>(claims.data() + starts[chunk], starts[chunk + 1] - starts[chunk]);
  };
  base.projects_stand = memo.project_changes == surface_changes(state, &SurfaceState::project_markers) &&
                        memo.link_changes == surface_changes(state, &SurfaceState::claim_project_links);
  base.kept_chunks.assign(chunk_count, nullptr);
  base.term_shares.assign(chunk_count, nullptr);
  for_ranges_side_by_side(chunk_count, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t chunk = begin; chunk < end; ++chunk) {
      const std::span<const SharedRow> rows = rows_of(chunk);
      const auto kept = memo.chunks.find(rows.front().get());
      if (kept == memo.chunks.end()) continue;
      const std::vector<SharedRow>& rows_then = kept->second.rows;
      if (!std::equal(rows.begin(), rows.end(), rows_then.begin(), rows_then.end())) continue;
      base.kept_chunks[chunk] = &kept->second;
      if (base.projects_stand) base.term_shares[chunk] = kept->second.terms;
    }
  });
  std::vector<std::size_t> to_share;
  std::unordered_set<const TermShares*> staying;
  for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
    if (base.term_shares[chunk]) {
      staying.insert(base.term_shares[chunk].get());
    } else {
      to_share.push_back(chunk);
    }
  }
  for_ranges_side_by_side(to_share.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    ClaimTermWordings wordings;
    for (std::size_t n = begin; n < end; ++n) {
      base.term_shares[to_share[n]] =
          std::make_shared<const TermShares>(claim_term_shares(base, rows_of(to_share[n]), wordings));
    }
  });
  std::vector<const TermShares*> went;
  for (const auto& [first, chunk] : memo.chunks) {
    if (!staying.contains(chunk.terms.get())) went.push_back(chunk.terms.get());
  }
  std::vector<const TermShares*> came;
  came.reserve(to_share.size());
  for (std::size_t chunk : to_share) came.push_back(base.term_shares[chunk].get());
  memo.term_tally.update(went, came, threads);
  base.terms = memo.term_tally.table();
  base.reweighed = &memo.term_tally.reweighed();
}

/// What the served identities and records say of a subject slug.
struct SubjectMaps {
  /// The served record's label, else the served identity's (empty labels never count).
  core::TextMap<std::string> labels;
  core::TextMap<std::vector<std::string>> kinds;
  /// The slug a record is served as: its `adopted_by`, else the identity merge map's
  /// master when that differs. A ground edge's end is moved to it.
  SlugMap adoptions;
};

SubjectMaps subject_maps(const ServedContext& context, const std::vector<SurfaceRecord>& records) {
  SubjectMaps maps;
  for (const SurfaceIdentity& identity : context.identities) {
    if (!identity.label.empty()) maps.labels.insert_or_assign(identity.slug, identity.label);
  }
  for (const SurfaceRecord& record : records) {
    if (!record.label.empty()) maps.labels.insert_or_assign(record.slug, record.label);
  }
  for (const SurfaceRecord& record : records) {
    maps.kinds.insert_or_assign(record.slug, record.subject_kind);
    if (!record.adopted_by.empty()) {
      maps.adoptions.put(record.slug, record.adopted_by);
    } else if (std::string master = resolve_or_self(context.identity_merges, record.slug); master != record.slug) {
      maps.adoptions.put(record.slug, std::move(master));
    }
  }
  return maps;
}

/// Which identity ends a ground edge may touch: a served identity only when it is, or is
/// merged with, the owner, or the contacts projection counts it a correspondent.
GroundEndpointTables ground_tables(const ServedContext& context) {
  GroundEndpointTables tables;
  TextSet user_classes;
  for (const SurfaceIdentity& identity : context.identities) {
    tables.restricted.insert(identity.slug);
    if (identity.user) user_classes.insert(identity.adopted_by.empty() ? identity.slug : identity.adopted_by);
  }
  for (const SurfaceIdentity& identity : context.identities) {
    if (user_classes.contains(identity.adopted_by.empty() ? identity.slug : identity.adopted_by)) {
      tables.exempt.insert(identity.slug);
    }
  }
  for (const auto& [slug, contact] : context.contacts) {
    tables.served_by_slug.emplace(slug, contact.correspondence.correspondent);
  }
  return tables;
}

std::vector<SurfaceEdge> serve_edges(const SurfaceState& state, const ServedContext& context,
                                     const SlugMap& adoptions) {
  MarkerSlugMaps maps{adoptions, context.identity_merges};
  GroundEndpointTables ground = ground_tables(context);
  core::OrderedTextMap<SurfacePairEntry> by_pair;
  for (const SharedRow& row : surface_rows_by_key(state.relatedness)) {
    std::string from = canonical_marker_key(maps, row_field_text(*row, "from_marker"));
    std::string to = canonical_marker_key(maps, row_field_text(*row, "to_marker"));
    if (from == to) continue;
    std::string_view key = row_key(*row);
    if (key.starts_with(kGroundEdgePrefix) && !(ground_endpoint_kept(ground, from) && ground_endpoint_kept(ground, to))) {
      continue;
    }
    SurfacePairEntry entry{std::string(key), row_field_text(*row, "rationale"),
                           row_field_optional_number(*row, "weight").value_or(0)};
    std::string pair = from + " " + to;
    if (SurfacePairEntry* kept = by_pair.find(pair)) {
      if (entry.weight > kept->weight) *kept = std::move(entry);
    } else {
      by_pair.put(std::move(pair), std::move(entry));
    }
  }
  std::vector<std::string> keys = first_texts(by_pair.entries());
  core::stable_sort_by_text(keys, [](const std::string& key) { return key; });
  return surface_edge_from_key(keys, by_pair);
}

/// Everything but the claims that the commitments are assembled from: the memo starts
/// over whenever it changes.
std::string commitment_context(const SurfaceState& state, const ServedContext& context) {
  std::string stamp;
  for (SurfaceRows SurfaceState::*member :
       {&SurfaceState::identity_markers, &SurfaceState::identity_merges, &SurfaceState::project_markers,
        &SurfaceState::claim_project_links, &SurfaceState::commitment_due_dates, &SurfaceState::commitment_closures,
        &SurfaceState::commitment_assignments, &SurfaceState::commitment_acceptances,
        &SurfaceState::commitment_declines, &SurfaceState::commitment_committer_assignments}) {
    stamp += fmt::format("{} ", surface_changes(state, member));
  }
  for (const std::string& slug : context.owner_slugs) {
    stamp += '\n';
    stamp += slug;
  }
  return stamp;
}

}  // namespace

std::vector<Commitment> serve_commitments(const SurfaceState& state, core::KlRuntime& runtime,
                                          const ServedContext& context, const ServedClaimsBase& base,
                                          const ProjectionOptions& options) {
  // Borrowed by the inputs: these must outlive the assembly.
  std::vector<SharedRow> due_dates = surface_rows(state.commitment_due_dates);
  std::vector<SharedRow> closures = surface_rows(state.commitment_closures);
  std::vector<SharedRow> assignments = surface_rows(state.commitment_assignments);
  std::vector<SharedRow> acceptances = surface_rows(state.commitment_acceptances);
  std::vector<SharedRow> declines = surface_rows(state.commitment_declines);
  std::vector<SharedRow> committer_assignments = surface_rows(state.commitment_committer_assignments);
  std::vector<ServedIdentity> known = fold_served_identities(surface_rows(state.identity_markers), context.identity_merges);
  MergeClasses classes = identity_merge_classes(state.identity_merge_list);

  CommitmentInputs inputs;
  inputs.due_dates = row_refs(due_dates);
  inputs.closures = row_refs(closures);
  inputs.assignments = row_refs(assignments);
  inputs.acceptances = row_refs(acceptances);
  inputs.declines = row_refs(declines);
  inputs.committer_assignments = row_refs(committer_assignments);
  inputs.known_identities = known;
  inputs.owner_slugs = context.owner_slugs;
  // Every lookup here only reads: the groups are assembled side by side.
  inputs.project_lookup = [&base](std::string_view claim_key) -> std::optional<CommitmentProject> {
    std::optional<SurfaceClaimProject> project = claim_project(base, claim_key);
    if (!project) return std::nullopt;
    return CommitmentProject{std::move(project->slug), std::move(project->label)};
  };
  inputs.resolve = [&context](std::string_view slug) { return resolve_or_self(context.identity_merges, slug); };
  inputs.aliases = [&classes](std::string_view slug) { return merge_class_of(classes, slug); };
  std::vector<Commitment> commitments = assemble_commitment_groups(
      inputs, base.live_claims, options.threads, options.memo != nullptr ? &options.memo->commitments() : nullptr,
      commitment_context(state, context));
  resolve_commitment_act_refs(commitments, *runtime.log);
  return commitments;
}

namespace {

std::vector<SurfaceProject> serve_live_projects(const ServedClaimsBase& base, unsigned threads) {
  // The claims whose subject is a project are found side by side, each subject read in
  // place: few claims are about a project, and their subjects are counted in claim order.
  const std::size_t count = base.live_claims.size();
  std::vector<std::vector<std::string>> project_subjects(side_by_side_ranges(count, threads));
  for_ranges_side_by_side(count, threads, [&](std::size_t range, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      js::ValueView field = base.live_claims[i]->if_contains("subject_slug");
      if (field != nullptr && field->is_string()) {
        if (base.projects.contains(field->get_string())) project_subjects[range].emplace_back(field->get_string());
        continue;
      }
      std::string subject = row_field_text(*base.live_claims[i], "subject_slug");
      if (base.projects.contains(subject)) project_subjects[range].push_back(std::move(subject));
    }
  });
  ProjectCounts claim_counts;
  for (const std::vector<std::string>& subjects : project_subjects) {
    for (const std::string& subject : subjects) ++claim_counts[resolve_project_merge(base.projects, subject)];
  }
  ProjectCounts linked_counts;
  for (const auto& [claim_ref, links] : base.links.links.entries()) {
    OrderedTextSet distinct;
    for (const ClaimProjectLink& link : links) {
      if (distinct.insert(link.project_slug)) ++linked_counts[link.project_slug];
    }
  }
  return serve_projects(live_project_records(base), claim_counts, linked_counts);
}

}  // namespace

std::vector<ProjectRecord> live_project_records(const ServedClaimsBase& base) {
  std::vector<ProjectRecord> live;
  for (const auto& [slug, record] : base.projects.entries()) {
    if (base.live_projects.contains(slug)) live.push_back(record);
  }
  core::stable_sort_by_text(live, [](const ProjectRecord& record) { return record.slug; });
  return live;
}

void serve_subjects(const SurfaceState& state, const ServedContext& context, const ServedClaimsBase& base,
                    ServedView& view, ServedParts parts) {
  const bool subjects = parts.has(ServedPart::subjects);
  const bool network = parts.has(ServedPart::network);
  if (!subjects && !network && !parts.has(ServedPart::reached_claims)) return;
  if (subjects) view.tensions = serve_claim_tensions(surface_rows_by_key(state.claim_tensions));
  view.records = serve_subject_records(kept_rows(surface_rows_by_key(state.subject_records), [&](RowView row) {
    return keeps_subject_record(row, base.projects, base.live_projects);
  }));

  SubjectMaps subjects_of = subject_maps(context, view.records);
  if (subjects) {
    view.subject_articles = serve_subject_articles(
        kept_rows(surface_rows_by_key(state.subject_articles), keeps_unretired),
        SubjectArticleContext{base.live_projects, base.projects, subjects_of.kinds, subjects_of.labels,
                              context.identity_merges});
  }
  if (network) view.edges = serve_edges(state, context, subjects_of.adoptions);
}

void serve_project_lists(const SurfaceState& state, const ServedClaimsBase& base, ServedView& view,
                         unsigned threads) {
  view.projects = serve_live_projects(base, threads);
  view.project_suggestions = serve_project_suggestions(kept_rows(surface_rows_by_key(state.project_suggestions), status_is_open));
  view.verdicts = serve_verdicts(surface_rows_by_key(state.claim_project_verdicts));
  view.backfill_runs = serve_backfill_runs(surface_rows_by_key(state.project_backfill_runs));
}

void serve_subjects_and_projects(const SurfaceState& state, const ServedContext& context,
                                 const ServedClaimsBase& base, ServedView& view, unsigned threads) {
  serve_subjects(state, context, base, view, ServedParts::all());
  serve_project_lists(state, base, view, threads);
}

std::vector<SharedRow> surface_rows(const SurfaceRows& table) {
  std::vector<SharedRow> rows;
  rows.reserve(table.size());
  for (const auto& [key, row] : table.entries()) rows.push_back(row);
  return rows;
}

std::vector<SharedRow> surface_rows_by_key(const SurfaceRows& table) {
  std::vector<SharedRow> rows = surface_rows(table);
  core::order_rows_by_key(rows);
  return rows;
}

std::vector<SurfaceEdge> surface_edge_from_key(std::span<const std::string> keys,
                                               const core::OrderedTextMap<SurfacePairEntry>& pairs) {
  std::vector<SurfaceEdge> edges;
  edges.reserve(keys.size());
  for (const std::string& key : keys) {
    const std::size_t space = key.find(' ');
    std::string from = key.substr(0, space);
    std::string to;
    if (space != std::string::npos) {
      const std::size_t next = key.find(' ', space + 1);
      to = key.substr(space + 1, next == std::string::npos ? std::string::npos : next - space - 1);
    }
    const SurfacePairEntry& entry = *pairs.find(key);
    edges.push_back(SurfaceEdge{entry.id, std::move(from), std::move(to), entry.weight, entry.rationale});
  }
  return edges;
}

bool status_is_open(RowView row) {
  js::ValueView status = row.if_contains("status");
  return status != nullptr && status->is_string() && status->get_string() == "open";
}

void fill_served_projects(const SurfaceState& state, ServedClaimsBase& out) {
  for (const auto& [key, row] : state.project_markers.entries()) {
    ProjectRecord record = read_project_record(*row);
    std::string slug = record.slug;
    out.projects.put(std::move(slug), std::move(record));
  }
  out.links = served_project_links(surface_rows(state.claim_project_links), out.projects);
  out.live_projects = live_project_slugs(first_texts(out.projects.entries()), out.projects, is_live_project);
}

namespace {

/// The claims, in their order, that `keeps_live_claim` keeps, read side by side.
std::vector<SharedRow> live_claims_of(std::vector<SharedRow> claims, const SupersessionMap& superseded,
                                      unsigned threads) {
  // The kept list is made side by side too, in the same order.
  std::vector<SharedRow> kept;
  spread_side_by_side(
      claims.size(), 1, threads,
      [&](std::size_t i) { return keeps_live_claim(*claims[i], superseded) ? 0 : kNoBucket; },
      [&](const std::vector<std::size_t>& lengths) { kept.resize(lengths[0]); },
      [&](std::size_t i, std::size_t, std::size_t at) { kept[at] = std::move(claims[i]); });
  return kept;
}

}  // namespace

void fill_live_claims(const SurfaceState& state, const ProjectionOptions& options, ServedClaimsBase& out) {
  SupersessionMap superseded = supersession_map(surface_rows(state.claim_supersessions));
  if (options.memo == nullptr) {
    out.live_claims = live_claims_of(rows_by_key_side_by_side(state.entity_claims), superseded, options.threads);
    return;
  }
  // What a claim's own row says of its liveness is kept with the memo's key order, so only
  // the rows new since its last build are read for it; the supersessions, which any new
  // row may change, are asked of every claim, and only when there are any.
  static const SupersessionMap no_supersessions;
  std::vector<SharedRow> claims = options.memo->kept_rows_by_key(
      state.entity_claims, [](RowView row) { return keeps_live_claim(row, no_supersessions); });
  out.live_claims = superseded.empty() ? std::move(claims)
                                       : live_claims_of(std::move(claims), superseded, options.threads);
}

void fill_served_claims(const SurfaceState& state, const ProjectionOptions& options, ServedClaimsBase& out) {
  fill_live_claims(state, options, out);
  fill_served_projects(state, out);
}

void finish_served_claims_base(const SurfaceState& state, const ProjectionOptions& options, ServedClaimsBase& base) {
  const unsigned threads = core::fsl::load_threads(options.threads);
  base.chunk_starts = row_chunk_starts(base.live_claims);
  if (options.memo == nullptr) {
    base.terms = std::make_shared<const TermTable>(claim_term_table(base, threads));
  } else {
    keep_claim_chunks(state, options.memo->claim_records(), threads, base);
  }
}

ServedClaimsBase served_claims_base(const SurfaceState& state, const ProjectionOptions& options) {
  ServedClaimsBase base;
  fill_served_claims(state, options, base);
  finish_served_claims_base(state, options, base);
  return base;
}

void serve_claims_and_subjects(const SurfaceState& state, core::KlRuntime& runtime, const ServedContext& context,
                               ServedView& view, const ProjectionOptions& options) {
  const unsigned threads = core::fsl::load_threads(options.threads);
  const ProjectionOptions parts{threads, options.memo};
  const ServedClaimsBase base = served_claims_base(state, parts);
  // The claims' records, the commitments and the rest side by side, the first two in
  // ranges of their own.
  core::fsl::run_side_by_side(3, [&](std::size_t part) {
    if (part == 0) {
      view.claims = serve_claim_records(state, runtime, base, parts);
    } else if (part == 1) {
      view.commitments = serve_commitments(state, runtime, context, base, parts);
    } else {
      serve_subjects_and_projects(state, context, base, view, threads);
    }
  });
}

SharedRecords<SurfaceClaim> serve_claim_records(const SurfaceState& state, core::KlRuntime& runtime,
                                                const ServedClaimsBase& base, const ProjectionOptions& options,
                                                std::span<const ClaimReach> reach) {
  const unsigned threads = core::fsl::load_threads(options.threads);
  const std::vector<SharedRow>& claims = base.live_claims;
  const std::vector<std::size_t>& starts = base.chunk_starts;
  const std::size_t chunk_count = starts.size() - 1;
  ClaimRecordMemo* memo = options.memo != nullptr ? &options.memo->claim_records() : nullptr;
  if (memo != nullptr && base.kept_chunks.size() != chunk_count) {
    throw InternalFault("the claims' records were asked with a memo the base was not made with");
  }
  if (!reach.empty() && (memo != nullptr || reach.size() != claims.size())) {
    throw InternalFault("the reached claims' records are asked with a memo or a reach of other claims");
  }
  auto rows_of = [&](std::size_t chunk) {
    return std::span<const SharedRow>(claims.data() + starts[chunk], starts[chunk + 1] - starts[chunk]);
  };

  std::vector<std::shared_ptr<const std::vector<SurfaceClaim>>> made(chunk_count);
  // The rows new since the memo's last build are read for their traces only when a chunk
  // of records may be kept: on a first build that is every row of the ledger.
  const bool any_kept = std::any_of(base.kept_chunks.begin(), base.kept_chunks.end(),
                                    [](const ClaimRecordMemo::Chunk* kept) { return kept != nullptr; });
  if (memo != nullptr && memo->rows_seen > runtime.log->rows().size()) {
    throw InternalFault("the claim records' memo saw rows its ledger lacks");
  }
  if (memo != nullptr && any_kept) {
    const std::vector<SharedRow>& rows = runtime.log->rows();
    TextSet traced_intents;
    for (std::size_t i = memo->rows_seen; i < rows.size(); ++i) {
      std::string_view key = row_key(*rows[i]);
      if (key.starts_with(kDispatchTracePrefix)) traced_intents.emplace(key.substr(kDispatchTracePrefix.size()));
    }
    for_ranges_side_by_side(chunk_count, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t chunk = begin; chunk < end; ++chunk) {
        const ClaimRecordMemo::Chunk* kept = base.kept_chunks[chunk];
        if (kept != nullptr && kept_records_stand(*kept->records, rows_of(chunk), base, traced_intents)) {
          made[chunk] = kept->records;
        }
      }
    });
  }
  // Whatever is not kept is made, the chunks side by side.
  std::vector<std::size_t> to_make;
  for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
    if (!made[chunk]) to_make.push_back(chunk);
  }
  std::vector<std::shared_ptr<std::vector<SurfaceClaim>>> fresh(to_make.size());
  std::vector<RecordIntents> intents(to_make.size());
  for_ranges_side_by_side(to_make.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    ClaimTermWordings wordings(base.terms.get());
    for (std::size_t n = begin; n < end; ++n) {
      const std::size_t chunk = to_make[n];
      auto records = std::make_shared<std::vector<SurfaceClaim>>();
      auto serve = [&](const SharedRow& claim) {
        serve_claim(records->emplace_back(), claim, base, wordings);
        intents[n].add(*claim);
      };
      if (reach.empty()) {
        records->reserve(starts[chunk + 1] - starts[chunk]);
        intents[n].ids.reserve(starts[chunk + 1] - starts[chunk]);
        for (const SharedRow& claim : rows_of(chunk)) serve(claim);
      } else {
        for (std::size_t i = starts[chunk]; i < starts[chunk + 1]; ++i) {
          if (reach[i] != ClaimReach::none) serve(claims[i]);
        }
      }
      fresh[n] = std::move(records);
    }
  });
  // The memo's copies of the rows of the chunks made are made here too, side by side.
  std::vector<std::vector<SharedRow>> made_rows(memo != nullptr ? to_make.size() : 0);
  const core::fsl::FslIndex& index = runtime.log->index();
  for_ranges_side_by_side(to_make.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t n = begin; n < end; ++n) {
      add_claim_requesters(*fresh[n], intents[n], index);
      made[to_make[n]] = std::move(fresh[n]);
      if (memo != nullptr) {
        const std::span<const SharedRow> rows = rows_of(to_make[n]);
        made_rows[n].assign(rows.begin(), rows.end());
      }
    }
  });

  SharedRecords<SurfaceClaim> served;
  for (const auto& records : made) served.append(records);
  if (memo != nullptr) {
    // The memo keeps this build's chunks only; a kept chunk's rows move over as they are.
    std::unordered_map<const core::fsl::StoredRow*, ClaimRecordMemo::Chunk> chunks;
    chunks.reserve(chunk_count);
    std::size_t made_at = 0;  // the chunks made come in `to_make`'s order
    for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
      ClaimRecordMemo::Chunk entry;
      if (made_at < to_make.size() && to_make[made_at] == chunk) {
        entry.rows = std::move(made_rows[made_at++]);
      } else {
        entry.rows = std::move(base.kept_chunks[chunk]->rows);
      }
      entry.records = made[chunk];
      entry.terms = base.term_shares[chunk];
      chunks.emplace(claims[starts[chunk]].get(), std::move(entry));
    }
    memo->chunks = std::move(chunks);
    memo->project_changes = surface_changes(state, &SurfaceState::project_markers);
    memo->link_changes = surface_changes(state, &SurfaceState::claim_project_links);
    memo->rows_seen = runtime.log->rows().size();
    memo->whole = true;
  }
  return served;
}

std::vector<ClaimReach> claims_reached(std::span<const SurfaceRecord> records, std::size_t count,
                                       const std::function<ReachedClaimSubject(std::size_t)>& claim,
                                       unsigned threads) {
  std::unordered_set<std::string_view> named;
  for (const SurfaceRecord& record : records) {
    for (js::ValueView element : record.claims) {
      if (!element.is_object()) continue;
      js::ValueView ref = element.get_object().if_contains("claim_ref");
      if (ref != nullptr && ref->is_string() && !ref->get_string().empty()) named.insert(ref->get_string());
    }
  }
  // What a range's labelled claims say of each subject: the first label, whether
  // another differs, and where its first labelled claim no record names is.
  struct SubjectLabel {
    std::string label;
    bool several = false;
    std::size_t first = std::numeric_limits<std::size_t>::max();
  };
  using SubjectLabels = std::unordered_map<std::string, SubjectLabel>;
  auto labels = [](const ReachedClaimSubject& subject) {
    return !subject.subject_label.empty() && subject.subject_label != subject.subject_slug;
  };
  std::vector<ClaimReach> reach(count, ClaimReach::none);
  std::vector<SubjectLabels> range_labels(side_by_side_ranges(count, threads));
  for_ranges_side_by_side(count, threads, [&](std::size_t range, std::size_t begin, std::size_t end) {
    SubjectLabels& of_range = range_labels[range];
    for (std::size_t i = begin; i < end; ++i) {
      ReachedClaimSubject subject = claim(i);
      const bool is_named = named.contains(subject.id);
      if (is_named) reach[i] = ClaimReach::named;
      if (!labels(subject)) continue;
      auto [held, fresh] = of_range.try_emplace(std::move(subject.subject_slug));
      if (fresh) {
        held->second.label = std::move(subject.subject_label);
      } else if (held->second.label != subject.subject_label) {
        held->second.several = true;
      }
      if (!is_named) {
        reach[i] = ClaimReach::titles;
        held->second.first = std::min(held->second.first, i);
      }
    }
  });
  // The ranges joined in list order: a subject's first label is its first range's.
  SubjectLabels subjects;
  for (SubjectLabels& of_range : range_labels) {
    for (auto& [slug, label] : of_range) {
      auto [held, fresh] = subjects.try_emplace(slug, std::move(label));
      if (fresh) continue;
      held->second.several = held->second.several || label.several || label.label != held->second.label;
      held->second.first = std::min(held->second.first, label.first);
    }
  }
  // Of a subject whose labels agree only its first labelled claim no record names.
  for_ranges_side_by_side(count, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (reach[i] != ClaimReach::titles) continue;
      const SubjectLabel& label = subjects.at(claim(i).subject_slug);
      if (!label.several && label.first != i) reach[i] = ClaimReach::none;
    }
  });
  return reach;
}

SharedRecords<SurfaceClaim> serve_reached_claim_records(const SurfaceState& state, core::KlRuntime& runtime,
                                                        const ServedClaimsBase& base,
                                                        std::span<const SurfaceRecord> records,
                                                        const ProjectionOptions& options) {
  const unsigned threads = core::fsl::load_threads(options.threads);
  const std::vector<SharedRow>& claims = base.live_claims;
  // Read as the claim's record reads them.
  const std::vector<ClaimReach> reach = claims_reached(
      records, claims.size(),
      [&claims](std::size_t i) {
        RowView row = *claims[i];
        return ReachedClaimSubject{row_key(row), row_field_text(row, "subject_slug"),
                                   row_field_text(row, "subject_label")};
      },
      threads);
  if (claims.empty()) return {};
  return serve_claim_records(state, runtime, base, options, reach);
}

}  // namespace ovik_kl::d2
