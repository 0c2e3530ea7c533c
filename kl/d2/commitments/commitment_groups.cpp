#include "kl/d2/commitments/commitment_groups.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

constexpr std::uint32_t kGroupsNoGroup = UINT32_MAX;

/// The groups of one assembly, in the order their first claim came.
struct GroupsAtHand {
  std::vector<std::string> ids;
  std::vector<std::vector<const fsl::StoredRow*>> claims;  // rows the caller holds
};

/// Places each claim in its group: the memo's answer for a row it saw, else the group
/// worked out (side by side for the rows it did not see).
GroupsAtHand group_claims(std::span<const fsl::SharedRow> claims, const SlugResolver& resolve, unsigned threads,
                          CommitmentMemo* memo, std::vector<std::string>& memo_ids,
                          core::TextMap<std::uint32_t>& memo_places,
                          std::unordered_map<const fsl::StoredRow*, std::uint32_t>& memo_group_of) {
  // The memo is only read while the ranges look rows up in it.
  constexpr std::uint32_t kUnseen = kGroupsNoGroup - 1;
  std::vector<std::uint32_t> place_of(claims.size(), kUnseen);
  if (memo != nullptr) {
    for_ranges_side_by_side(claims.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (auto seen = memo_group_of.find(claims[i].get()); seen != memo_group_of.end()) place_of[i] = seen->second;
      }
    });
  }
  std::vector<std::size_t> unseen;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (place_of[i] == kUnseen) unseen.push_back(i);
  }
  // A first assembly sees every claim: room for them all spares the table's growth.
  if (memo != nullptr) memo_group_of.reserve(memo_group_of.size() + unseen.size());
  std::vector<std::optional<std::string>> worked(unseen.size());
  for_ranges_side_by_side(unseen.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t n = begin; n < end; ++n) worked[n] = claim_commitment_group(*claims[unseen[n]], resolve);
  });
  for (std::size_t n = 0; n < unseen.size(); ++n) {
    std::uint32_t place = kGroupsNoGroup;
    if (worked[n]) {
      auto [found, fresh] = memo_places.try_emplace(*worked[n], static_cast<std::uint32_t>(memo_ids.size()));
      if (fresh) memo_ids.push_back(std::move(*worked[n]));
      place = found->second;
    }
    place_of[unseen[n]] = place;
    if (memo != nullptr) memo_group_of.emplace(claims[unseen[n]].get(), place);
  }

  GroupsAtHand at_hand;
  std::vector<std::uint32_t> slot_of_place(memo_ids.size(), kGroupsNoGroup);
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const std::uint32_t place = place_of[i];
    if (place == kGroupsNoGroup) continue;
    if (slot_of_place[place] == kGroupsNoGroup) {
      slot_of_place[place] = static_cast<std::uint32_t>(at_hand.ids.size());
      at_hand.ids.push_back(memo_ids[place]);
      at_hand.claims.emplace_back();
    }
    at_hand.claims[slot_of_place[place]].push_back(claims[i].get());
  }
  return at_hand;
}

}  // namespace

void CommitmentMemo::clear() {
  context_.clear();
  filled_ = false;
  group_of_claim_.clear();
  ids_.clear();
  id_places_.clear();
  groups_.clear();
}

std::optional<std::string> claim_commitment_group(fsl::RowView claim, const SlugResolver& resolve) {
  const std::string predicate = fsl::row_field_text(claim, "predicate_kind");
  if (predicate != "commits-to" && predicate != "due") return std::nullopt;
  if (resolve(fsl::row_field_text(claim, "subject_slug")).empty()) return std::nullopt;
  return commitment_group_id(claim, resolve);
}

std::vector<Commitment> assemble_commitment_groups(const CommitmentInputs& inputs,
                                                   std::span<const fsl::SharedRow> claims, unsigned threads,
                                                   CommitmentMemo* memo, const std::string& context) {
  const SlugResolver resolve =
      inputs.resolve ? inputs.resolve : SlugResolver([](std::string_view slug) { return std::string(slug); });
  if (memo != nullptr && (!memo->filled_ || memo->context_ != context)) {
    memo->clear();
    memo->context_ = context;
    memo->filled_ = true;
  }
  // Without a memo the ids live for this call only.
  std::vector<std::string> local_ids;
  core::TextMap<std::uint32_t> local_places;
  std::unordered_map<const fsl::StoredRow*, std::uint32_t> local_group_of;
  GroupsAtHand at_hand =
      group_claims(claims, resolve, threads, memo, memo != nullptr ? memo->ids_ : local_ids,
                   memo != nullptr ? memo->id_places_ : local_places,
                   memo != nullptr ? memo->group_of_claim_ : local_group_of);

  // The groups to assemble: all of them, or those the memo has not seen with these rows.
  std::vector<std::size_t> changed;
  for (std::size_t g = 0; g < at_hand.ids.size(); ++g) {
    if (memo != nullptr) {
      auto kept = memo->groups_.find(at_hand.ids[g]);
      if (kept != memo->groups_.end() && kept->second.claims == at_hand.claims[g]) continue;
    }
    changed.push_back(g);
  }

  // Ranges of whole groups of about equal claims, one assembly each.
  std::size_t changed_claims = 0;
  for (std::size_t g : changed) changed_claims += at_hand.claims[g].size();
  const std::size_t ranges = std::max<std::size_t>(1, side_by_side_ranges(changed_claims, threads));
  std::vector<std::vector<std::size_t>> groups_of_range(ranges);
  {
    std::size_t taken = 0;
    for (std::size_t g : changed) {
      const std::size_t range = std::min(ranges - 1, taken * ranges / std::max<std::size_t>(1, changed_claims));
      groups_of_range[range].push_back(g);
      taken += at_hand.claims[g].size();
    }
  }
  std::vector<std::vector<Commitment>> assembled(ranges);
  core::fsl::run_side_by_side(ranges, [&](std::size_t range) {
    CommitmentInputs part = inputs;
    part.claims.clear();
    for (std::size_t g : groups_of_range[range]) {
      for (const fsl::StoredRow* row : at_hand.claims[g]) part.claims.push_back(*row);
    }
    if (!part.claims.empty()) assembled[range] = assemble_commitments(part);
  });

  core::TextMap<Commitment*> fresh;
  for (std::vector<Commitment>& list : assembled) {
    for (Commitment& commitment : list) fresh.emplace(commitment.id, &commitment);
  }
  auto by_id = [](const Commitment& a, const Commitment& b) { return js::js_less(a.id, b.id); };
  std::vector<Commitment> out;
  if (memo == nullptr) {
    for (std::vector<Commitment>& list : assembled) {
      for (Commitment& commitment : list) out.push_back(std::move(commitment));
    }
    std::sort(out.begin(), out.end(), by_id);
    return out;
  }

  // The memo keeps exactly the groups of this assembly; the answer is a copy of theirs.
  // Every unchanged group is one the memo holds; when the changed ones it lacks make up
  // the rest of the memo's count, no group went and the changed ones are put in place.
  auto changed_group = [&](std::size_t g) {
    CommitmentMemo::Group group;
    group.claims = std::move(at_hand.claims[g]);
    if (auto made = fresh.find(at_hand.ids[g]); made != fresh.end()) group.commitment.push_back(std::move(*made->second));
    return group;
  };
  std::size_t new_groups = 0;
  for (std::size_t g : changed) new_groups += memo->groups_.contains(at_hand.ids[g]) ? 0 : 1;
  if (memo->groups_.size() + new_groups == at_hand.ids.size()) {
    for (std::size_t g : changed) memo->groups_.insert_or_assign(at_hand.ids[g], changed_group(g));
  } else {
    core::TextMap<CommitmentMemo::Group> groups;
    groups.reserve(at_hand.ids.size());
    std::vector<bool> is_changed(at_hand.ids.size(), false);
    for (std::size_t g : changed) is_changed[g] = true;
    for (std::size_t g = 0; g < at_hand.ids.size(); ++g) {
      const std::string& id = at_hand.ids[g];
      groups.emplace(id, is_changed[g] ? changed_group(g) : std::move(memo->groups_.find(id)->second));
    }
    memo->groups_ = std::move(groups);
  }
  std::vector<const Commitment*> order;
  for (const auto& [id, group] : memo->groups_) {
    for (const Commitment& commitment : group.commitment) order.push_back(&commitment);
  }
  std::sort(order.begin(), order.end(), [&](const Commitment* a, const Commitment* b) { return by_id(*a, *b); });
  out.resize(order.size());
  for_ranges_side_by_side(order.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = *order[i];
  });
  return out;
}

}  // namespace ovik_kl::d2
