#include "kl/d2/served/served_view.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <condition_variable>
#include <mutex>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/orderings.hpp"
#include "kl/d2/claims/ask_types.hpp"
#include "kl/d2/commitments/commitment_view.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/identity/served_records.hpp"
#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/d2/rows/source_texts.hpp"
#include "kl/d2/served/served_claims.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/json.hpp"
#include "kl/js/number.hpp"

namespace ovik_kl::d2 {

using core::fsl::RowView;
using core::fsl::row_field_array;
using core::fsl::row_field_is_true;
using core::fsl::row_field_text;
using core::fsl::row_field_texts;
using core::fsl::row_key;
using core::fsl::SharedRow;

namespace {

/// What one part of a build makes and others wait for. It is always given, as made or
/// (when the part that makes it threw) as failed, so no waiter is left waiting; a waiter
/// told it failed gives up, and the build throws what the part threw.
class Stage {
 public:
  void give(bool made) {
    {
      std::lock_guard lock(lock_);
      given_ = true;
      made_ = made;
    }
    given_signal_.notify_all();
  }
  /// Whether it was made, once it is given.
  bool wait() {
    std::unique_lock lock(lock_);
    given_signal_.wait(lock, [this] { return given_; });
    return made_;
  }

 private:
  std::mutex lock_;
  std::condition_variable given_signal_;
  bool given_ = false;
  bool made_ = false;
};

/// Gives its stage as made once `made` is called, else as failed when it goes.
class StageGiver {
 public:
  explicit StageGiver(Stage& stage) : stage_(stage) {}
  StageGiver(const StageGiver&) = delete;
  StageGiver& operator=(const StageGiver&) = delete;
  ~StageGiver() {
    if (!given_) stage_.give(false);
  }
  void made() {
    given_ = true;
    stage_.give(true);
  }

 private:
  Stage& stage_;
  bool given_ = false;
};

/// With a memo, only the keys the table took since the memo's last build are sorted.
std::vector<SharedRow> rows_by_key_collated(const SurfaceRows& table, ProjectionMemo* memo) {
  if (memo != nullptr) return memo->rows_by_key_collated(table);
  std::vector<SharedRow> rows = surface_rows(table);
  core::order_rows_by_key_collated(rows);
  return rows;
}

/// The article's prose override row, when the state holds one under the slug's key.
const SharedRow* prose_override(const SurfaceState& state, std::string_view slug) {
  return state.authored_overrides.find(authored_override_key(slug, "article"));
}

/// Fields shared by derived and authored articles; the body comes from `body_field`
/// unless an override replaces it.
SurfaceArticle read_article(const SurfaceState& state, RowView row, std::string_view body_field) {
  SurfaceArticle article;
  article.slug = field_text_or_undefined(row, "slug");
  article.title = title_or(row, article.slug);
  article.tldr = row_field_text(row, "tldr");
  const SharedRow* override_row = prose_override(state, article.slug);
  article.article =
      override_row != nullptr ? field_text_or_undefined(**override_row, "value") : row_field_text(row, body_field);
  article.facts = row_field_array(row, "facts");
  article.prose_authored = override_row != nullptr;
  return article;
}

TextSet tombstoned_article_keys(const SurfaceState& state) { return tombstoned_keys(surface_rows(state.articles)); }

std::vector<SurfaceArticle> serve_articles(const SurfaceState& state, const TextSet& tombstoned) {
  std::vector<SurfaceArticle> articles;
  articles.reserve(state.articles.size() + state.authored_articles.size());
  for (const auto& [key, row] : state.articles.entries()) {
    if (tombstoned.contains(row_key(*row))) continue;
    SurfaceArticle article = read_article(state, *row, "article");
    article.tags = row_field_texts(*row, "tags");
    articles.push_back(std::move(article));
  }
  for (const auto& [key, row] : state.authored_articles.entries()) {
    SurfaceArticle article = read_article(state, *row, "prose");
    article.prose_authored = true;
    article.born_authored = true;
    articles.push_back(std::move(article));
  }
  // Stable: an authored article keeps its place after a derived one of an equal slug.
  std::stable_sort(articles.begin(), articles.end(), [](const SurfaceArticle& a, const SurfaceArticle& b) {
    return js::root_collator_compare(a.slug, b.slug) == std::weak_ordering::less;
  });
  return articles;
}

std::vector<SurfaceRealmDecision> serve_realm(const SurfaceState& state, const TextSet& tombstoned,
                                              ProjectionMemo* memo) {
  std::vector<SharedRow> kept = rows_by_key_collated(state.realm_memberships, memo);
  std::erase_if(kept, [&](const SharedRow& row) {
    return row_field_is_true(*row, "retired") || !keeps_realm_membership(*row) ||
           tombstoned.contains(row_field_text(*row, "unit_ref"));
  });
  return serve_realm_memberships(kept);
}

/// Each prospect with its current artifacts, both in collated key order; without the raw
/// texts, each artifact's `raw_content` is "".
std::vector<SurfaceProspect> serve_prospects_with_artifacts(const SurfaceState& state, ProjectionMemo* memo,
                                                            bool raw_texts) {
  ArtifactsByProspect by_prospect;
  for (const SharedRow& row : rows_by_key_collated(state.artifacts, memo)) {
    std::string prospect_ref = row_field_text(*row, "prospect_ref");
    by_prospect.slot(prospect_ref).push_back({std::string(row_key(*row)), prospect_ref,
                                              raw_texts ? row_field_text(*row, "raw_content") : std::string(),
                                              row_field_text(*row, "label")});
  }
  // Each prospect's list is moved in, not copied: a prospect's key is its own, so no two
  // prospects take the same list.
  std::vector<SurfaceProspect> prospects = serve_prospects(rows_by_key_collated(state.prospects, memo), {});
  for (SurfaceProspect& prospect : prospects) {
    if (auto* listed = by_prospect.find(prospect.id)) prospect.artifacts = std::move(*listed);
  }
  return prospects;
}

/// The contacts projection in the shape the identity records copy: `from` counts the
/// contact's own mail, `to` the owner's mail to it and `cc` mail among others that names
/// it; `correspondent` is its Network membership and `authored` whether the owner's own
/// ruling set that membership. With `kept` (the memo's), the projection folds in only
/// what is new since the build before, or is made afresh where that cannot be known.
MarkerContacts marker_contacts(const core::fsl::FslLog& log, KeptContacts* kept) {
  MarkerContacts contacts;
  const ContactMap projected = kept != nullptr ? project_contacts(log, *kept) : project_contacts(log, "");
  for (const auto& [slug, contact] : projected.entries()) {
    contacts.insert_or_assign(slug, MarkerContact{contact.automated, contact.list,
                                                  SurfaceCorrespondence{contact.mails_from, contact.mails_from_owner,
                                                                        contact.mails_among_others,
                                                                        contact.network_threads, contact.first_seen,
                                                                        contact.last_seen, contact.in_network,
                                                                        contact.ruled}});
  }
  return contacts;
}

/// The owner's person identities as the ledger reads them (`identity_marker_records`),
/// read from the state, which holds the current prospects and markers and every merge
/// row. A master whose marker the state holds has rows under its key; only for one it
/// does not hold is the ledger's index asked, and only then. So the owner is known
/// without waiting for an index still being filed, as a replica's first build finds it.
std::vector<std::string> owner_slugs_of_state(const SurfaceState& state, const core::fsl::FslLog& log) {
  return owner_person_slugs(
      surface_rows(state.prospects), state.identity_merge_list, surface_rows(state.identity_markers),
      [&state](std::string_view key) -> const core::fsl::StoredRow* {
        const SharedRow* row = state.identity_markers.find(key);
        return row != nullptr ? row->get() : nullptr;
      },
      [&state, &log, in_ledger = MasterExists(),
       master_key = std::string(kIdentityKeyPrefix)](std::string_view master) mutable {
        master_key.resize(kIdentityKeyPrefix.size());
        master_key += master;
        if (state.identity_markers.contains(master_key)) return true;
        if (!in_ledger) in_ledger = master_has_ledger_rows(log.index());
        return in_ledger(master);
      });
}

std::vector<SurfaceIdentitySuggestion> serve_suggestions(const SurfaceState& state, const SlugMap& merges) {
  std::vector<SharedRow> open = surface_rows_by_key(state.identity_suggestions);
  std::erase_if(open, [](const SharedRow& row) { return !status_is_open(*row); });
  return serve_identity_suggestions(open, merges);
}

std::vector<SurfaceNotice> serve_notices(const SurfaceState& state) {
  std::vector<SharedRow> kept = surface_rows_by_key(state.abstentions);
  std::erase_if(kept, [](const SharedRow& row) { return !keeps_abstention(*row); });
  return serve_abstentions(kept);
}

template <class Records>
json::array list_json(const Records& records) {
  json::array list;
  list.reserve(records.size());
  for (const auto& record : records) list.emplace_back(surface_json(record));
  return list;
}

}  // namespace

ServedView build_served_projection(const SurfaceState& state, core::KlRuntime& runtime,
                                   const ProjectionOptions& options) {
  // The memo serves one build at a time; a build that finds it taken makes everything.
  // It keeps what whole views make for the next one: a build of some parts (a reader
  // that prints one list and ends) neither reads nor fills it, and holds no copy of it.
  std::unique_lock<std::mutex> memo_lock;
  ProjectionOptions build = options;
  if (!build.parts.whole()) build.memo = nullptr;
  if (build.memo != nullptr) {
    memo_lock = std::unique_lock(build.memo->lock(), std::try_to_lock);
    if (!memo_lock.owns_lock()) build.memo = nullptr;
  }

  // What the asked parts are made from. The realm's project entries are the projects';
  // the subjects and the Network read the people and the projects' half of the claims'
  // base; every list made from claims reads the live claims.
  const ServedParts asked = build.parts;
  const bool documents = asked.has(ServedPart::documents);
  const bool claims = asked.has(ServedPart::claims);
  // Of the claims only those the subject records reach, made once the records are.
  const bool reached_claims = !claims && asked.has(ServedPart::reached_claims);
  const bool commitments = asked.has(ServedPart::commitments);
  const bool projects = documents || asked.has(ServedPart::projects);
  const bool subjects = asked.has(ServedPart::subjects) || asked.has(ServedPart::network) || reached_claims;
  const bool people = subjects || asked.has(ServedPart::people);
  const bool merges_needed = people || commitments;
  const bool live_claims_needed = claims || reached_claims || commitments || projects;
  const bool projects_half_needed = live_claims_needed || subjects;

  ServedView view;
  SlugMap merges;
  MarkerContacts contacts;
  std::vector<std::string> owner_slugs;
  ServedClaimsBase claims_base;
  const unsigned threads = core::fsl::load_threads(build.threads);
  const ProjectionOptions parts{threads, build.memo, asked};
  // Every list side by side, each as soon as what it reads is made: the commitments and
  // the subjects start on the live claims while the claims' term table is made. A part
  // waits only for parts before it. A stage is made once its part has done what the
  // asked parts need of it.
  Stage claims_filled;
  Stage merges_made;
  Stage people_made;
  Stage owner_known;
  core::fsl::run_side_by_side(7, [&](std::size_t part) {
    if (part == 0) {
      StageGiver filled(claims_filled);
      if (live_claims_needed) fill_live_claims(state, parts, claims_base);
      if (projects_half_needed) fill_served_projects(state, claims_base);
      filled.made();
      if (!claims) return;
      finish_served_claims_base(state, parts, claims_base);
      view.claims = serve_claim_records(state, runtime, claims_base, parts);
    } else if (part == 1) {
      StageGiver merged(merges_made);
      StageGiver people_given(people_made);
      if (merges_needed) merges = served_identity_merges(surface_rows(state.identity_merges), state.identity_markers);
      merged.made();
      if (!people) {
        people_given.made();
        return;
      }
      const HandleSet prospect_handles = prospect_handle_set(surface_rows(state.prospects));
      contacts = marker_contacts(*runtime.log, build.memo != nullptr ? &build.memo->contacts() : nullptr);
      view.identities = serve_identity_markers(rows_by_key_collated(state.identity_markers, build.memo), merges,
                                               contacts, prospect_handles);
      people_given.made();
      view.identity_suggestions = serve_suggestions(state, merges);
    } else if (part == 2) {
      StageGiver owner(owner_known);
      if (commitments) owner_slugs = owner_slugs_of_state(state, *runtime.log);
      owner.made();
      if (documents) view.ask_types = current_ask_types(*runtime.log);
    } else if (part == 3) {
      if (!commitments) return;
      if (!claims_filled.wait() || !merges_made.wait() || !owner_known.wait()) return;
      // The people are still being served: the commitments read only the merges and the
      // owner of the context.
      view.commitments =
          serve_commitments(state, runtime, ServedContext{merges, {}, contacts, owner_slugs}, claims_base, parts);
    } else if (part == 4) {
      if (!subjects) return;
      if (!claims_filled.wait() || !people_made.wait()) return;
      // The owner may still be read: the subjects read only the merges, the people and
      // the contacts of the context.
      serve_subjects(state, ServedContext{merges, view.identities, contacts, {}}, claims_base, view, asked);
      if (!reached_claims) return;
      finish_served_claims_base(state, parts, claims_base);
      view.claims = serve_reached_claim_records(state, runtime, claims_base, view.records, parts);
    } else if (part == 5) {
      if (!projects) return;
      if (!claims_filled.wait()) return;
      serve_project_lists(state, claims_base, view, threads);
    } else if (documents) {
      const TextSet tombstoned = tombstoned_article_keys(state);
      view.articles = serve_articles(state, tombstoned);
      view.realm = serve_realm(state, tombstoned, build.memo);
      view.meetings = serve_meetings(rows_by_key_collated(state.meetings, build.memo));
      view.notes = serve_notes(rows_by_key_collated(state.notes, build.memo));
      view.prospects = serve_prospects_with_artifacts(state, build.memo, build.raw_texts);
      view.notices = serve_notices(state);
    }
  });

  if (documents) append_project_realm_entries(view.realm, view.projects);

  view.article_count = view.articles.size();
  return view;
}

TextSet tombstoned_keys(std::span<const SharedRow> rows) {
  TextSet keys;
  for (const SharedRow& row : rows) {
    if (row_field_is_true(*row, "tombstoned")) keys.emplace(row_key(*row));
  }
  return keys;
}

void append_project_realm_entries(std::vector<SurfaceRealmDecision>& realm, std::span<const SurfaceProject> projects) {
  realm.reserve(realm.size() + projects.size());
  for (const SurfaceProject& project : projects) {
    realm.push_back({"d2:project:" + project.slug, "project", "business-map", true, "core"});
  }
}

json::object surface_json(const SurfaceArticle& article) {
  json::object out;
  out.emplace("slug", article.slug);
  out.emplace("title", article.title);
  out.emplace("tldr", article.tldr);
  out.emplace("article", article.article);
  out.emplace("facts", article.facts);
  out.emplace("tags", js::text_array(article.tags));
  out.emplace("prose_authored", article.prose_authored);
  if (article.born_authored) out.emplace("born_authored", *article.born_authored);
  return out;
}

json::object surface_json(const SurfaceRealmDecision& decision) {
  json::object out;
  out.emplace("unit_ref", decision.unit_ref);
  out.emplace("unit_kind", decision.unit_kind);
  out.emplace("realm", decision.realm);
  out.emplace("member", decision.member);
  out.emplace("status", decision.status);
  return out;
}

json::object surface_json(const SurfaceMeeting& meeting) {
  json::object out;
  out.emplace("id", meeting.id);
  out.emplace("title", meeting.title);
  out.emplace("when", meeting.when);
  out.emplace("attendees", js::text_array(meeting.attendees));
  out.emplace("notes", meeting.notes);
  return out;
}

json::object surface_json(const SurfaceNote& note) {
  json::object out;
  out.emplace("id", note.id);
  out.emplace("title", note.title);
  out.emplace("body", note.body);
  out.emplace("refs", js::text_array(note.refs));
  return out;
}

json::object surface_json(const SurfaceArtifact& artifact) {
  json::object out;
  out.emplace("id", artifact.id);
  out.emplace("prospect_ref", artifact.prospect_ref);
  out.emplace("raw_content", artifact.raw_content);
  out.emplace("label", artifact.label);
  return out;
}

json::object surface_json(const SurfaceProspect& prospect) {
  json::object out;
  out.emplace("id", prospect.id);
  out.emplace("name", prospect.name);
  out.emplace("org", prospect.org);
  out.emplace("role", prospect.role);
  out.emplace("status", prospect.status);
  out.emplace("artifacts", list_json(prospect.artifacts));
  return out;
}

json::object surface_json(const SurfaceCorrespondence& correspondence) {
  json::object out;
  out.emplace("from", correspondence.from);
  out.emplace("to", correspondence.to);
  out.emplace("cc", correspondence.cc);
  out.emplace("threads", correspondence.threads);
  out.emplace("first_seen", correspondence.first_seen);
  out.emplace("last_seen", correspondence.last_seen);
  out.emplace("correspondent", correspondence.correspondent);
  out.emplace("authored", correspondence.authored);
  return out;
}

json::object surface_json(const SurfaceIdentity& identity) {
  json::object out;
  out.emplace("id", identity.id);
  out.emplace("slug", identity.slug);
  out.emplace("label", identity.label);
  out.emplace("entity_kind", identity.entity_kind);
  out.emplace("contains", identity.contains.to_json());
  out.emplace("cited_ref", identity.cited_ref);
  out.emplace("cited_quote", identity.cited_quote);
  out.emplace("cited_span", identity.cited_span.to_json());
  out.emplace("refs", identity.refs.to_json());
  out.emplace("handles", js::text_array(identity.handles));
  out.emplace("aliases", js::text_array(identity.aliases));
  out.emplace("adopted_by", identity.adopted_by);
  out.emplace("user", identity.user);
  out.emplace("automated", identity.automated);
  out.emplace("list", identity.list);
  out.emplace("correspondence", surface_json(identity.correspondence));
  return out;
}

json::object surface_json(const SurfaceIdentitySuggestion& suggestion) {
  json::object out;
  out.emplace("key", suggestion.key);
  out.emplace("slugs", js::text_array(suggestion.slugs));
  out.emplace("labels", js::text_array(suggestion.labels));
  out.emplace("evidence", suggestion.evidence);
  out.emplace("rationale", suggestion.rationale);
  out.emplace("cited_ref", suggestion.cited_ref);
  out.emplace("cited_quote", suggestion.cited_quote);
  out.emplace("status", suggestion.status);
  return out;
}

json::object surface_json(const SurfaceNotice& notice) {
  json::object out;
  out.emplace("stage", notice.stage);
  out.emplace("reason", notice.reason);
  out.emplace("subject", notice.subject);
  out.emplace("detail", notice.detail);
  return out;
}

json::object surface_json(const SurfaceClaimTerm& term) {
  json::object out;
  out.emplace("text", term.text);
  out.emplace("normalized", term.normalized);
  out.emplace("weight", term.weight);
  return out;
}

json::object surface_json(const SurfaceClaimProjectEvidence& evidence) {
  json::object out;
  out.emplace("kind", evidence.kind);
  out.emplace("cited_ref", evidence.cited_ref);
  out.emplace("cited_quote", evidence.cited_quote);
  out.emplace("rationale", evidence.rationale);
  return out;
}

json::object surface_json(const SurfaceClaimProject& project) {
  json::object out;
  out.emplace("slug", project.slug);
  out.emplace("label", project.label);
  out.emplace("evidence", surface_json(project.evidence));
  out.emplace("rule", project.rule);
  out.emplace("basis", project.basis);
  return out;
}

json::object surface_json(const SurfaceClaim& claim) {
  json::object out;
  out.emplace("id", claim.id);
  out.emplace("subject_slug", claim.subject_slug);
  out.emplace("subject_label", claim.subject_label);
  out.emplace("holder", claim.holder);
  out.emplace("predicate_kind", claim.predicate_kind);
  out.emplace("attributes", claim.attributes);
  out.emplace("settledness", claim.settledness);
  out.emplace("value", claim.value);
  if (claim.title) out.emplace("title", *claim.title);
  out.emplace("object_slug", claim.object_slug);
  out.emplace("cited_ref", claim.cited_ref);
  out.emplace("cited_quote", claim.cited_quote);
  out.emplace("cited_span", claim.cited_span.to_json());
  out.emplace("attribution", claim.attribution);
  // A float; a value JSON cannot hold (NaN, the infinities) is written as null.
  if (claim.confidence && std::isfinite(*claim.confidence)) {
    out.emplace("confidence", *claim.confidence);
  } else {
    out.emplace("confidence", nullptr);
  }
  if (claim.correspondence) out.emplace("correspondence", *claim.correspondence);
  out.emplace("terms", list_json(claim.terms));
  if (claim.project) {
    out.emplace("project", surface_json(*claim.project));
  } else {
    out.emplace("project", nullptr);
  }
  if (claim.authored_by) out.emplace("authored_by", record_json(*claim.authored_by));
  return out;
}

json::object surface_json(const SurfaceTensionSide& side) {
  json::object out;
  out.emplace("cited_ref", side.cited_ref);
  out.emplace("summary", side.summary);
  return out;
}

json::object surface_json(const SurfaceTension& tension) {
  json::object out;
  out.emplace("id", tension.id);
  out.emplace("topic", tension.topic);
  out.emplace("status", tension.status);
  out.emplace("sides", list_json(tension.sides));
  out.emplace("cited_ref", tension.cited_ref);
  out.emplace("cited_quote", tension.cited_quote);
  return out;
}

json::object surface_json(const SurfaceRecord& record) {
  json::object out;
  out.emplace("id", record.id);
  out.emplace("slug", record.slug);
  out.emplace("label", record.label);
  out.emplace("subject_kind", js::text_array(record.subject_kind));
  out.emplace("claims", record.claims.to_json());
  out.emplace("involves", record.involves.to_json());
  out.emplace("sources", js::text_array(record.sources));
  out.emplace("conflicts", js::text_array(record.conflicts));
  out.emplace("adopted_by", record.adopted_by);
  out.emplace("truncated", record.truncated);
  return out;
}

json::object surface_json(const SurfaceSubjectArticle& article) {
  json::object out;
  out.emplace("id", article.id);
  out.emplace("slug", article.slug);
  out.emplace("label", article.label);
  out.emplace("kinds", js::text_array(article.kinds));
  out.emplace("realm_status", article.realm_status);
  out.emplace("elements", article.elements);
  out.emplace("uncovered", js::text_array(article.uncovered));
  return out;
}

json::object surface_json(const SurfaceEdge& edge) {
  json::object out;
  out.emplace("id", edge.id);
  out.emplace("from_marker", edge.from_marker);
  out.emplace("to_marker", edge.to_marker);
  if (std::isfinite(edge.weight)) {
    out.emplace("weight", edge.weight);
  } else {
    out.emplace("weight", nullptr);
  }
  out.emplace("rationale", edge.rationale);
  return out;
}

json::object surface_json(const SurfaceProject& project) {
  json::object out;
  out.emplace("slug", project.slug);
  out.emplace("label", project.label);
  out.emplace("aliases", project_aliases_json(project.aliases));
  out.emplace("description", project.description);
  out.emplace("source", project.source);
  out.emplace("status", project.status);
  out.emplace("claim_count", project.claim_count);
  out.emplace("linked_count", project.linked_count);
  if (project.cited_ref) out.emplace("cited_ref", *project.cited_ref);
  if (project.cited_quote) out.emplace("cited_quote", *project.cited_quote);
  return out;
}

json::object surface_json(const SurfaceProjectSuggestion& suggestion) {
  json::object out;
  out.emplace("key", suggestion.key);
  out.emplace("project_slug", suggestion.project_slug);
  out.emplace("label", suggestion.label);
  out.emplace("evidence", suggestion.evidence);
  out.emplace("rationale", suggestion.rationale);
  out.emplace("cited_ref", suggestion.cited_ref);
  out.emplace("cited_quote", suggestion.cited_quote);
  out.emplace("claim_count", js::js_number_to_json(suggestion.claim_count));
  out.emplace("status", suggestion.status);
  if (suggestion.offered_for) out.emplace("offered_for", *suggestion.offered_for);
  if (suggestion.confidence) out.emplace("confidence", js::js_number_to_json(*suggestion.confidence));
  if (suggestion.counts) out.emplace("counts", *suggestion.counts);
  if (suggestion.kind) out.emplace("kind", *suggestion.kind);
  return out;
}

json::object surface_json(const SurfaceClaimProjectVerdict& verdict) {
  json::object out;
  out.emplace("id", verdict.id);
  out.emplace("claim_ref", verdict.claim_ref);
  out.emplace("project_slug", verdict.project_slug);
  out.emplace("verdict", verdict.verdict);
  out.emplace("rule", verdict.rule);
  out.emplace("basis", verdict.basis);
  out.emplace("rationale", verdict.rationale);
  out.emplace("ai_trace_ref", verdict.ai_trace_ref);
  return out;
}

json::object surface_json(const SurfaceProjectBackfillRun& run) {
  json::object out;
  out.emplace("id", run.id);
  out.emplace("project_slug", run.project_slug);
  out.emplace("trigger", run.trigger);
  out.emplace("started_at", run.started_at);
  out.emplace("ended_at", run.ended_at);
  out.emplace("tiers", run.tiers);
  if (run.error) out.emplace("error", *run.error);
  return out;
}

json::object served_view_json(const ServedView& view) {
  json::object out;
  out.emplace("articles", list_json(view.articles));
  out.emplace("realm", list_json(view.realm));
  out.emplace("meetings", list_json(view.meetings));
  out.emplace("notes", list_json(view.notes));
  out.emplace("prospects", list_json(view.prospects));
  out.emplace("identities", list_json(view.identities));
  out.emplace("identitySuggestions", list_json(view.identity_suggestions));
  out.emplace("claims", list_json(view.claims));
  out.emplace("tensions", list_json(view.tensions));
  out.emplace("records", list_json(view.records));
  out.emplace("subjectArticles", list_json(view.subject_articles));
  out.emplace("edges", list_json(view.edges));
  out.emplace("notices", list_json(view.notices));
  json::array commitments;
  commitments.reserve(view.commitments.size());
  for (const Commitment& commitment : view.commitments) commitments.emplace_back(commitment_to_json(commitment));
  out.emplace("commitments", std::move(commitments));
  out.emplace("projects", list_json(view.projects));
  out.emplace("projectSuggestions", list_json(view.project_suggestions));
  out.emplace("verdicts", list_json(view.verdicts));
  out.emplace("backfillRuns", list_json(view.backfill_runs));
  out.emplace("askTypes", js::text_array(view.ask_types));
  out.emplace("articleCount", view.article_count);
  return out;
}

}  // namespace ovik_kl::d2
