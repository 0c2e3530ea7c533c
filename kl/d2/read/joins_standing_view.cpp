#include "kl/d2/read/joins_standing_view.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <deque>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/commitments/commitment_events.hpp"
#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/link_pick.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/read/claims_read_context.hpp"
#include "kl/d2/read/joins_budget.hpp"
#include "kl/d2/read/live_claim_index.hpp"
#include "kl/d2/read/standing_markers.hpp"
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

/// The set of the later mails, taken out of the indexes (which keep it lent until it is
/// given back). When the mails are a tail of those last asked for, only the mails
/// between leave the set; else it is built afresh.
TextSet standing_later_set(StandingIndexes& kept, std::span<const std::string> later) {
  const bool usable = !kept.later_lent && kept.later_from <= kept.later_listed.size();
  const std::size_t held = usable ? kept.later_listed.size() - kept.later_from : 0;
  if (usable && later.size() <= held &&
      std::equal(later.begin(), later.end(), kept.later_listed.end() - static_cast<std::ptrdiff_t>(later.size()))) {
    const std::size_t to = kept.later_listed.size() - later.size();
    for (std::size_t i = kept.later_from; i < to; ++i) {
      const std::string& ref = kept.later_listed[i];
      auto count = kept.later_counts.find(ref);
      if (count == kept.later_counts.end()) continue;
      if (--count->second == 0) {
        kept.later_counts.erase(count);
        kept.later_set.erase(ref);
      }
    }
    kept.later_from = to;
  } else {
    kept.later_listed.assign(later.begin(), later.end());
    kept.later_from = 0;
    kept.later_counts.clear();
    kept.later_set.clear();
    for (const std::string& ref : later) {
      ++kept.later_counts[ref];
      kept.later_set.insert(ref);
    }
  }
  kept.later_lent = true;
  return std::move(kept.later_set);
}

/// A candidate while the records are sorted: the claim and the commitment it stands on.
struct Ranked {
  StandingRecord record;
  fsl::SharedRow claim;
  const Commitment* commitment = nullptr;
  int rank = 3;
};

/// The subject's commitment claims as kept in the indexes, made again when they may
/// have changed.
const StandingIndexes::SubjectCommitments& subject_commitments_of(StandingIndexes& indexes,
                                                                  const LiveClaimIndex& claims,
                                                                  const std::string& subject,
                                                                  const core::TextMap<std::size_t>* places) {
  StandingIndexes::SubjectCommitments& kept = indexes.subject_commitments[subject];
  const std::uint64_t stamp = claims.subject_stamp(subject);
  if (kept.stamp == stamp && kept.order == indexes.later_order) return kept;
  kept.stamp = stamp;
  kept.order = indexes.later_order;
  kept.claims.clear();
  kept.groups.clear();
  kept.group_at.clear();
  for (std::size_t position : claims.about(subject)) {
    const LiveClaimIndex::Entry& entry = claims.entries()[position];
    if (!entry.group || !is_commitment_kind(entry.predicate)) continue;
    std::optional<std::size_t> place;
    if (places != nullptr)
      if (auto found = places->find(entry.cited_ref); found != places->end()) place = found->second;
    auto [at, fresh] = kept.group_at.try_emplace(*entry.group, kept.groups.size());
    if (fresh) kept.groups.push_back(*entry.group);
    kept.claims.push_back({position, place, at->second});
  }
  return kept;
}

}  // namespace

bool StandingInput::is_later(std::string_view ref) const {
  if (later_places != nullptr) {
    const auto place = later_places->find(ref);
    return place != later_places->end() && place->second >= later_from;
  }
  return !later_refs.empty() && later_refs.contains(ref);
}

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

std::vector<StandingRecord> joins_standing_view(const core::KlRuntime& runtime, const StandingInput& input,
                                                StandingCommitments scope_of_commitments) {
  StandingIndexes indexes;
  return joins_standing_view(runtime, input, indexes, scope_of_commitments);
}

std::vector<StandingRecord> joins_standing_view(const core::KlRuntime& runtime, const StandingInput& input,
                                                StandingIndexes& indexes, StandingCommitments scope_of_commitments) {
  const fsl::FslLog& log = *runtime.log;
  const fsl::FslIndex& index = log.index();
  indexes.rows_not_taken = 0;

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
    for (std::string& ref : indexes.threads.current(log).thread_refs(*input.thread_key)) scope.insert(std::move(ref));
  }

  ClaimProjects claim_projects(index);

  // The identities, and the mails where one of the people was marked.
  const StandingMarkerIndex& identities = indexes.markers.current(log, merges);
  indexes.known.update(identities.identities());
  auto label_of = [&identities](std::string_view root) -> const std::string* {
    const KnownIdentity* identity = identities.identity(root);
    return identity != nullptr && !identity->label.empty() ? &identity->label : nullptr;
  };

  // The claims on file: those of later units are not read at all.
  const LiveClaimIndex& claims = indexes.claims.current(log, merges);
  const std::vector<LiveClaimIndex::Entry>& entries = claims.entries();
  const SupersessionMap supersessions = live_claim_supersessions(runtime);
  auto on_file = [&](const LiveClaimIndex::Entry& entry) {
    return entry.row != nullptr && !input.is_later(entry.cited_ref);
  };

  // The slugs each master stands for, to find a subject's claims under every slug.
  core::TextMap<std::vector<std::string>> slugs_of_master;
  for (const auto& [synonym, target] : merges.entries()) slugs_of_master[master(synonym)].push_back(synonym);

  // A subject's current facts: its unsuperseded claims on file other than commitments
  // and work, folded in ledger order; kept per subject for the call.
  core::TextMap<TextSet> current_facts;
  auto current_fact_keys = [&](const std::string& subject) -> const TextSet& {
    if (auto known = current_facts.find(subject); known != current_facts.end()) return known->second;
    std::vector<std::size_t> positions = claims.about(subject);
    if (auto synonyms = slugs_of_master.find(subject); synonyms != slugs_of_master.end()) {
      for (const std::string& slug : synonyms->second) {
        if (slug == subject) continue;
        std::vector<std::size_t> more = claims.about(slug);
        positions.insert(positions.end(), more.begin(), more.end());
      }
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }
    std::vector<fsl::SharedRow> subject_claims;
    for (std::size_t position : positions) {
      const LiveClaimIndex::Entry& entry = entries[position];
      if (!on_file(entry) || supersessions.contains(entry.key)) continue;
      if (is_commitment_kind(entry.predicate) || entry.predicate == "works-on") continue;
      if (master(entry.subject_slug) != subject) continue;
      subject_claims.push_back(entry.row);
    }
    TextSet keys;
    for (const ClaimEntry& fact : subject_current_facts(subject_claims, subject, supersessions))
      keys.insert(fact.claim_ref);
    return current_facts.emplace(subject, std::move(keys)).first->second;
  };
  // A candidate is an unsuperseded claim on file whose subject has a master: every
  // commitment and work claim, and the subject's current facts of the other kinds.
  auto is_candidate = [&](const LiveClaimIndex::Entry& entry) {
    if (!on_file(entry)) return false;
    const std::string subject = master(entry.subject_slug);
    if (subject.empty() || supersessions.contains(entry.key)) return false;
    if (is_commitment_kind(entry.predicate) || entry.predicate == "works-on") return true;
    return current_fact_keys(subject).contains(entry.key);
  };
  auto candidates_citing = [&](const std::string& ref) {
    std::vector<std::size_t> found;
    for (std::size_t position : claims.citing(ref))
      if (is_candidate(entries[position])) found.push_back(position);
    return found;
  };

  // The thread's projects, and the marked mails in scope.
  auto projects_of = [&](std::span<const std::size_t> candidates) {
    TextSet projects;
    for (std::size_t position : candidates)
      if (const auto& project = claim_projects.of(entries[position].key)) projects.insert(project->slug);
    return projects;
  };
  TextSet thread_projects;
  for (const std::string& ref : scope) {
    TextSet projects = projects_of(candidates_citing(ref));
    thread_projects.insert(projects.begin(), projects.end());
  }
  // Whether a marked mail whose candidates are these is in scope.
  auto candidates_in_scope = [&](std::span<const std::size_t> candidates) {
    const TextSet projects = projects_of(candidates);
    return projects.empty() || std::any_of(projects.begin(), projects.end(), [&](const std::string& project) {
             return thread_projects.contains(project);
           });
  };
  auto marked_in_scope = [&](const std::string& ref) { return candidates_in_scope(candidates_citing(ref)); };
  // With a limit and no project on the thread, the scope is the thread's mails and the
  // marked mails, and a candidate's mail is what puts it in scope: the marked mails are
  // then looked at newest first, only as far as the limit needs (below).
  const bool limited = input.offer_limit && scope_of_commitments == StandingCommitments::reached_groups;
  const bool by_mail = limited && thread_projects.empty();
  if (!by_mail && !people.empty()) {
    for (const std::string& ref : identities.refs_of(people))
      if (marked_in_scope(ref)) scope.insert(ref);
  }

  // The candidates in scope: those cited from a mail in scope, and those filed under
  // one of the thread's projects wherever they were stated.
  std::vector<std::size_t> in_scope;
  if (by_mail) {
    // Listed mail by mail as the limit needs them.
  } else if (thread_projects.empty()) {
    for (const std::string& ref : scope) {
      std::vector<std::size_t> found = candidates_citing(ref);
      in_scope.insert(in_scope.end(), found.begin(), found.end());
    }
  } else {
    for (std::size_t position = 0; position < entries.size(); ++position) {
      const LiveClaimIndex::Entry& entry = entries[position];
      if (!is_candidate(entry)) continue;
      if (scope.contains(entry.cited_ref)) {
        in_scope.push_back(position);
      } else if (const auto& project = claim_projects.of(entry.key);
                 project && thread_projects.contains(project->slug)) {
        in_scope.push_back(position);
      }
    }
  }
  std::erase_if(in_scope,
                [&](std::size_t position) { return input.excluded_refs.contains(entries[position].cited_ref); });

  // The commitments the candidates stand on. A commitment is folded from the claims of
  // its own group and the act rows under the group's ids, so the unsuperseded claims on
  // file of the groups reached give those commitments as the whole ledger would, and
  // groups folded apart give what they give folded together.
  std::deque<std::vector<fsl::SharedRow>> folded_rows;
  std::deque<std::vector<Commitment>> folded;
  core::TextMap<const Commitment*> commitment_of_claim;
  std::optional<MergeGroups> classes;
  std::optional<CommitmentEvents> events;
  std::vector<std::string> owner_slugs;
  auto fold = [&](std::vector<fsl::SharedRow> rows) {
    if (rows.empty()) return;
    if (!events) {
      classes = identity_merge_roots(log);
      events = read_commitment_event_rows(index);
      owner_slugs = identities.owner_slugs(prospects_by_handle(log));
    }
    const std::vector<fsl::SharedRow>& kept = folded_rows.emplace_back(std::move(rows));
    CommitmentInputs inputs;
    set_commitment_events(inputs, *events);
    inputs.claims = row_refs(kept);
    inputs.known_identities = identities.identities();
    inputs.known_index = &indexes.known;
    inputs.owner_slugs = owner_slugs;
    inputs.project_lookup = [&claim_projects](std::string_view claim_key) { return claim_projects.of(claim_key); };
    inputs.resolve = [&master](std::string_view slug) { return master(slug); };
    inputs.aliases = [&classes](std::string_view slug) { return merge_class_of(*classes, slug); };
    for (const Commitment& commitment : folded.emplace_back(assemble_commitments(inputs)))
      for (const std::string& ref : commitment.refs) commitment_of_claim.insert_or_assign(ref, &commitment);
  };
  TextSet folded_groups;
  auto fold_groups_of = [&](std::span<const std::size_t> positions) {
    std::vector<fsl::SharedRow> unsuperseded;
    for (std::size_t position : positions) {
      const std::optional<std::string>& group = entries[position].group;
      if (!group || !folded_groups.insert(*group).second) continue;
      for (std::size_t member : claims.in_group(*group)) {
        const LiveClaimIndex::Entry& entry = entries[member];
        if (on_file(entry) && !supersessions.contains(entry.key)) unsuperseded.push_back(entry.row);
      }
    }
    fold(std::move(unsuperseded));
  };

  if (limited) {
    // Only the rows a joins prompt may offer are wanted, and it offers the live ones
    // first, newest first: the groups are folded newest first until the live rows found
    // fill the limit, to the end of the last send time taken. Every claim not folded is
    // older than that many live rows, so no offer would reach it. The rows of the
    // batch's own mails and those of committers the query did not name may be refused
    // by the joins build, so they fill nothing.
    const TextSet named(input.people.begin(), input.people.end());
    const TextSet own_mails(input.batch_refs.begin(), input.batch_refs.end());
    indexes.sent_times.catch_up(index);
    auto sent = [&](const std::string& ref) -> std::string_view { return indexes.sent_times.of(index, ref); };
    std::vector<std::pair<std::string_view, std::size_t>> newest;
    // The mails newest first, equal send times in the order listed. The people's marked
    // mails grow with their history while a batch reads only the newest few, so they
    // are kept as a heap and taken from it as far as the limit needs, not sorted whole.
    struct MailAt {
      std::string_view sent;
      std::size_t listed;
      const std::string* ref;
    };
    std::vector<MailAt> mail_heap;
    auto later_in_order = [](const MailAt& a, const MailAt& b) {
      return a.sent != b.sent ? a.sent < b.sent : a.listed > b.listed;
    };
    // The people's marked mails come from lists kept newest first across the batches
    // (`MarkedMailLists`), merged with the thread's mails, each mail once. Excluded
    // mails and those of later units offer nothing (no claim of a later mail is on
    // file), so they are passed over, not taken: in a read the later units hold the
    // newest of the people's mails.
    struct MarkedCursor {
      const std::vector<MarkedMailLists::Mail>* mails;
      std::size_t at;
    };
    std::vector<MarkedCursor> cursors;
    TextSet taken_from_lists;
    const bool later_by_place = input.later_places != nullptr && input.later_places == &indexes.later_places;
    auto list_offers = [&](const MarkedMailLists::Mail& mail) {
      const bool later = later_by_place ? mail.place && *mail.place >= input.later_from : input.is_later(mail.ref);
      return !later && !input.excluded_refs.contains(mail.ref) && !scope.contains(mail.ref) &&
             !taken_from_lists.contains(mail.ref);
    };
    auto next_newest = [&]() -> std::optional<MailAt> {
      std::optional<MailAt> next;
      if (!mail_heap.empty()) next = mail_heap.front();
      MarkedCursor* from = nullptr;
      for (MarkedCursor& cursor : cursors) {
        while (cursor.at < cursor.mails->size() && !list_offers((*cursor.mails)[cursor.at])) ++cursor.at;
        if (cursor.at == cursor.mails->size()) continue;
        const MarkedMailLists::Mail& mail = (*cursor.mails)[cursor.at];
        if (!next || mail.sent > next->sent) {
          next = MailAt{mail.sent, 0, &mail.ref};
          from = &cursor;
        }
      }
      if (!next) return std::nullopt;
      if (from != nullptr) {
        taken_from_lists.insert(*next->ref);
        ++from->at;
      } else {
        std::pop_heap(mail_heap.begin(), mail_heap.end(), later_in_order);
        mail_heap.pop_back();
      }
      return next;
    };
    auto newest_first = [](const auto& a, const auto& b) { return a.first > b.first; };
    if (by_mail) {
      for (const std::string& ref : scope)
        if (!input.excluded_refs.contains(ref) && !input.is_later(ref))
          mail_heap.push_back({sent(ref), mail_heap.size(), &ref});
      std::make_heap(mail_heap.begin(), mail_heap.end(), later_in_order);
      const MarkedMailLists::SentTimes sent_times{
          .generation = indexes.sent_times.generation(),
          .of = [&](const std::string& ref) { return indexes.sent_times.of(index, ref); }};
      const core::TextMap<std::size_t>* places = indexes.later_order ? &indexes.later_places : nullptr;
      for (const std::string& slug : people)
        cursors.push_back(
            {&indexes.marked_mails.of(identities, slug, sent_times, indexes.later_order, places), 0});
    } else {
      for (std::size_t position : in_scope)
        if (is_commitment_kind(entries[position].predicate)) newest.emplace_back(sent(entries[position].cited_ref), position);
      std::stable_sort(newest.begin(), newest.end(), newest_first);
    }
    // Takes the mails of the next send time until `want` candidates are listed; answers
    // where the candidates to fold end, never inside one send time.
    std::optional<MailAt> pending = next_newest();
    auto list_to = [&](std::size_t want) {
      while (pending && newest.size() < want) {
        const std::string_view time = pending->sent;
        for (; pending && pending->sent == time; pending = next_newest()) {
          const std::string& ref = *pending->ref;
          const std::vector<std::size_t> candidates = candidates_citing(ref);
          if (!scope.contains(ref) && !candidates_in_scope(candidates)) continue;
          for (std::size_t position : candidates)
            if (is_commitment_kind(entries[position].predicate)) newest.emplace_back(time, position);
        }
      }
      std::size_t end = std::min(want, newest.size());
      while (end < newest.size() && newest[end].first == newest[end - 1].first) ++end;
      return end;
    };
    const std::size_t chunk = std::max<std::size_t>(*input.offer_limit, 1);
    TextSet live_rows;
    std::size_t taken = 0;
    while (live_rows.size() < *input.offer_limit) {
      const std::size_t end = list_to(taken + chunk);
      if (end <= taken) break;
      std::vector<std::size_t> positions;
      for (std::size_t i = taken; i < end; ++i) positions.push_back(newest[i].second);
      fold_groups_of(positions);
      for (std::size_t position : positions) {
        const LiveClaimIndex::Entry& entry = entries[position];
        auto found = commitment_of_claim.find(entry.key);
        if (found == commitment_of_claim.end()) continue;
        const Commitment& commitment = *found->second;
        if (commitment.state != CommitmentState::proposed && commitment.state != CommitmentState::open) continue;
        const std::string committer = commitment.committer.slug && !commitment.committer.slug->empty()
                                          ? master(*commitment.committer.slug)
                                          : master(entry.subject_slug);
        if (named.contains(committer) && !own_mails.contains(entry.cited_ref)) live_rows.insert(commitment.id);
      }
      taken = end;
    }
    // The rows not read are counted over the named people's commitment claims on file,
    // wherever they were stated: the joins build leaves them out as it leaves out the
    // rows past its cap. One pass over the people's claims, not one per mail: each slug
    // they are stated under once, and whether a claim's subject is named depends on
    // that slug alone.
    TextSet stated_slugs;
    for (const std::string& slug : named) {
      stated_slugs.insert(slug);
      const std::string& root = *stated_slugs.insert(master(slug)).first;
      if (auto synonyms = slugs_of_master.find(root); synonyms != slugs_of_master.end())
        stated_slugs.insert(synonyms->second.begin(), synonyms->second.end());
    }
    // The claims of the batch's own and excluded mails, which are never counted.
    std::vector<std::size_t> passed_over;
    for (const std::vector<std::string>* refs : {&input.batch_refs, &input.excluded_refs.texts()})
      for (const std::string& ref : *refs)
        for (std::size_t position : claims.citing(ref)) passed_over.push_back(position);
    std::sort(passed_over.begin(), passed_over.end());
    std::vector<const std::string*> counted_slugs;
    for (const std::string& stated : stated_slugs)
      if (named.contains(master(stated))) counted_slugs.push_back(&stated);
    const core::TextMap<std::size_t>* places = indexes.later_order ? &indexes.later_places : nullptr;
    std::size_t not_taken = 0;
    // Claims of several stated slugs may share a group: then the groups are counted once.
    std::unordered_set<std::string_view> untaken;
    for (const std::string* stated : counted_slugs) {
      const StandingIndexes::SubjectCommitments& theirs = subject_commitments_of(indexes, claims, *stated, places);
      std::vector<char> passed(theirs.groups.size(), 0);
      for (const std::string& group : folded_groups)
        if (auto at = theirs.group_at.find(group); at != theirs.group_at.end()) passed[at->second] = 1;
      for (const StandingIndexes::SubjectCommitments::Claim& claim : theirs.claims) {
        if (passed[claim.group]) continue;
        const LiveClaimIndex::Entry& entry = entries[claim.position];
        const bool later =
            later_by_place ? claim.place && *claim.place >= input.later_from : input.is_later(entry.cited_ref);
        if (entry.row == nullptr || later || (!supersessions.empty() && supersessions.contains(entry.key)) ||
            std::binary_search(passed_over.begin(), passed_over.end(), claim.position))
          continue;
        passed[claim.group] = 1;
        if (counted_slugs.size() == 1) {
          ++not_taken;
        } else {
          untaken.insert(theirs.groups[claim.group]);
        }
      }
    }
    if (counted_slugs.size() != 1) not_taken = untaken.size();
    indexes.rows_not_taken = not_taken;
    in_scope.clear();
    for (std::size_t i = 0; i < taken; ++i) in_scope.push_back(newest[i].second);
  } else if (scope_of_commitments == StandingCommitments::whole_ledger) {
    bool reached = false;
    for (std::size_t position : in_scope) reached = reached || entries[position].group.has_value();
    std::vector<fsl::SharedRow> unsuperseded;
    if (reached) {
      for (const LiveClaimIndex::Entry& entry : entries)
        if (on_file(entry) && !supersessions.contains(entry.key)) unsuperseded.push_back(entry.row);
    }
    fold(std::move(unsuperseded));
  } else {
    fold_groups_of(in_scope);
  }

  std::vector<Ranked> ranked;
  for (std::size_t position : in_scope) {
    const fsl::SharedRow& claim = entries[position].row;
    fsl::RowView row = *claim;
    const std::string cited = fsl::row_field_text(row, "cited_ref");
    const std::string subject = master(fsl::row_field_text(row, "subject_slug"));
    const std::string key = fsl::row_field_text(row, "_key");

    const std::optional<js::ObjectView> attributes = attributes_object(row);
    auto commitment_found = commitment_of_claim.find(key);
    const Commitment* commitment = commitment_found == commitment_of_claim.end() ? nullptr : commitment_found->second;

    std::string object = fsl::row_field_text(row, "object_slug");
    if (!object.empty()) {
      if (const std::string* label = label_of(master(object))) object = *label;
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

namespace {

// Whether `later` ends where the order ends: it is then the order's tail from the place
// it starts at. The order is kept alive and unchanged, so no other text lies there.
std::optional<std::size_t> later_start_in(const std::vector<std::string>& order, std::span<const std::string> later) {
  if (later.empty()) return std::nullopt;
  const std::less<const std::string*> before;
  const std::string* first = order.data();
  const std::string* end = first + order.size();
  if (before(later.data(), first) || later.data() + later.size() != end) return std::nullopt;
  return static_cast<std::size_t>(later.data() - first);
}

}  // namespace

StandingView standing_view_for_read(std::shared_ptr<StandingIndexes> indexes,
                                    std::shared_ptr<const std::vector<std::string>> mail_order,
                                    std::optional<std::size_t> offer_limit) {
  if (!indexes) indexes = std::make_shared<StandingIndexes>();
  return [indexes, mail_order, offer_limit](core::KlRuntime& runtime, const StandingQuery& query) {
    // A batch always holds a mail; without one nothing is in scope, not the claims
    // that cite no mail at all.
    if (query.batch_refs.empty()) return std::vector<StandingCandidate>{};
    StandingInput input;
    input.people = query.people.texts();
    input.mail_ref = query.batch_refs.front();
    input.excluded_refs = query.excluded_mails;
    input.offer_limit = offer_limit;
    if (offer_limit) input.batch_refs.assign(query.batch_refs.begin(), query.batch_refs.end());
    // Later mails that are the read order's tail are told by their place in it;
    // others by a set of them, kept from query to query.
    std::optional<std::size_t> later_start;
    if (mail_order) later_start = later_start_in(*mail_order, query.later_refs);
    if (later_start) {
      if (indexes->later_order != mail_order) {
        indexes->later_order = mail_order;
        indexes->later_places.clear();
        for (std::size_t place = 0; place < mail_order->size(); ++place)
          indexes->later_places.insert_or_assign((*mail_order)[place], place);
      }
      input.later_places = &indexes->later_places;
      input.later_from = *later_start;
    } else {
      // The kept set is lent to the input for the call; until it is given back the
      // indexes keep no later mails, so a call that throws leaves them to be rebuilt.
      input.later_refs = standing_later_set(*indexes, query.later_refs);
    }
    if (std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(runtime.log->index(), input.mail_ref);
        envelope && envelope->thread_key && !envelope->thread_key->empty())
      input.thread_key = envelope->thread_key;

    std::vector<StandingCandidate> candidates;
    std::vector<StandingRecord> records = joins_standing_view(runtime, input, *indexes);
    if (!later_start) {
      indexes->later_set = std::move(input.later_refs);
      indexes->later_lent = false;
    }
    for (const StandingRecord& record : records) candidates.push_back(standing_candidate(record));
    return candidates;
  };
}

}  // namespace ovik_kl::d2
