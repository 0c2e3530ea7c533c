/*
 * Ledger rows are folded into one entry per key, and lists of positions lead from a cited mail, a
 * subject or a group to those entries. An entry keeps the position its key first got, while its
 * content follows the newest row. Refiling leaves old positions in the lists, so each lookup
 * checks them against the entry before answering. `fold_rows` has to be followed by `group_by`,
 * because folding clears a claim's group and only grouping sets it again.
 */
#include "kl/d2/read/live_claim_index.hpp"

#include <algorithm>
#include <atomic>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/commitments/commitment_groups.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

constexpr std::string_view kLiveClaimSchema = "entity-claim";

// Only the last position is compared, so filing 3, 5, 3 keeps both threes; the lookups sort and
// drop repeats.
void live_claim_file(core::TextMap<std::vector<std::size_t>>& lists, const std::string& text, std::size_t position) {
  std::vector<std::size_t>& list = lists[text];
  if (list.empty() || list.back() != position) list.push_back(position);
}

// The counter is atomic and shared by the process, so indexes on different threads never draw the
// same stamp. The first one is 1.
std::uint64_t next_claim_stamp() {
  static std::atomic<std::uint64_t> stamps{0};
  return ++stamps;
}

}  // namespace

LiveClaimIndex::LiveClaimIndex() : regrouped_stamp_(next_claim_stamp()) {}

std::uint64_t LiveClaimIndex::subject_stamp(std::string_view subject_slug) const {
  auto stamped = subject_stamps_.find(subject_slug);
  // The later event wins: regrouped at 7 and filed at 5 gives 7, and a new filing at 9 gives 9. A
  // subject never filed gets the regrouping stamp.
  return stamped == subject_stamps_.end() ? regrouped_stamp_ : std::max(regrouped_stamp_, stamped->second);
}

// `field` names the entry member the list was built from. A claim that first cited a and now cites
// b is still listed under a, but its entry says b, so asking for a drops it.
std::vector<std::size_t> LiveClaimIndex::current(const core::TextMap<std::vector<std::size_t>>& lists,
                                                 std::string_view text, std::string Entry::*field) const {
  std::vector<std::size_t> found;
  auto filed = lists.find(text);
  if (filed == lists.end()) return found;
  for (std::size_t position : filed->second) {
    const Entry& entry = entries_[position];
    if (entry.row != nullptr && entry.*field == text) found.push_back(position);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<std::size_t> LiveClaimIndex::citing(std::string_view ref) const {
  return current(by_cited_, ref, &Entry::cited_ref);
}

std::vector<std::size_t> LiveClaimIndex::about(std::string_view subject_slug) const {
  return current(by_subject_, subject_slug, &Entry::subject_slug);
}

std::vector<std::size_t> LiveClaimIndex::in_group(std::string_view group) const {
  std::vector<std::size_t> found;
  auto filed = by_group_.find(group);
  if (filed == by_group_.end()) return found;
  for (std::size_t position : filed->second) {
    const Entry& entry = entries_[position];
    if (entry.row != nullptr && entry.group && *entry.group == group) found.push_back(position);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::size_t LiveClaimIndex::fold_rows(std::span<const fsl::SharedRow> rows, std::size_t from) {
  for (std::size_t i = from; i < rows.size(); ++i) {
    const fsl::SharedRow& row = rows[i];
    if (!fsl::row_of_known_version(*row, kLiveClaimSchema)) continue;
    const std::string_view key = fsl::row_key(*row);
    // The size is taken before the entry is added: with four entries a new key gets position 4. A
    // known key ignores the value and keeps its own.
    auto [slot, fresh] = position_.try_emplace(std::string(key), entries_.size());
    if (fresh) entries_.emplace_back();
    const std::size_t position = slot->second;
    Entry& entry = entries_[position];
    // The old subject is stamped before it is overwritten, as a claim moving from one subject to
    // another changes the answer for both.
    if (!fresh) subject_stamps_[entry.subject_slug] = next_claim_stamp();
    entry.key = std::string(key);
    entry.row = fsl::row_field_is_true(*row, "retracted") ? nullptr : row;
    entry.cited_ref = fsl::row_field_text(*row, "cited_ref");
    entry.subject_slug = fsl::row_field_text(*row, "subject_slug");
    entry.predicate = fsl::row_field_text(*row, "predicate_kind");
    entry.group.reset();
    subject_stamps_[entry.subject_slug] = next_claim_stamp();
    live_claim_file(by_cited_, entry.cited_ref, position);
    live_claim_file(by_subject_, entry.subject_slug, position);
    // The position waits here for `group_by`, since the group depends on merges this function does
    // not have.
    filed_.push_back(position);
  }
  return rows.size();
}

void LiveClaimIndex::group_by(const VocabFold& merges) {
  // Other merges may move any claim to another group, so the group lists are emptied and every
  // position is queued once, including those still waiting. Newly filed claims alone need no stamp
  // here: `fold_rows` has stamped their subjects.
  if (!grouped_merges_ || !(*grouped_merges_ == merges)) {
    grouped_merges_ = merges;
    regrouped_stamp_ = next_claim_stamp();
    by_group_.clear();
    grouped_ = 0;
    filed_.clear();
    for (std::size_t position = 0; position < entries_.size(); ++position) filed_.push_back(position);
  }
  auto master = [&merges](std::string_view slug) { return vocab_canonical(merges, slug); };
  for (; grouped_ < filed_.size(); ++grouped_) {
    Entry& entry = entries_[filed_[grouped_]];
    entry.group.reset();
    if (entry.row == nullptr) continue;
    entry.group = claim_commitment_group(*entry.row, master);
    if (entry.group) live_claim_file(by_group_, *entry.group, filed_[grouped_]);
  }
  filed_.clear();
  grouped_ = 0;
}

const LiveClaimIndex& LiveClaimIndexCache::current(const fsl::FslLog& log, const VocabFold& merges) {
  return follower_.current(log, [&](LiveClaimIndex& index, const std::vector<fsl::SharedRow>& rows, std::size_t from) {
    const std::size_t seen = index.fold_rows(rows, from);
    index.group_by(merges);
    return seen;
  });
}

}  // namespace ovik_kl::d2
