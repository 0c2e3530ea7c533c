#include "kl/d2/commitments/commitment_groups.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/orderings.hpp"
#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

constexpr std::uint32_t kGroupsNoGroup = UINT32_MAX;

// The claims of a group, and the claims in key order, lie scattered over the ledger's
// arenas: each walk over them waits on memory for every row. A row is asked for a few
// rows ahead of its turn. Its packed bytes (its texts, its member table, then its value)
// lie just before its StoredRow in its arena, about this many for a claim; a guess that
// is off costs only the fetch.
constexpr std::size_t kRowBytesAhead = 768;
constexpr std::size_t kRowsAhead = 8;

void fetch_row_ahead(const fsl::StoredRow* row) {
  const auto end = reinterpret_cast<std::uintptr_t>(row);
  for (std::uintptr_t back = 0; back <= kRowBytesAhead && back <= end; back += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(end - back));
  }
}

// A few ranges a thread, so that a thread the machine slows takes fewer of them.
constexpr std::size_t kRangesPerThread = 4;
// Fewer claims than this on a range cost more to hand out than to do.
constexpr std::size_t kShortestPulledRange = 1024;

/// The number of ranges `for_ranges_pulled` cuts `count` items in.
std::size_t pulled_ranges(std::size_t count, unsigned threads) {
  if (count == 0) return 0;
  const std::size_t most = std::max<std::size_t>(1, count / kShortestPulledRange);
  return std::min(most, side_by_side_ranges(count, threads) * kRangesPerThread);
}

/// `task` for each of `pulled_ranges(count, threads)` ranges of equal size, in order, on
/// up to `threads` threads that each take the next range left as they finish one.
void for_ranges_pulled(std::size_t count, unsigned threads,
                       const std::function<void(std::size_t range, std::size_t begin, std::size_t end)>& task) {
  const std::size_t ranges = pulled_ranges(count, threads);
  if (ranges == 0) return;
  const std::size_t workers = std::min(ranges, side_by_side_ranges(count, threads));
  std::atomic<std::size_t> next{0};
  core::fsl::run_side_by_side(workers, [&](std::size_t) {
    for (std::size_t range = next.fetch_add(1); range < ranges; range = next.fetch_add(1)) {
      task(range, count * range / ranges, count * (range + 1) / ranges);
    }
  });
}

/// The groups of one assembly, in the order their first claim came.
struct GroupsAtHand {
  std::vector<std::string> ids;
  std::vector<std::vector<const fsl::StoredRow*>> claims;  // rows the caller holds
  /// Whether every group's claims are known to come in `_key` order: they do when all the
  /// claims came so, as the views hand them in.
  bool in_key_order = false;
};

/// The claim's `_key` when it is a text.
std::optional<std::string_view> claim_key(const fsl::StoredRow& claim) { return fsl::row_field_string(claim, "_key"); }

/// Whether `key` may follow `last` in `_key` order (equal keys may).
bool key_may_follow(std::optional<std::string_view> last, std::optional<std::string_view> key) {
  return key && (!last || !js::js_less(*key, *last));
}

/// Places each claim in its group: the memo's answer for a chunk of rows it saw as they
/// are now, else the group worked out (side by side for the rows it did not see).
GroupsAtHand group_claims(std::span<const fsl::SharedRow> claims, const SlugResolver& resolve, unsigned threads,
                          CommitmentMemo* memo, std::vector<std::string>& memo_ids,
                          core::TextMap<std::uint32_t>& memo_places, CommitmentMemo::Chunks& memo_chunks) {
  constexpr std::uint32_t kUnseen = kGroupsNoGroup - 1;
  // Chunks are what a memo keeps; without one the rows are not cut.
  const std::vector<std::size_t> starts = memo != nullptr ? row_chunk_starts(claims) : std::vector<std::size_t>{0};
  const std::size_t chunk_count = starts.size() - 1;
  auto rows_of = [&](std::size_t chunk) { return claims.subspan(starts[chunk], starts[chunk + 1] - starts[chunk]); };
  std::vector<std::uint32_t> place_of(claims.size(), kUnseen);
  std::vector<CommitmentMemo::Chunk*> kept(chunk_count, nullptr);
  if (memo != nullptr) {
    for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
      const auto found = memo_chunks.find(claims[starts[chunk]].get());
      if (found == memo_chunks.end()) continue;
      const std::span<const fsl::SharedRow> rows = rows_of(chunk);
      const std::vector<const fsl::StoredRow*>& rows_then = found->second.rows;
      if (!std::equal(rows.begin(), rows.end(), rows_then.begin(), rows_then.end(),
                      [](const fsl::SharedRow& row, const fsl::StoredRow* then) { return row.get() == then; })) {
        continue;
      }
      std::copy(found->second.places.begin(), found->second.places.end(), place_of.begin() + starts[chunk]);
      kept[chunk] = &found->second;
    }
  }
  std::vector<std::size_t> unseen;
  unseen.reserve(claims.size());
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (place_of[i] == kUnseen) unseen.push_back(i);
  }
  // Each range finds its claims' groups and numbers them in the order it meets them;
  // the ranges' groups then take their places in range order, each range's in its own
  // order: the places numbering every claim's group in claim order gives, while the
  // work a claim is one range's, not one thread's.
  struct RangeGroups {
    std::vector<std::string> ids;
    core::TextMap<std::uint32_t> places;
    std::vector<std::uint32_t> place_of;  // each claim's place in `ids`
    std::vector<std::uint32_t> memo_place_of;  // each of `ids`' place in the memo's ids
    bool in_key_order = true;  // of its claims, read while each row is at hand
  };
  // When every claim is to be placed, whether they come in key order is learnt on the
  // walk that reads each row anyway, and the fold then need not read them for it again.
  const bool every_claim = unseen.size() == claims.size();
  std::vector<RangeGroups> ranges(pulled_ranges(unseen.size(), threads));
  for_ranges_pulled(unseen.size(), threads, [&](std::size_t range, std::size_t begin, std::size_t end) {
    RangeGroups& found_here = ranges[range];
    found_here.place_of.reserve(end - begin);
    // Most claims fall in a group met before: the id is written into one buffer and
    // looked up as a view, and only a group's first claim copies it.
    std::string id;
    std::optional<std::string_view> last_key;
    for (std::size_t n = begin; n < end; ++n) {
      if (n + kRowsAhead < end) fetch_row_ahead(claims[unseen[n + kRowsAhead]].get());
      const fsl::StoredRow& claim = *claims[unseen[n]];
      if (every_claim && found_here.in_key_order) {
        const std::optional<std::string_view> key = claim_key(claim);
        found_here.in_key_order = key_may_follow(last_key, key);
        last_key = key;
      }
      std::uint32_t place = kGroupsNoGroup;
      if (write_claim_commitment_group(claim, resolve, id)) {
        if (auto found = found_here.places.find(std::string_view(id)); found != found_here.places.end()) {
          place = found->second;
        } else {
          place = static_cast<std::uint32_t>(found_here.ids.size());
          found_here.ids.push_back(id);
          found_here.places.emplace(id, place);
        }
      }
      found_here.place_of.push_back(place);
    }
  });
  for (RangeGroups& found_here : ranges) {
    found_here.memo_place_of.reserve(found_here.ids.size());
    for (std::string& id : found_here.ids) {
      auto [found, fresh] = memo_places.try_emplace(id, static_cast<std::uint32_t>(memo_ids.size()));
      if (fresh) memo_ids.push_back(std::move(id));
      found_here.memo_place_of.push_back(found->second);
    }
  }
  for_ranges_pulled(unseen.size(), threads, [&](std::size_t range, std::size_t begin, std::size_t end) {
    const RangeGroups& found_here = ranges[range];
    for (std::size_t n = begin; n < end; ++n) {
      const std::uint32_t place = found_here.place_of[n - begin];
      place_of[unseen[n]] = place == kGroupsNoGroup ? kGroupsNoGroup : found_here.memo_place_of[place];
    }
  });
  if (memo != nullptr) {
    // The memo keeps this assembly's chunks only; a kept chunk moves over as it is.
    CommitmentMemo::Chunks chunks;
    chunks.reserve(chunk_count);
    for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
      CommitmentMemo::Chunk entry;
      if (kept[chunk] != nullptr) {
        entry = std::move(*kept[chunk]);
      } else {
        for (const fsl::SharedRow& row : rows_of(chunk)) entry.rows.push_back(row.get());
        entry.places.assign(place_of.begin() + starts[chunk], place_of.begin() + starts[chunk + 1]);
      }
      chunks.emplace(claims[starts[chunk]].get(), std::move(entry));
    }
    memo_chunks = std::move(chunks);
  }

  GroupsAtHand at_hand;
  at_hand.in_key_order = every_claim;
  for (std::size_t range = 0; range < ranges.size() && at_hand.in_key_order; ++range) {
    // A range's first claim follows the last one of the range before it.
    const std::size_t begin = unseen.size() * range / ranges.size();
    at_hand.in_key_order = ranges[range].in_key_order &&
                           (begin == 0 || key_may_follow(claim_key(*claims[begin - 1]), claim_key(*claims[begin])));
  }
  // The groups are numbered in the order their first claim comes; then each range of
  // claims counts its claims of each group, and writes them side by side at the place
  // the ranges before it leave, which keeps each group's claims in claim order.
  std::vector<std::uint32_t> slot_of_place(memo_ids.size(), kGroupsNoGroup);
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const std::uint32_t place = place_of[i];
    if (place == kGroupsNoGroup || slot_of_place[place] != kGroupsNoGroup) continue;
    slot_of_place[place] = static_cast<std::uint32_t>(at_hand.ids.size());
    at_hand.ids.push_back(memo_ids[place]);
  }
  spread_side_by_side(
      claims.size(), at_hand.ids.size(), threads,
      [&](std::size_t i) { return place_of[i] == kGroupsNoGroup ? kNoBucket : slot_of_place[place_of[i]]; },
      [&](const std::vector<std::size_t>& lengths) {
        at_hand.claims.resize(lengths.size());
        for (std::size_t slot = 0; slot < lengths.size(); ++slot) at_hand.claims[slot].resize(lengths[slot]);
      },
      [&](std::size_t i, std::size_t slot, std::size_t at) { at_hand.claims[slot][at] = claims[i].get(); });
  return at_hand;
}

/// Appends a group's claims in `_key` order, as the assembly folds them. They mostly come
/// so already, being handed in in key order; `known_ordered` says they are.
void append_in_key_order(std::span<const fsl::StoredRow* const> group, bool known_ordered, RowRefs& out) {
  const std::size_t first = out.size();
  bool ordered = true;
  std::optional<std::string_view> last;
  for (std::size_t i = 0; i < group.size(); ++i) {
    // Asked for even when known in order: the fold reads the rows next.
    if (i + kRowsAhead < group.size()) fetch_row_ahead(group[i + kRowsAhead]);
    const fsl::StoredRow* row = group[i];
    out.push_back(*row);
    if (known_ordered || !ordered) continue;
    const std::optional<std::string_view> key = claim_key(*row);
    ordered = key_may_follow(last, key);
    last = key;
  }
  if (ordered) return;
  RowRefs rows(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  core::stable_sort_by_text(rows, [](fsl::RowView claim) { return fsl::row_field_text(claim, "_key"); });
  std::copy(rows.begin(), rows.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace

void CommitmentMemo::clear() {
  context_.clear();
  filled_ = false;
  chunks_.clear();
  ids_.clear();
  id_places_.clear();
  groups_.clear();
  shared_.reset();
  answer_data_ = nullptr;
  answer_size_ = 0;
}

bool CommitmentMemo::share_answer(std::shared_ptr<const std::vector<Commitment>> answer) {
  if (!answer || answer->empty() || answer->data() != answer_data_ || answer->size() != answer_size_) return false;
  // Every group with a commitment has its place in the answer, so none still reads the
  // list shared before.
  for (auto& [id, group] : groups_) {
    if (group.answer_place == kNoGroup) continue;
    std::vector<Commitment>().swap(group.commitment);
    group.shared_place = group.answer_place;
  }
  shared_ = std::move(answer);
  return true;
}

bool write_claim_commitment_group(fsl::RowView claim, const SlugResolver& resolve, std::string& id) {
  const CommitmentClaimFields fields = commitment_claim_fields(claim);
  std::string written;
  const std::string_view predicate = commitment_field_text_of(fields.predicate_kind, written);
  if (predicate != "commits-to" && predicate != "due") return false;
  const std::string committer = resolve(commitment_field_text_of(fields.subject_slug, written));
  if (committer.empty()) return false;
  write_commitment_group_id(fields, committer, resolve, id);
  return true;
}

std::optional<std::string> claim_commitment_group(fsl::RowView claim, const SlugResolver& resolve) {
  std::string id;
  if (!write_claim_commitment_group(claim, resolve, id)) return std::nullopt;
  return id;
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
  CommitmentMemo::Chunks local_chunks;
  GroupsAtHand at_hand = group_claims(claims, resolve, threads, memo, memo != nullptr ? memo->ids_ : local_ids,
                                      memo != nullptr ? memo->id_places_ : local_places,
                                      memo != nullptr ? memo->chunks_ : local_chunks);

  // The groups to assemble: all of them, or those the memo has not seen with these rows.
  std::vector<std::size_t> changed;
  for (std::size_t g = 0; g < at_hand.ids.size(); ++g) {
    if (memo != nullptr) {
      auto kept = memo->groups_.find(at_hand.ids[g]);
      if (kept != memo->groups_.end() && kept->second.claims == at_hand.claims[g]) continue;
    }
    changed.push_back(g);
  }

  // The groups are handed out one at a time to threads that each keep an assembler, as
  // they finish the last: groups differ in cost, and a thread slowed by the machine's
  // other work takes fewer. Each group is folded and made at once, its rows still near.
  std::size_t changed_claims = 0;
  for (std::size_t g : changed) changed_claims += at_hand.claims[g].size();
  const std::size_t workers =
      std::min(changed.size(), std::max<std::size_t>(1, side_by_side_ranges(changed_claims, threads)));
  std::vector<std::vector<Commitment>> assembled(changed.size());
  std::atomic<std::size_t> next_group{0};
  core::fsl::run_side_by_side(workers, [&](std::size_t) {
    GroupAssembler assembler(inputs);
    RowRefs rows;
    for (std::size_t n = next_group.fetch_add(1); n < changed.size(); n = next_group.fetch_add(1)) {
      rows.clear();
      append_in_key_order(at_hand.claims[changed[n]], at_hand.in_key_order, rows);
      assembled[n] = assembler.assemble(rows);
    }
  });

  core::TextMap<Commitment*> fresh;
  for (std::vector<Commitment>& list : assembled) {
    for (Commitment& commitment : list) fresh.emplace(commitment.id, &commitment);
  }
  auto by_id = [](const Commitment& a, const Commitment& b) { return js::js_less(a.id, b.id); };
  std::vector<Commitment> out;
  if (memo == nullptr) {
    // Put in order by where they lie, and each moved once; no two share an id.
    std::vector<Commitment*> made;
    for (std::vector<Commitment>& list : assembled) {
      for (Commitment& commitment : list) made.push_back(&commitment);
    }
    std::sort(made.begin(), made.end(), [&](const Commitment* a, const Commitment* b) { return by_id(*a, *b); });
    out.reserve(made.size());
    for (Commitment* commitment : made) out.push_back(std::move(*commitment));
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
  std::vector<std::pair<const Commitment*, CommitmentMemo::Group*>> order;
  for (auto& [id, group] : memo->groups_) {
    group.answer_place = CommitmentMemo::kNoGroup;
    if (!group.commitment.empty()) {
      order.emplace_back(&group.commitment.front(), &group);
    } else if (group.shared_place != CommitmentMemo::kNoGroup) {
      order.emplace_back(&(*memo->shared_)[group.shared_place], &group);
    }
  }
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return by_id(*a.first, *b.first); });
  out.resize(order.size());
  for_ranges_side_by_side(order.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = *order[i].first;
      // A shared commitment carries the act refs' author, which the assembly leaves out.
      out[i].authored_by.reset();
      order[i].second->answer_place = static_cast<std::uint32_t>(i);
    }
  });
  memo->answer_data_ = out.data();
  memo->answer_size_ = out.size();
  return out;
}

}  // namespace ovik_kl::d2
