#include "kl/d2/read/joins_standing_view.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/commitments/commitment_events.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/envelope_index.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/link_pick.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/read/claims_read_context.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
namespace fsl = core::fsl;

bool is_commitment_kind(std::string_view predicate_kind) {
  return predicate_kind == "commits-to" || predicate_kind == "due";
}

std::optional<js::ArrayView> array_field(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr ? value->if_array() : std::nullopt;
}

void append_new(std::vector<std::string>& list, const std::string& text) {
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(text);
}

/// The project each claim is filed under (slug and label), worked out once per claim.
class ClaimProjects {
 public:
  explicit ClaimProjects(const fsl::FslIndex& index)
      : projects_(project_markers_by_slug(index)), links_(build_project_link_index(index)) {}

  const std::optional<CommitmentProject>& of(std::string_view claim_key) {
    if (auto known = memo_.find(claim_key); known != memo_.end()) return known->second;
    std::optional<CommitmentProject> project;
    if (const std::vector<ClaimProjectLink>* links = links_.links.find(claim_key)) {
      if (std::optional<ClaimProjectLink> link = pick_first_candidate(*links, projects_)) {
        const ProjectRecord* record = projects_.find(link->project_slug);
        project = CommitmentProject{link->project_slug, record != nullptr ? record->label : link->project_slug};
      }
    }
    return memo_.emplace(std::string(claim_key), std::move(project)).first->second;
  }

 private:
  ProjectRecords projects_;
  ProjectLinkIndex links_;
  core::TextMap<std::optional<CommitmentProject>> memo_;
};

/// A candidate while the records are sorted: the claim and the commitment it stands on.
struct Ranked {
  StandingRecord record;
  fsl::SharedRow claim;
  const Commitment* commitment = nullptr;
  int rank = 3;
};

}  // namespace

std::optional<js::ObjectView> attributes_object(fsl::RowView claim) {
  js::ValueView attributes = claim.if_contains("attributes");
  return attributes != nullptr ? attributes->if_object() : std::nullopt;
}

int standing_rank(std::string_view predicate_kind, std::string_view attribute_name, const Commitment* commitment) {
  if (is_commitment_kind(predicate_kind) && commitment != nullptr &&
      (commitment->state == CommitmentState::proposed || commitment->state == CommitmentState::open))
    return 0;
  if (predicate_kind == "attribute" && attribute_name.starts_with("decision:")) return 1;
  if (predicate_kind == "works-on") return 2;
  return 3;
}

std::vector<StandingRecord> joins_standing_view(const core::KlRuntime& runtime, const StandingInput& input) {
  const fsl::FslLog& log = *runtime.log;
  const fsl::FslIndex& index = log.index();

  const VocabFold merges = load_identity_merges(log);
  auto master = [&merges](std::string_view slug) { return vocab_canonical(merges, slug); };
  TextSet people;
  for (const std::string& slug : input.people) {
    if (slug.empty()) continue;
    people.insert(slug);
    people.insert(master(slug));
  }

  // The scope starts as the mail and its thread; mails where the people were marked
  // join it below when they share a project with the thread.
  TextSet scope{input.mail_ref};
  if (input.thread_key) {
    const core::OrderedTextMap<fsl::SharedRow> envelopes = envelopes_by_artifact(index);
    std::vector<fsl::SharedRow> envelope_rows;
    envelope_rows.reserve(envelopes.size());
    for (const auto& [ref, row] : envelopes.entries()) envelope_rows.push_back(row);
    const core::OrderedTextMap<std::vector<std::string>> threads = envelopes_by_thread(envelope_rows);
    if (const std::vector<std::string>* refs = threads.find(*input.thread_key))
      scope.insert(refs->begin(), refs->end());
  }

  ClaimProjects claim_projects(index);

  // Identity groups in the fold order of the marker rows (no sorting), and the mails
  // where one of the people was marked.
  core::OrderedTextMap<fsl::SharedRow> markers;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, "identity-marker"))
    markers.put(fsl::row_field_text(*row, "_key"), row);
  core::OrderedTextMap<KnownIdentity> groups;
  core::OrderedTextMap<std::string> labels;
  core::OrderedTextSet marker_refs;
  for (const auto& [key, row] : markers.entries()) {
    const std::string slug = fsl::row_field_text(*row, "slug");
    if (slug.empty()) continue;
    const std::string root = master(slug);
    const std::string label = fsl::row_field_text(*row, "label");
    KnownIdentity& group = groups.slot(root);
    group.slug = root;
    if (slug == root) {
      group.entity_kind = fsl::row_field_text(*row, "entity_kind");
      if (!label.empty()) group.label = label;
    }
    append_new(group.aliases, label);
    if (auto aliases = array_field(*row, "aliases"))
      for (const std::string& alias : alias_labels(*aliases)) append_new(group.aliases, alias);
    if (auto handles = array_field(*row, "handles"))
      for (const std::string& handle : js::js_to_strings(*handles)) append_new(group.handles, handle);
    if (slug == root && !group.label.empty()) labels.put(root, group.label);
    if (!people.empty() && (people.contains(root) || people.contains(slug))) {
      if (auto refs = array_field(*row, "refs"))
        for (const std::string& ref : js::js_to_strings(*refs)) marker_refs.insert(ref);
    }
  }

  // The claims on file: those of later units are not read at all.
  std::vector<fsl::SharedRow> on_file;
  for (const fsl::SharedRow& claim : live_entity_claims(runtime)) {
    if (!input.later_refs.empty() && input.later_refs.contains(fsl::row_field_text(*claim, "cited_ref"))) continue;
    on_file.push_back(claim);
  }
  const SupersessionMap supersessions = live_claim_supersessions(runtime);

  core::TextMap<fsl::SharedRow> claims_by_key;
  std::vector<fsl::SharedRow> candidates;
  core::OrderedTextMap<std::vector<fsl::SharedRow>> claims_by_subject;
  for (const fsl::SharedRow& claim : on_file) {
    const std::string key = fsl::row_field_text(*claim, "_key");
    if (!key.empty()) claims_by_key.insert_or_assign(key, claim);
    const std::string subject = master(fsl::row_field_text(*claim, "subject_slug"));
    if (subject.empty() || supersessions.contains(key)) continue;
    const std::string predicate = fsl::row_field_text(*claim, "predicate_kind");
    if (is_commitment_kind(predicate) || predicate == "works-on") {
      candidates.push_back(claim);
    } else {
      claims_by_subject.slot(subject).push_back(claim);
    }
  }
  for (const auto& [subject, claims] : claims_by_subject.entries()) {
    for (const ClaimEntry& fact : subject_current_facts(claims, subject, supersessions)) {
      if (auto held = claims_by_key.find(fact.claim_ref); held != claims_by_key.end())
        candidates.push_back(held->second);
    }
  }

  // Commitments over the unsuperseded claims on file.
  const MergeGroups classes = identity_merge_roots(log);
  const CommitmentEvents events = read_commitment_event_rows(index);
  const std::vector<std::string> owner_slugs = identity_marker_records(log);
  std::vector<fsl::SharedRow> unsuperseded;
  for (const fsl::SharedRow& claim : on_file)
    if (!supersessions.contains(fsl::row_field_text(*claim, "_key"))) unsuperseded.push_back(claim);
  std::vector<KnownIdentity> identities;
  identities.reserve(groups.size());
  for (const auto& [slug, group] : groups.entries()) identities.push_back(group);

  CommitmentInputs inputs;
  set_commitment_events(inputs, events);
  inputs.claims = row_refs(unsuperseded);
  inputs.known_identities = identities;
  inputs.owner_slugs = owner_slugs;
  inputs.project_lookup = [&claim_projects](std::string_view claim_key) { return claim_projects.of(claim_key); };
  inputs.resolve = [&master](std::string_view slug) { return master(slug); };
  inputs.aliases = [&classes](std::string_view slug) { return merge_class_of(classes, slug); };
  const std::vector<Commitment> commitments = assemble_commitments(inputs);
  core::TextMap<const Commitment*> commitment_of_claim;
  for (const Commitment& commitment : commitments)
    for (const std::string& ref : commitment.refs) commitment_of_claim.insert_or_assign(ref, &commitment);

  // The thread's projects, and the marked mails in scope.
  core::TextMap<TextSet> projects_of_ref;
  for (const fsl::SharedRow& claim : candidates) {
    if (const auto& project = claim_projects.of(fsl::row_field_text(*claim, "_key")))
      projects_of_ref[fsl::row_field_text(*claim, "cited_ref")].insert(project->slug);
  }
  TextSet thread_projects;
  for (const std::string& ref : scope)
    if (auto projects = projects_of_ref.find(ref); projects != projects_of_ref.end())
      thread_projects.insert(projects->second.begin(), projects->second.end());
  for (const std::string& ref : marker_refs.texts()) {
    auto projects = projects_of_ref.find(ref);
    if (projects == projects_of_ref.end() ||
        std::any_of(projects->second.begin(), projects->second.end(),
                    [&](const std::string& project) { return thread_projects.contains(project); }))
      scope.insert(ref);
  }

  std::vector<Ranked> ranked;
  for (const fsl::SharedRow& claim : candidates) {
    fsl::RowView row = *claim;
    const std::string cited = fsl::row_field_text(row, "cited_ref");
    if (input.excluded_refs.contains(cited)) continue;
    const std::string subject = master(fsl::row_field_text(row, "subject_slug"));
    const std::string key = fsl::row_field_text(row, "_key");
    const std::optional<CommitmentProject>& project = claim_projects.of(key);
    if (!scope.contains(cited) && !(project && thread_projects.contains(project->slug))) continue;

    const std::optional<js::ObjectView> attributes = attributes_object(row);
    auto commitment_found = commitment_of_claim.find(key);
    const Commitment* commitment = commitment_found == commitment_of_claim.end() ? nullptr : commitment_found->second;

    std::string object = fsl::row_field_text(row, "object_slug");
    if (!object.empty()) {
      if (const std::string* label = labels.find(master(object))) object = *label;
    } else if (attributes) {
      object = fsl::row_field_text(*attributes, "counterparty_text");
    }
    std::string due;
    js::ValueView raw_temporal = attributes ? attributes->if_contains("raw_temporal") : nullptr;
    if (raw_temporal != nullptr && !raw_temporal->is_null()) {
      due = js::js_to_string(*raw_temporal);
    } else if (commitment != nullptr && commitment->raw_temporal) {
      due = *commitment->raw_temporal;
    }

    Ranked entry{.record = {}, .claim = claim, .commitment = commitment};
    StandingRecord& record = entry.record;
    record.predicate = fsl::row_field_text(row, "predicate_kind");
    record.value = fsl::row_field_text(row, "value");
    record.cited_ref = cited;
    if (!object.empty()) record.object = std::move(object);
    if (!due.empty()) record.due = std::move(due);
    if (commitment != nullptr && is_commitment_kind(record.predicate)) {
      record.commitment_id = commitment->id;
      record.committer =
          commitment->committer.slug && !commitment->committer.slug->empty() ? *commitment->committer.slug : subject;
      record.state = commitment->state;
    }
    const std::string name = attributes ? fsl::row_field_text(*attributes, "name") : std::string();
    entry.rank = standing_rank(record.predicate, name, commitment);
    ranked.push_back(std::move(entry));
  }

  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (const auto order = js::js_compare_strings(a.record.cited_ref, b.record.cited_ref); order != 0) return order < 0;
    return js::js_less(fsl::row_field_text(*a.claim, "_key"), fsl::row_field_text(*b.claim, "_key"));
  });
  std::vector<StandingRecord> records;
  records.reserve(ranked.size());
  for (Ranked& entry : ranked) records.push_back(std::move(entry.record));
  return records;
}

StandingCandidate standing_candidate(const StandingRecord& record) {
  return StandingCandidate{.predicate_kind = record.predicate,
                           .sentence = record.value,
                           .mail_ref = record.cited_ref,
                           .object = record.object,
                           .due = record.due,
                           .row_key = record.commitment_id,
                           .committer = record.committer,
                           .state = record.state};
}

StandingView standing_view_for_read() {
  return [](core::KlRuntime& runtime, const StandingQuery& query) {
    // A batch always holds a mail; without one nothing is in scope, not the claims
    // that cite no mail at all.
    if (query.batch_refs.empty()) return std::vector<StandingCandidate>{};
    StandingInput input;
    input.people = query.people.texts();
    input.mail_ref = query.batch_refs.front();
    input.excluded_refs = query.excluded_mails;
    for (const std::string& ref : query.later_refs) input.later_refs.insert(ref);
    if (std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(runtime.log->index(), input.mail_ref);
        envelope && envelope->thread_key && !envelope->thread_key->empty())
      input.thread_key = envelope->thread_key;

    std::vector<StandingCandidate> candidates;
    for (const StandingRecord& record : joins_standing_view(runtime, input))
      candidates.push_back(standing_candidate(record));
    return candidates;
  };
}

}  // namespace ovik_kl::d2
