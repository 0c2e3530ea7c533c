/*
 * Folds the ledger's identity markers, project links, envelopes and live claims into one
 * `ClaimsReadContext`, the set of lookups a claims read works from. `build_claims_read_context`
 * runs a one-shot `ContextBuild` whose steps share `context_` and must keep their order: merges
 * and handle owners first, because `resolve` needs both, then identity groups and projects, then
 * the claims, and commitments last. Claims citing a mail named in `mails_read` are taken out
 * before facts, people, projects and commitments are derived. `project_label_lookup` makes the
 * label source a caller can pass in, and `subject_current_facts` is the fold used for each
 * subject.
 */
#include "kl/d2/read/claims_read_context.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/d2/commitments/commitment_events.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/envelope_index.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/link_pick.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/read/identity_cards.hpp"
#include "kl/d2/read/read_view_steps.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

using fsl::row_field_text;

/// The folded view of every marker of one identity while the context is built; the
/// commitment fold takes these as its known identities.
struct MarkerGroup {
  std::string slug;
  // Stays empty while no marker of the root itself has given a label; the label of a merged-away
  // marker goes into `names` only.
  std::string label;
  core::OrderedTextSet names;
  std::string entity_kind;
  core::OrderedTextSet handles;
};

/// The marker's `_key`; the write gate guarantees a text, so anything else is a fault.
std::string_view marker_key(fsl::RowView row) {
  if (!row.contains("_key")) throw InternalFault("no entry found for key");
  return fsl::row_key(row);
}

/// The newest row of every identity-marker key, at the key's first position, sorted
/// stably by the slug text in UTF-16 order.
std::vector<fsl::SharedRow> markers_by_slug(const fsl::FslIndex& index) {
  std::vector<fsl::SharedRow> markers;
  core::TextMap<std::size_t> position;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, "identity-marker")) {
    // `position` maps a key to its index in `markers`, so a later row replaces the earlier one in
    // place: rows A1, B1, A2 give A2, B1.
    auto [slot, fresh] = position.try_emplace(std::string(marker_key(*row)), markers.size());
    if (fresh) {
      markers.push_back(row);
    } else {
      markers[slot->second] = row;
    }
  }
  std::vector<std::pair<std::string, fsl::SharedRow>> keyed;
  keyed.reserve(markers.size());
  for (fsl::SharedRow& row : markers) {
    std::string slug = row_field_text(*row, "slug");
    keyed.emplace_back(std::move(slug), std::move(row));
  }
  // Stability keeps markers with equal slugs in key order, which the last-wins steps later rely
  // on. UTF-16 order differs from byte order above U+FFFF: U+1F600 starts with the unit D83D and
  // sorts before U+FF5E, while its UTF-8 bytes would sort after.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return js::js_less(a.first, b.first); });
  std::vector<fsl::SharedRow> sorted;
  sorted.reserve(keyed.size());
  for (auto& [slug, row] : keyed) sorted.push_back(std::move(row));
  return sorted;
}

/// The texts of an array field; none when the field is not an array.
std::vector<std::string> array_texts(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  return js::js_to_strings(value->get_array());
}

/// The canonical addresses of the marker's handles, those that canonicalise, in order.
std::vector<std::string> canonical_handles(fsl::RowView row) {
  std::vector<std::string> addresses;
  for (const std::string& handle : array_texts(row, "handles")) {
    // A handle that gives no canonical address is dropped without a fault. Repeats are kept, so
    // two spellings of one address can appear twice.
    if (std::optional<std::string> address = canonical_address(handle)) addresses.push_back(std::move(*address));
  }
  return addresses;
}

std::vector<std::string> marker_alias_labels(fsl::RowView row) {
  js::ValueView aliases = row.if_contains("aliases");
  if (aliases == nullptr || !aliases->is_array()) return {};
  return alias_labels(aliases->get_array());
}

// Good for one `run()`, which moves the result out of `context_`. It keeps references to the
// runtime, its log's index, the label lookup and the mail set, so all of them must outlive it.
class ContextBuild {
 public:
  ContextBuild(const core::KlRuntime& runtime, const ProjectLabelOf& project_label,
               const core::OrderedTextSet& mails_read)
      : runtime_(runtime), index_(runtime.log->index()), project_label_(project_label), mails_read_(mails_read) {}

  ClaimsReadContext run() {
    context_.merges = load_identity_merges(*runtime_.log);
    merge_roots_ = identity_merge_roots(*runtime_.log);
    const std::vector<fsl::SharedRow> markers = markers_by_slug(index_);
    // Must run before `fold_groups`, whose `context_.resolve` reads the `handle_slug_owner` map
    // filled here.
    own_handle_slugs(markers);
    fold_groups(markers);
    owner_identities();
    projects_and_threads();
    const SupersessionMap supersessions = live_claim_supersessions(runtime_);
    const fsl::SharedRowList live = live_entity_claims(runtime_);
    std::vector<fsl::SharedRow> kept;
    // `claims` refers either to the rows of `live` or to `kept`, so both must stay in scope until
    // the last step below has finished.
    const std::vector<fsl::SharedRow>& claims = claims_not_of_mails_read(live.rows(), kept);
    // Must come before the next two steps: both look up a claim's project in
    // `context_.claim_projects`.
    claim_projects(claims);
    claims_by_subject(claims, supersessions);
    commitments(claims, supersessions);
    return std::move(context_);
  }

 private:
  // The live claims without those citing a mail of the read: `live` itself when there
  // are none (a read of new mail), else `kept` filled with the others.
  const std::vector<fsl::SharedRow>& claims_not_of_mails_read(const std::vector<fsl::SharedRow>& live,
                                                               std::vector<fsl::SharedRow>& kept) const {
    auto of_mail_read = [&](const fsl::SharedRow& claim) {
      return mails_read_.contains(row_field_text(*claim, "cited_ref"));
    };
    if (mails_read_.empty() || std::none_of(live.begin(), live.end(), of_mail_read)) return live;
    kept.reserve(live.size());
    for (const fsl::SharedRow& claim : live)
      if (!of_mail_read(claim)) kept.push_back(claim);
    return kept;
  }

  // An address that has no marker of its own is owned by the first identity in slug
  // order that lists it, so a claim about the address's slug form reaches that identity.
  void own_handle_slugs(const std::vector<fsl::SharedRow>& markers) {
    const core::OrderedTextSet marker_slugs = row_slug_set(markers);
    for (const fsl::SharedRow& marker : markers) {
      // Unlike the group pass, this pass walks markers without a slug as well.
      const std::string slug = row_field_text(*marker, "slug");
      // Goes through the merges alone, since `handle_slug_owner`, the other half of `resolve`, is
      // still being built in this loop.
      const std::string root = vocab_canonical(context_.merges, slug);
      for (const std::string& address : canonical_handles(*marker)) {
        std::string handle_slug = marker_slug(address);
        // A handle slug that has its own marker is an identity in its own right; giving it an
        // owner would send claims about it to someone else.
        if (handle_slug == root || marker_slugs.contains(handle_slug)) continue;
        if (!context_.handle_slug_owner.contains(handle_slug)) context_.handle_slug_owner.put(std::move(handle_slug), root);
      }
    }
  }

  // Gathers markers by merge root. With "ann-b" merged into "anna", "ann-b" sorts first and opens
  // the group "anna" with its names and handles but no label or kind; the marker "anna" then
  // supplies both.
  void fold_groups(const std::vector<fsl::SharedRow>& markers) {
    for (const fsl::SharedRow& marker : markers) {
      const std::string slug = row_field_text(*marker, "slug");
      if (slug.empty()) continue;
      const std::string root = context_.resolve(slug);
      const std::string label = row_field_text(*marker, "label");
      const bool own = slug == root;
      // Only the identity's own marker names it and gives its kind: a merged-away
      // marker contributes names and handles, never the label.
      if (own) {
        if (!label.empty()) context_.labels.put(root, label);
        // Stored even when empty, so among markers sharing the root's slug the last one decides
        // the kind, while an empty label leaves an earlier label standing.
        kinds_.put(root, row_field_text(*marker, "entity_kind"));
      }
      MarkerGroup& group = groups_.slot(root);
      group.slug = root;
      if (const std::string* kind = kinds_.find(root)) group.entity_kind = *kind;
      if (own && !label.empty()) group.label = label;
      for (std::string& address : canonical_handles(*marker)) {
        group.handles.insert(address);
        // The address is moved away here, so the group has to take it first. A later marker
        // listing the same address replaces the owner: the last in slug order wins, whereas
        // `handle_slug_owner` keeps the first.
        context_.address_owner.put(std::move(address), root);
      }
      if (!label.empty()) group.names.insert(label);
      for (const std::string& alias : marker_alias_labels(*marker)) {
        if (!alias.empty()) group.names.insert(alias);
      }
    }
  }

  // Reads `address_owner`, so `fold_groups` must have run. An identity counts as an owner as soon
  // as one address held for it there is among the owner handles.
  void owner_identities() {
    const ProspectHandleSet owner_handles = prospects_by_handle(*runtime_.log);
    if (owner_handles.empty()) return;
    for (const auto& [address, slug] : context_.address_owner.entries()) {
      if (owner_handles.contains(address)) context_.owner_identities.insert(slug);
    }
  }

  void projects_and_threads() {
    projects_ = project_markers_by_slug(index_);
    links_ = build_project_link_index(index_);
    const core::OrderedTextMap<fsl::SharedRow> envelopes = envelopes_by_artifact(index_);
    std::vector<fsl::SharedRow> rows;
    rows.reserve(envelopes.size());
    for (const auto& [ref, row] : envelopes.entries()) rows.push_back(row);
    context_.thread_refs = envelopes_by_thread(rows);
    // Inverts the thread map, so that a mail's ref leads to its thread without a search through
    // every thread.
    for (const auto& [thread, refs] : context_.thread_refs.entries()) {
      for (const std::string& ref : refs) context_.ref_thread.put(ref, thread);
    }
  }

  void claim_projects(const std::vector<fsl::SharedRow>& claims) {
    for (const fsl::SharedRow& claim : claims) {
      const std::string_view key = fsl::row_key(*claim);
      const std::vector<ClaimProjectLink>* candidates = links_.links.find(key);
      // A claim with no link candidates, or with no winner among them, gets no entry; later steps
      // read a missing entry as "no project".
      if (candidates == nullptr) continue;
      std::optional<ClaimProjectLink> winner = pick_first_candidate(*candidates, projects_);
      if (!winner) continue;
      const std::string& project = winner->project_slug;
      if (!context_.project_labels.contains(project)) {
        const ProjectRecord* record = projects_.find(project);
        // The label comes from the project's record, then from the caller's lookup, and is settled
        // once per project, so every claim of a project carries the same one.
        std::string label = record != nullptr && !record->label.empty() ? record->label : project_label(project);
        context_.project_labels.put(project, std::move(label));
      }
      context_.claim_projects.put(std::string(key), CommitmentProject{project, *context_.project_labels.find(project)});
    }
  }

  std::string project_label(std::string_view project) const {
    // An empty lookup is allowed; the slug then serves as the label.
    if (project_label_) return project_label_(project);
    return std::string(project);
  }

  void claims_by_subject(const std::vector<fsl::SharedRow>& claims, const SupersessionMap& supersessions) {
    core::OrderedTextMap<std::vector<fsl::SharedRow>> by_subject;
    core::OrderedTextMap<core::OrderedTextMap<std::uint64_t>> tally;
    for (const fsl::SharedRow& claim : claims) {
      const std::string subject = context_.resolve(row_field_text(*claim, "subject_slug"));
      // Filed under the resolved subject before the project check, so claims without a project
      // still count as facts, and claims on merged slugs meet under one identity.
      if (!subject.empty()) by_subject.slot(subject).push_back(claim);
      const CommitmentProject* project = context_.claim_projects.find(fsl::row_key(*claim));
      if (project == nullptr) continue;
      const std::string cited_ref = row_field_text(*claim, "cited_ref");
      // Counts claims per mail and project: a mail cited by two claims of project "p1" and one of
      // "p2" ends up under "p1" in `ref_project`.
      if (!cited_ref.empty()) ++tally.slot(cited_ref).slot(project->slug);
      // The slot is made before anyone qualifies, so a project with a linked claim has an entry
      // even if its list stays empty.
      std::vector<std::string>& people = context_.project_people.slot(project->slug);
      for (std::string_view field : {"holder", "subject_slug"}) {
        std::string person = context_.resolve(row_field_text(*claim, field));
        if (person.empty()) continue;
        const std::string* kind = kinds_.find(person);
        // `kinds_` is keyed by resolved identity and filled only from own markers, so a party
        // without one is left out, whatever its merged markers say.
        if (kind == nullptr || *kind != "person") continue;
        if (std::find(people.begin(), people.end(), person) == people.end()) people.push_back(std::move(person));
      }
    }
    for (const auto& [subject, subject_claims] : by_subject.entries()) {
      context_.subject_facts.put(subject, subject_current_facts(subject_claims, subject, supersessions));
    }
    for (const auto& [ref, counts] : tally.entries()) {
      if (std::optional<std::string> project = most_frequent_key(counts)) context_.ref_project.put(ref, *project);
    }
  }

  void commitments(const std::vector<fsl::SharedRow>& claims, const SupersessionMap& supersessions) {
    const CommitmentEvents events = read_commitment_event_rows(index_);
    std::vector<fsl::SharedRow> standing;
    standing.reserve(claims.size());
    for (const fsl::SharedRow& claim : claims) {
      // Superseded claims are removed here, before the commitments are assembled; the fact fold
      // instead receives the supersessions and deals with them itself.
      if (!supersessions.contains(fsl::row_key(*claim))) standing.push_back(claim);
    }
    std::vector<KnownIdentity> known;
    known.reserve(groups_.size());
    for (const auto& [slug, group] : groups_.entries()) {
      known.push_back(KnownIdentity{group.slug, group.label, group.names.texts(), group.entity_kind,
                                    group.handles.texts()});
    }
    const std::vector<std::string> owner_slugs = identity_marker_records(*runtime_.log);

    CommitmentInputs inputs;
    set_commitment_events(inputs, events);
    inputs.claims = row_refs(standing);
    inputs.known_identities = known;
    inputs.owner_slugs = owner_slugs;
    inputs.project_lookup = [this](std::string_view claim_key) -> std::optional<CommitmentProject> {
      const CommitmentProject* project = context_.claim_projects.find(claim_key);
      if (project == nullptr) return std::nullopt;
      return *project;
    };
    inputs.resolve = [this](std::string_view slug) { return context_.resolve(slug); };
    // The opposite direction to `resolve`: from a slug to its whole merge class, which is why
    // `merge_roots_` is kept beside the context's merges.
    inputs.aliases = [this](std::string_view slug) { return merge_class_of(merge_roots_, slug); };

    for (Commitment& commitment : live_commitments(assemble_commitments(inputs))) {
      // One immutable commitment is shared by up to three lists: committer, counterpart and
      // project.
      auto shared = std::make_shared<const Commitment>(std::move(commitment));
      const std::string committer = shared->committer.slug.value_or("");
      const std::string counterpart = shared->to.slug.value_or("");
      if (!committer.empty()) context_.party_commitments.slot(committer).push_back(shared);
      // Someone who is both committer and counterpart gets the commitment once. A party without a
      // slug is in no party list, though the project list may still hold the commitment.
      if (!counterpart.empty() && counterpart != committer) context_.party_commitments.slot(counterpart).push_back(shared);
      if (shared->project) context_.project_commitments.slot(shared->project->slug).push_back(shared);
    }
  }

  const core::KlRuntime& runtime_;
  const fsl::FslIndex& index_;
  const ProjectLabelOf& project_label_;
  const core::OrderedTextSet& mails_read_;
  ClaimsReadContext context_;
  MergeGroups merge_roots_;
  // Identity slug → `entity_kind` of its own marker (last wins in slug order).
  core::OrderedTextMap<std::string> kinds_;
  // Keyed by the resolved slug; iterated in `commitments` to make the known identities.
  core::OrderedTextMap<MarkerGroup> groups_;
  ProjectRecords projects_;
  ProjectLinkIndex links_;
};

}  // namespace

// Uses the maps carried in the context itself, so readers of the finished context resolve a slug
// just as the build did.
std::string ClaimsReadContext::resolve(std::string_view slug) const {
  return resolve_identity_slug(merges, handle_slug_owner, slug);
}

ProjectLabelOf project_label_lookup(const fsl::FslIndex& index, core::OrderedTextMap<std::string> stage_projects) {
  struct Memo {
    core::OrderedTextMap<std::string> stage_projects;
    core::TextMap<std::string> answered;
  };
  // Held by shared pointer so that copies of the returned function use one memo. The memo is
  // written without a lock, so copies must not run on two threads at once.
  auto memo = std::make_shared<Memo>(Memo{std::move(stage_projects), {}});
  // `index` is captured by reference and must outlive the function. An answer is fixed at the
  // first question: a label written to the ledger later is not seen for that slug.
  return [&index, memo](std::string_view slug) -> std::string {
    if (auto answered = memo->answered.find(slug); answered != memo->answered.end()) return answered->second;
    std::string label;
    if (const std::string* named = memo->stage_projects.find(slug)) {
      label = *named;
    } else {
      // Reached only when the stage did not name the project; slug "atlas" looks up
      // "d2:record:atlas". A missing row or an empty label falls back to the slug.
      fsl::SharedRow record = fsl::latest_row_by_key(index, std::string("d2:record:") + std::string(slug));
      if (record != nullptr) label = row_field_text(*record, "label");
      if (label.empty()) label = std::string(slug);
    }
    memo->answered.emplace(std::string(slug), label);
    return label;
  };
}

ClaimsReadContext build_claims_read_context(const core::KlRuntime& runtime, const ProjectLabelOf& project_label,
                                            const core::OrderedTextSet& mails_read) {
  // The builder is a temporary, so its references to the arguments need to hold only for this
  // call. An empty `mails_read` keeps every live claim.
  return ContextBuild(runtime, project_label, mails_read).run();
}

std::vector<ClaimEntry> subject_current_facts(std::span<const fsl::SharedRow> claims, std::string_view subject,
                                              const SupersessionMap& supersessions) {
  std::vector<GatheredClaim> gathered;
  gathered.reserve(claims.size());
  // Each claim is tagged with the given `subject`, not with its row's own slug, so claims written
  // under a merged-away slug fold together. The caller must have grouped them; no claim is checked
  // here.
  for (const fsl::SharedRow& claim : claims) gathered.push_back(GatheredClaim{std::string(subject), claim, ClaimVia::subject});
  return fold_attribute_claims(gathered, supersessions).current;
}

}  // namespace ovik_kl::d2
