#include "kl/d2/commitments/commitments.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <deque>
#include <memory>
#include <span>
#include <utility>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/orderings.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/commitments/commitment_claim_fields.hpp"
#include "kl/d2/commitments/due_dates.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/projects/commitment_names.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/number.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
namespace fsl = core::fsl;
using core::fsl::row_field_text;

/// The newest act row of each group id, by group id.
using ActRowsByGroup = core::OrderedTextMap<fsl::RowView>;

double row_seq_number(fsl::RowView row) {
  js::ValueView seq = row.if_contains("_seq");
  return seq == nullptr ? 0.0 : js::js_to_number(seq);
}

ActRowsByGroup latest_act_rows_by_group(const RowRefs& rows) {
  // Oldest first: `_seq` (ToNumber, absent 0) ascending, then `_key` in UTF-16 order
  // when the difference is 0 or not a number; each row's values are read once.
  struct Ordered {
    double seq;
    std::string key;
    fsl::RowView row;
  };
  std::vector<Ordered> ordered;
  ordered.reserve(rows.size());
  for (fsl::RowView row : rows) ordered.push_back({row_seq_number(row), row_field_text(row, "_key"), row});
  std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
    double difference = a.seq - b.seq;
    if (difference != 0 && !std::isnan(difference)) return difference < 0;
    return js::js_less(a.key, b.key);
  });
  RowRefs sorted;
  sorted.reserve(ordered.size());
  for (const Ordered& entry : ordered) sorted.push_back(entry.row);
  ActRowsByGroup by_group;
  for (fsl::RowView row : sorted) {
    std::string group = row_field_text(row, "group_id");
    if (group.empty()) continue;
    by_group.put(std::move(group), row);
  }
  return by_group;
}

/// Of the rows standing under any candidate id, the one with the highest `_seq`; equal
/// `_seq` goes to the larger `_key`.
std::optional<fsl::RowView> newest_act_row_for(const ActRowsByGroup& rows, std::span<const std::string> candidates) {
  std::optional<fsl::RowView> best;
  double best_seq = 0;
  std::string best_key;
  for (const std::string& id : candidates) {
    const fsl::RowView* found = rows.find(id);
    if (found == nullptr) continue;
    double seq = row_seq_number(*found);
    std::string key = row_field_text(*found, "_key");
    if (!best || seq > best_seq || (seq == best_seq && js::js_less(best_key, key))) {
      best = *found;
      best_seq = seq;
      best_key = std::move(key);
    }
  }
  return best;
}

/// A value one claim of the group supplies, with the evidence time and key that decide
/// which claim supplies it.
/// The texts are views into the claim rows, which outlive the assembly.
template <class T>
struct Pick {
  std::string_view asserted;
  std::string_view key;
  T value;
};

template <class T>
bool earliest_takes(const std::optional<Pick<T>>& pick, std::string_view asserted, std::string_view key) {
  if (!pick) return true;
  if (asserted == pick->asserted) return js::js_less(key, pick->key);
  if (asserted.empty()) return false;
  if (pick->asserted.empty()) return true;
  return js::js_less(asserted, pick->asserted);
}

template <class T>
bool latest_takes(const std::optional<Pick<T>>& pick, std::string_view asserted, std::string_view key) {
  if (!pick) return true;
  if (js::js_less(pick->asserted, asserted)) return true;
  return pick->asserted == asserted && js::js_less(pick->key, key);
}

template <class T>
void offer_earliest(std::optional<Pick<T>>& pick, std::string_view asserted, std::string_view key, T value) {
  if (earliest_takes(pick, asserted, key)) pick = Pick<T>{asserted, key, std::move(value)};
}

struct TemporalPick {
  std::string_view raw;
  std::string_view settledness;
};

// Texts in UTF-16 order, each once. Texts read from rows are well-formed UTF-8, so two
// texts compare equal in that order only when they are the same bytes.
// The claims of a group mostly come in key order already: a check that they do costs
// one comparison a text, a sort of them many.
std::vector<std::string_view> sorted_without_repeats(std::vector<std::string_view> texts) {
  if (!std::is_sorted(texts.begin(), texts.end(), js::js_less)) std::sort(texts.begin(), texts.end(), js::js_less);
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

/// A claim's citation as its row holds it.
struct CitedText {
  std::string_view ref;
  std::string_view quote;
};

/// The citation's key, "<ref>\n<quote>".
std::string citation_key(const CitedText& cited) {
  std::string key;
  key.reserve(cited.ref.size() + 1 + cited.quote.size());
  key.append(cited.ref);
  key.push_back('\n');
  key.append(cited.quote);
  return key;
}

/// The keys' order in UTF-16 order, without joining them: refs that differ before
/// either ends decide as the keys would (the difference is at the same place in both),
/// and equal refs leave the quotes to decide. Only a ref that is the other's start
/// needs the whole keys.
std::strong_ordering compare_citation_keys(const CitedText& a, const CitedText& b) {
  const auto [at_a, at_b] = std::mismatch(a.ref.begin(), a.ref.end(), b.ref.begin(), b.ref.end());
  if (at_a != a.ref.end() && at_b != b.ref.end()) return js::js_compare_strings(a.ref, b.ref);
  if (at_a == a.ref.end() && at_b == b.ref.end()) return js::js_compare_strings(a.quote, b.quote);
  return js::js_compare_strings(citation_key(a), citation_key(b));
}

// A group's citations by their key in UTF-16 order, one a key: the one cited last.
// Claims come in key order and mostly cite in that order too: one comparison of each
// citation with the next shows that the stable sort would keep them where they are, and
// the same comparisons tell the repeats, so most groups are never sorted.
std::vector<CommitmentCitation> citations_in_order(std::vector<CitedText> cited) {
  // Of each citation but the last: whether the next one has the same key.
  std::vector<unsigned char> same_as_next(cited.size(), 0);
  bool in_order = true;
  for (std::size_t i = 0; i + 1 < cited.size() && in_order; ++i) {
    const std::strong_ordering order = compare_citation_keys(cited[i + 1], cited[i]);
    in_order = order >= 0;
    same_as_next[i] = order == 0 ? 1 : 0;
  }
  if (!in_order) {
    std::stable_sort(cited.begin(), cited.end(),
                     [](const CitedText& a, const CitedText& b) { return compare_citation_keys(a, b) < 0; });
    for (std::size_t i = 0; i + 1 < cited.size(); ++i) {
      same_as_next[i] = compare_citation_keys(cited[i + 1], cited[i]) == 0 ? 1 : 0;
    }
  }
  std::vector<CommitmentCitation> citations;
  citations.reserve(cited.size());
  for (std::size_t i = 0; i < cited.size(); ++i) {
    if (same_as_next[i] != 0) continue;
    citations.push_back(CommitmentCitation{std::string(cited[i].ref), std::string(cited[i].quote)});
  }
  return citations;
}

struct CommitmentGroup {
  std::string id;
  core::OrderedTextSet alias_ids;
  std::string committer;
  std::string committer_label;
  std::string value;
  std::string counterparty_key;
  std::string counterparty_text;
  bool minted = false;
  std::optional<Pick<std::string_view>> title;
  std::optional<Pick<ProposalKind>> proposal;
  std::optional<Pick<CommitmentState>> settled;
  std::optional<Pick<TemporalPick>> raw_temporal;
  std::optional<Pick<CommitmentParty>> requester;
  std::optional<Pick<std::string_view>> correspondence;
  std::string_view earliest_asserted;
  // Gathered claim by claim with repeats, and put in order once, as the group is
  // served: a set kept for each of thousands of groups costs more than the sort.
  std::vector<CitedText> citations;  // by "<ref>\n<quote>"
  // The group's claims' texts are views into its rows until the commitment is made.
  std::vector<std::string_view> claim_keys;
  std::vector<std::string> act_refs;  // the owner's acts that decide it; its refs are these and its claims
  bool has_commits_to = false;
  bool committed = false;
  bool hearsay = false;
};

class Assembly {
 public:
  explicit Assembly(const CommitmentInputs& inputs)
      : inputs_(inputs),
        due_dates_(latest_act_rows_by_group(inputs.due_dates)),
        closures_(latest_act_rows_by_group(inputs.closures)),
        assignments_(latest_act_rows_by_group(inputs.assignments)),
        acceptances_(latest_act_rows_by_group(inputs.acceptances)),
        declines_(latest_act_rows_by_group(inputs.declines)),
        committer_assignments_(latest_act_rows_by_group(inputs.committer_assignments)) {
    if (inputs.known_index != nullptr) {
      index_ = inputs.known_index;
    } else {
      // Names are filed only when some counterparty needs them.
      own_index_.emplace(inputs.known_identities, false);
      index_ = &*own_index_;
    }
    if (inputs.resolve) {
      resolve_ = inputs.resolve;
    } else {
      resolve_ = [](std::string_view slug) { return std::string(slug); };
    }
  }

  /// `grouped`: the claims come group by group, each group's in `_key` order. A claim
  /// changes its own group alone, so folding them as they come gives what folding all
  /// of them in key order does.
  std::vector<Commitment> run(bool grouped) {
    if (grouped) {
      for (fsl::RowView claim : inputs_.claims) fold_claim(claim);
    } else {
      RowRefs claims = inputs_.claims;
      core::stable_sort_by_text(claims, [](fsl::RowView claim) { return row_field_text(claim, "_key"); });
      for (fsl::RowView claim : claims) fold_claim(claim);
    }
    std::vector<Commitment> out;
    for (auto& entry : groups_.entries()) {
      if (entry.second.has_commits_to) out.push_back(commitment_of(entry.second));
    }
    std::sort(out.begin(), out.end(), [](const Commitment& a, const Commitment& b) { return js::js_less(a.id, b.id); });
    return out;
  }

  /// The commitments of `claims`, which hold every claim of their groups, each group's in
  /// `_key` order. The groups are made as soon as their claims are folded, while their
  /// rows are still in the cache, and nothing of them is kept for the next call.
  std::vector<Commitment> run_groups(std::span<const fsl::RowView> claims) {
    groups_ = core::OrderedTextMap<CommitmentGroup>();
    last_folded_.reset();
    for (fsl::RowView claim : claims) fold_claim(claim);
    std::vector<Commitment> out;
    for (auto& entry : groups_.entries()) {
      if (entry.second.has_commits_to) out.push_back(commitment_of(entry.second));
    }
    groups_ = core::OrderedTextMap<CommitmentGroup>();
    last_folded_.reset();
    texts_written_.clear();
    std::sort(out.begin(), out.end(), [](const Commitment& a, const Commitment& b) { return js::js_less(a.id, b.id); });
    return out;
  }

  /// A group's commitment, once all its claims are folded in.
  Commitment commitment_of(CommitmentGroup& group) {
    std::vector<std::string> candidates{group.id};
    std::vector<std::string> aliases = group.alias_ids.texts();
    std::sort(aliases.begin(), aliases.end(), js::js_less);
    candidates.insert(candidates.end(), aliases.begin(), aliases.end());

    Commitment commitment;
    commitment.id = group.id;
    const std::optional<fsl::RowView> closure = newest_act_row_for(closures_, candidates);
    const std::optional<fsl::RowView> assignment = newest_act_row_for(assignments_, candidates);
    const std::optional<fsl::RowView> due_date = newest_act_row_for(due_dates_, candidates);
    const std::optional<fsl::RowView> acceptance = newest_act_row_for(acceptances_, candidates);
    const std::optional<fsl::RowView> decline = newest_act_row_for(declines_, candidates);
    const std::optional<fsl::RowView> committer_assignment = newest_act_row_for(committer_assignments_, candidates);
    for (const std::optional<fsl::RowView>& row : {closure, assignment}) {
      if (row) group.act_refs.push_back(row_field_text(*row, "_key"));
    }

    commitment.to = counterparty_of(group, assignment);
    // The group's claim keys in order, each once: the project's and the refs' order.
    const std::vector<std::string_view> claim_keys = sorted_without_repeats(group.claim_keys);
    commitment.project = project_of(claim_keys);
    apply_due_date(commitment, group, due_date);
    for (const std::optional<fsl::RowView>& row : {acceptance, decline}) {
      if (row) group.act_refs.push_back(row_field_text(*row, "_key"));
    }
    apply_state(commitment, group, closure, decline, acceptance);
    if (committer_assignment) group.act_refs.push_back(row_field_text(*committer_assignment, "_key"));
    commitment.committer = committer_of(group, committer_assignment);

    // The few act refs go into the claim keys' order where they belong.
    std::vector<std::string_view> refs = claim_keys;
    for (const std::string& act_ref : group.act_refs) {
      const auto at = std::lower_bound(refs.begin(), refs.end(), std::string_view(act_ref), js::js_less);
      if (at == refs.end() || *at != act_ref) refs.insert(at, act_ref);
    }
    commitment.refs.assign(refs.begin(), refs.end());
    commitment.citations = citations_in_order(std::move(group.citations));

    commitment.direction = direction_of(commitment);
    commitment.title = group.title ? std::string(group.title->value) : group.value;
    commitment.value = group.value;
    if (group.correspondence) commitment.correspondence = std::string(group.correspondence->value);
    if (group.requester) commitment.requester = group.requester->value;
    if (!group.earliest_asserted.empty()) commitment.made_at = std::string(group.earliest_asserted);
    commitment.hearsay = group.hearsay;
    if (commitment.state == CommitmentState::proposed && group.proposal) {
      commitment.proposal_kind = group.proposal->value;
    }
    return commitment;
  }

 private:
  const KnownIdentity* known(std::string_view slug) const { return index_->by_slug(slug); }

  std::vector<std::string> aliases_of(std::string_view slug) const {
    if (inputs_.aliases) return inputs_.aliases(slug);
    return {std::string(slug)};
  }

  /// A member as `row_field_text` reads it, as a view: into the row when the member is a
  /// text (the rows outlive the assembly), else into a text the assembly keeps.
  std::string_view field_text(js::ValueView value) {
    std::string written;
    const std::string_view text = commitment_field_text_of(value, written);
    return text.data() != written.data() ? text : texts_written_.emplace_back(std::move(written));
  }

  /// What a claim's group and its alias ids are made from.
  struct ClaimSides {
    std::string_view subject_text;
    std::string_view object_text;
    std::string_view counterparty_text;
    std::string_view value;
    std::string_view standing_row;  // attributes.row when it is a text
    bool operator==(const ClaimSides&) const = default;
  };
  /// The sides of the last claim folded and what they gave. The claims of a group mostly
  /// share their sides, and a claim whose sides are the last one's falls in the same
  /// group with the same aliases, already filed there.
  struct SidesFolded {
    ClaimSides sides;
    std::string committer;
    std::string resolved_object;
    std::string id;
  };

  void fold_claim(fsl::RowView claim) {
    const CommitmentClaimFields fields = commitment_claim_fields(claim);
    const std::string_view predicate = field_text(fields.predicate_kind);
    bool commits_to = predicate == "commits-to";
    if (!commits_to && predicate != "due") return;

    ClaimSides sides{field_text(fields.subject_slug), field_text(fields.object_slug),
                     field_text(fields.counterparty_text), field_text(fields.value), commitment_field_string_of(fields.row)};
    const bool repeated = last_folded_ && last_folded_->sides == sides;
    if (!repeated) {
      last_folded_.reset();
      std::string committer = resolve_(sides.subject_text);
      if (committer.empty()) return;
      std::string id = commitment_group_id_of(fields, committer, resolve_);
      std::string resolved_object = sides.object_text.empty() ? std::string() : resolve_(sides.object_text);
      file_group(fields, sides, committer, resolved_object, id);
      last_folded_ = SidesFolded{sides, std::move(committer), std::move(resolved_object), std::move(id)};
    }
    const SidesFolded& folded = *last_folded_;
    fold_into_group(fields, commits_to, folded.committer, folded.resolved_object, *groups_.find(folded.id));
  }

  /// Makes the claim's group when it is the first of it, and files the alias ids its
  /// sides give.
  void file_group(const CommitmentClaimFields& claim, const ClaimSides& sides, const std::string& committer,
                  const std::string& resolved_object, const std::string& group_id) {
    const std::string_view subject_text = sides.subject_text;
    const std::string_view object_text = sides.object_text;
    const std::string_view counterparty_text = sides.counterparty_text;
    const std::string_view value = sides.value;

    core::OrderedTextSet committer_side;
    for (const std::string& slug : aliases_of(subject_text)) committer_side.insert(slug);
    for (const std::string& slug : aliases_of(committer)) committer_side.insert(slug);
    committer_side.insert(subject_text);
    committer_side.insert(committer);
    core::OrderedTextSet counterparty_side;
    if (object_text.empty()) {
      counterparty_side.insert(counterparty_text);
    } else {
      for (const std::string& slug : aliases_of(object_text)) counterparty_side.insert(slug);
      for (const std::string& slug : aliases_of(resolved_object)) counterparty_side.insert(slug);
      counterparty_side.insert(object_text);
      counterparty_side.insert(resolved_object);
    }
    std::vector<std::string> alias_ids;
    for (const std::string& a : committer_side.texts()) {
      for (const std::string& b : counterparty_side.texts()) {
        std::string alias = hashed_commitment_id(a, value, b);
        if (alias != group_id) alias_ids.push_back(std::move(alias));
      }
    }

    if (!groups_.contains(group_id)) {
      CommitmentGroup group;
      group.id = group_id;
      group.committer = committer;
      const KnownIdentity* identity = known(committer);
      if (identity != nullptr && !identity->label.empty()) {
        group.committer_label = identity->label;
      } else if (const std::string_view label = field_text(claim.subject_label); !label.empty()) {
        group.committer_label = label;
      } else {
        group.committer_label = committer;
      }
      group.value = value;
      group.counterparty_key = resolved_object.empty() ? counterparty_text : std::string_view(resolved_object);
      group.counterparty_text = counterparty_text;
      group.minted = !resolved_object.empty();
      groups_.put(group_id, std::move(group));
    } else {
      CommitmentGroup* group = groups_.find(group_id);
      if (group->committer == committer && js::utf16_length(value) > js::utf16_length(group->value)) {
        group->value = value;
      }
    }
    CommitmentGroup* found = groups_.find(group_id);
    if (found == nullptr) throw InternalFault("just inserted");
    for (std::string& alias : alias_ids) found->alias_ids.insert(alias);
  }

  /// What the claim adds to its group beyond its sides.
  void fold_into_group(const CommitmentClaimFields& claim, bool commits_to, const std::string& committer,
                       const std::string& resolved_object, CommitmentGroup& group) {
    const std::string_view asserted = field_text(claim.asserted_at);
    const std::string_view key = field_text(claim.key);

    if (const std::string_view title = field_text(claim.title); !title.empty()) {
      offer_earliest(group.title, asserted, key, title);
    }
    if (commits_to) {
      group.has_commits_to = true;
      const std::string_view kind = field_text(claim.proposal_kind);
      std::optional<ProposalKind> proposal;
      if (kind == "ask") proposal = ProposalKind::ask;
      if (kind == "conditional") proposal = ProposalKind::conditional;
      if (kind == "offer") proposal = ProposalKind::offer;
      if (proposal) offer_earliest(group.proposal, asserted, key, *proposal);
    }
    const std::string_view settledness = field_text(claim.settledness);
    if (settledness == "contradicted") offer_earliest(group.settled, asserted, key, CommitmentState::declined);
    if (settledness == "resolved") offer_earliest(group.settled, asserted, key, CommitmentState::done);
    if (settledness == "committed") group.committed = true;

    if (const std::string_view holder_text = field_text(claim.holder); !holder_text.empty()) {
      const std::string& holder = resolved_holder(holder_text);
      const std::string_view attribution = field_text(claim.attribution);
      if (holder != committer && !(holder == resolved_object && attribution != "report")) group.hearsay = true;
      if (settledness == "proposed" && holder != committer) {
        const KnownIdentity* identity = known(holder);
        CommitmentParty party{holder, identity != nullptr ? identity->label : holder};
        offer_earliest(group.requester, asserted, key, std::move(party));
      }
    }
    if (const std::string_view correspondence = field_text(claim.correspondence); !correspondence.empty()) {
      offer_earliest(group.correspondence, asserted, key, correspondence);
    }
    if (!asserted.empty() && (group.earliest_asserted.empty() || js::js_less(asserted, group.earliest_asserted))) {
      group.earliest_asserted = asserted;
    }
    if (const std::string_view raw = field_text(claim.raw_temporal); !raw.empty()) {
      if (latest_takes(group.raw_temporal, asserted, key)) {
        group.raw_temporal = Pick<TemporalPick>{asserted, key, TemporalPick{raw, settledness}};
      }
    }
    group.citations.push_back(CitedText{field_text(claim.cited_ref), field_text(claim.cited_quote)});
    group.claim_keys.push_back(key);
  }

  /// The claims of a group mostly name one holder: its slug is resolved once for a run of
  /// them. The resolver reads the same merges all through an assembly.
  const std::string& resolved_holder(std::string_view holder_text) {
    if (!holder_resolved_ || holder_text != last_holder_text_) {
      last_holder_text_.assign(holder_text);
      last_holder_ = resolve_(holder_text);
      holder_resolved_ = true;
    }
    return last_holder_;
  }

  CommitmentParty party_for_slug(std::string slug) const {
    const KnownIdentity* identity = known(slug);
    std::string label = identity != nullptr ? identity->label : slug;
    return CommitmentParty{std::move(slug), std::move(label)};
  }

  CommitmentParty counterparty_of(const CommitmentGroup& group, std::optional<fsl::RowView> assignment) {
    std::string slug;
    if (assignment) {
      std::string assigned = row_field_text(*assignment, "counterparty_slug");
      if (!assigned.empty()) slug = resolve_(assigned);
    }
    if (slug.empty()) {
      if (group.minted) {
        slug = group.counterparty_key;
      } else if (!group.counterparty_text.empty()) {
        slug = single_identity_named(group.counterparty_text);
      }
    }
    if (!slug.empty()) return party_for_slug(std::move(slug));
    return CommitmentParty{std::nullopt, group.counterparty_text};
  }

  /// The slug of the one known identity whose label or an alias has the name's token
  /// set; "" when none or several do.
  std::string single_identity_named(std::string_view name) {
    if (own_index_) own_index_->file_names();
    return index_->single_named(name);
  }

  /// `keys`: the group's claim keys in UTF-16 order, each once.
  std::optional<CommitmentProject> project_of(std::span<const std::string_view> keys) const {
    if (!inputs_.project_lookup) return std::nullopt;
    std::optional<CommitmentProject> first;
    for (const std::string_view key : keys) {
      std::optional<CommitmentProject> project = inputs_.project_lookup(key);
      if (!project) return std::nullopt;
      if (!first) {
        first = std::move(project);
      } else if (project->slug != first->slug) {
        return std::nullopt;
      }
    }
    return first;
  }

  static void apply_due_date(Commitment& commitment, CommitmentGroup& group, std::optional<fsl::RowView> due_date) {
    if (due_date) {
      group.act_refs.push_back(row_field_text(*due_date, "_key"));
      commitment.due_date_set_by_owner = true;
      if (std::string date = row_field_text(*due_date, "due_date"); !date.empty()) commitment.due_date = date;
      return;
    }
    if (!group.raw_temporal) return;
    const Pick<TemporalPick>& pick = *group.raw_temporal;
    commitment.raw_temporal = std::string(pick.value.raw);
    if (pick.asserted.empty()) return;
    bool past = pick.value.settledness == "contradicted" || pick.value.settledness == "resolved";
    std::optional<std::string> date = parse_due_date(pick.value.raw, pick.asserted, past);
    if (date && !date->empty()) commitment.due_date = std::move(*date);
  }

  static void apply_state(Commitment& commitment, const CommitmentGroup& group, std::optional<fsl::RowView> closure,
                          std::optional<fsl::RowView> decline, std::optional<fsl::RowView> acceptance) {
    if (closure || decline) {
      bool closure_wins = !decline;
      if (closure && decline) {
        // The older act decides; a tie or an unreadable number keeps the closure.
        closure_wins = !(row_seq_number(*decline) < row_seq_number(*closure));
      }
      fsl::RowView winner = closure_wins ? *closure : *decline;
      commitment.state = closure_wins ? CommitmentState::done : CommitmentState::declined;
      commitment.set_by = CommitmentSetBy::owner;
      if (std::string reason = row_field_text(winner, "reason"); !reason.empty()) commitment.reason = reason;
    } else if (group.settled) {
      commitment.state = group.settled->value;
      commitment.set_by = CommitmentSetBy::claim;
    } else if (acceptance || group.committed) {
      commitment.state = CommitmentState::open;
    } else {
      commitment.state = CommitmentState::proposed;
    }
  }

  CommitmentParty committer_of(const CommitmentGroup& group, std::optional<fsl::RowView> assignment) const {
    if (assignment) {
      std::string assigned = row_field_text(*assignment, "committer_slug");
      std::string slug = assigned.empty() ? std::string() : resolve_(assigned);
      if (!slug.empty()) return party_for_slug(std::move(slug));
    }
    const KnownIdentity* identity = known(group.committer);
    if (identity != nullptr && !identity->entity_kind.empty() && identity->entity_kind != "person" &&
        !(identity->entity_kind == "other" && !identity->handles.empty())) {
      return CommitmentParty{std::nullopt, group.committer_label};
    }
    return CommitmentParty{group.committer, group.committer_label};
  }

  std::string direction_of(const Commitment& commitment) const {
    auto is_owner = [&](const std::optional<std::string>& slug) {
      return slug && std::find(inputs_.owner_slugs.begin(), inputs_.owner_slugs.end(), *slug) !=
                         inputs_.owner_slugs.end();
    };
    if (is_owner(commitment.committer.slug)) return "mine";
    if (is_owner(commitment.to.slug)) return "theirs";
    return "other";
  }

  const CommitmentInputs& inputs_;
  // The newest act row of each kind by group id.
  const ActRowsByGroup due_dates_;
  const ActRowsByGroup closures_;
  const ActRowsByGroup assignments_;
  const ActRowsByGroup acceptances_;
  const ActRowsByGroup declines_;
  const ActRowsByGroup committer_assignments_;
  SlugResolver resolve_;
  std::optional<KnownIdentityIndex> own_index_;
  const KnownIdentityIndex* index_ = nullptr;
  core::OrderedTextMap<CommitmentGroup> groups_;
  std::optional<SidesFolded> last_folded_;
  bool holder_resolved_ = false;
  std::string last_holder_text_;
  std::string last_holder_;
  // The fields `field_text` read that are not texts, written as texts: a deque, so the
  // views into them hold while it grows.
  std::deque<std::string> texts_written_;
};

}  // namespace

KnownIdentityIndex::KnownIdentityIndex(std::span<const KnownIdentity> identities, bool with_names)
    : identities_(identities) {
  filed_.resize(identities.size());
  for (std::size_t place = 0; place < identities.size(); ++place) file(place, identities[place]);
  if (with_names) file_names();
}

void KnownIdentityIndex::update(std::span<const KnownIdentity> identities) {
  if (!names_filed_) file_names();
  const std::size_t kept = std::min(filed_.size(), identities.size());
  identities_ = identities;
  for (std::size_t place = 0; place < kept; ++place) {
    const Filed& was = filed_[place];
    const KnownIdentity& now = identities[place];
    if (was.slug == now.slug && was.label == now.label && was.aliases == now.aliases) continue;
    unfile(place);
    file(place, now);
  }
  for (std::size_t place = kept; place < filed_.size(); ++place) unfile(place);
  filed_.resize(identities.size());
  for (std::size_t place = kept; place < identities.size(); ++place) file(place, identities[place]);
}

void KnownIdentityIndex::file_names() {
  if (names_filed_) return;
  names_filed_ = true;
  for (std::size_t place = 0; place < filed_.size(); ++place) file_names_of(place);
}

const KnownIdentity* KnownIdentityIndex::by_slug(std::string_view slug) const {
  auto found = place_of_slug_.find(slug);
  return found == place_of_slug_.end() ? nullptr : &identities_[found->second];
}

std::string KnownIdentityIndex::single_named(std::string_view name) const {
  const std::string wanted = token_set_key(name);
  if (wanted.empty()) return {};
  auto found = places_of_name_.find(wanted);
  return found != places_of_name_.end() && found->second.size() == 1 ? filed_[found->second.front()].slug
                                                                     : std::string();
}

std::string KnownIdentityIndex::token_set_key(std::string_view text) {
  std::vector<std::string> tokens = name_tokens(text);
  if (tokens.size() >= 2 && LEADING_ARTICLE->is_match(text)) tokens.erase(tokens.begin());
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::string key;
  for (const std::string& token : tokens) {
    if (!key.empty()) key += '\n';
    key += token;
  }
  return key;
}

void KnownIdentityIndex::file(std::size_t place, const KnownIdentity& identity) {
  Filed& filed = filed_[place];
  filed.slug = identity.slug;
  filed.label = identity.label;
  filed.aliases = identity.aliases;
  filed.name_keys.clear();
  place_of_slug_.insert_or_assign(identity.slug, place);
  if (names_filed_) file_names_of(place);
}

void KnownIdentityIndex::unfile(std::size_t place) {
  unfile_names_of(place);
  Filed& filed = filed_[place];
  // A slug filed again at another place already points there.
  if (auto at = place_of_slug_.find(filed.slug); at != place_of_slug_.end() && at->second == place)
    place_of_slug_.erase(at);
  filed = Filed{};
}

void KnownIdentityIndex::file_names_of(std::size_t place) {
  Filed& filed = filed_[place];
  std::vector<std::string> keys;
  keys.push_back(token_set_key(filed.label));
  for (const std::string& alias : filed.aliases) keys.push_back(token_set_key(alias));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::erase(keys, std::string());
  for (const std::string& key : keys) places_of_name_[key].push_back(place);
  filed.name_keys = std::move(keys);
}

void KnownIdentityIndex::unfile_names_of(std::size_t place) {
  for (const std::string& key : filed_[place].name_keys) {
    auto found = places_of_name_.find(key);
    if (found == places_of_name_.end()) continue;
    std::erase(found->second, place);
    if (found->second.empty()) places_of_name_.erase(found);
  }
  filed_[place].name_keys.clear();
}

RowRefs row_refs(std::span<const json::object> rows) {
  RowRefs refs;
  refs.reserve(rows.size());
  for (const json::object& row : rows) refs.push_back(row);
  return refs;
}

RowRefs row_refs(std::span<const core::fsl::SharedRow> rows) {
  RowRefs refs;
  refs.reserve(rows.size());
  for (const core::fsl::SharedRow& row : rows) refs.push_back(*row);
  return refs;
}

std::string_view commitment_state_text(CommitmentState state) {
  switch (state) {
    case CommitmentState::proposed: return "proposed";
    case CommitmentState::open: return "open";
    case CommitmentState::declined: return "declined";
    case CommitmentState::done: return "done";
  }
  return "proposed";
}

std::string_view commitment_set_by_text(CommitmentSetBy set_by) {
  switch (set_by) {
    case CommitmentSetBy::claim: return "claim";
    case CommitmentSetBy::owner: return "owner";
    case CommitmentSetBy::none: return "";
  }
  return "";
}

std::string_view proposal_kind_text(ProposalKind kind) {
  switch (kind) {
    case ProposalKind::ask: return "ask";
    case ProposalKind::conditional: return "conditional";
    case ProposalKind::offer: return "offer";
  }
  return "ask";
}

void set_commitment_events(CommitmentInputs& inputs, const CommitmentEvents& events) {
  inputs.due_dates = row_refs(events.due_dates);
  inputs.closures = row_refs(events.closures);
  inputs.assignments = row_refs(events.assignments);
  inputs.acceptances = row_refs(events.acceptances);
  inputs.declines = row_refs(events.declines);
  inputs.committer_assignments = row_refs(events.committer_assignments);
}

std::vector<Commitment> assemble_commitments(const CommitmentInputs& inputs) { return Assembly(inputs).run(false); }

std::vector<Commitment> assemble_grouped_commitments(const CommitmentInputs& inputs) {
  return Assembly(inputs).run(true);
}

GroupAssembler::GroupAssembler(const CommitmentInputs& inputs) {
  auto assembly = std::make_shared<Assembly>(inputs);
  assemble_ = [assembly](std::span<const fsl::RowView> claims) { return assembly->run_groups(claims); };
}

std::vector<Commitment> GroupAssembler::assemble(std::span<const fsl::RowView> claims) { return assemble_(claims); }

}  // namespace ovik_kl::d2
