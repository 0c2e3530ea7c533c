/*
 * Applies chunk shares to running per-term counts, then repairs the shared term table only where
 * those counts changed a term's standing. Shares are split by term hash, so one term's counts lie
 * in one shard and the shards can be tallied in parallel. Each shard leaves a list of terms that
 * became filed or unfiled, generic or specific. The calling thread then edits the word index and
 * the generic set from those lists and gathers the terms to weigh. Weighing runs in ranges, and
 * the cache is refilled once they are done.
 */
#include "kl/d2/served/claim_term_tally.hpp"

#include <algorithm>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"

namespace ovik_kl::d2 {

namespace {

/// A term whose filing or genericness the update changed.
struct TermChange {
  std::string term;
  bool was_filed = false;
  bool filed = false;
  // The state after the update, false whenever `filed` is.
  bool generic = false;
};

}  // namespace

// A negative delta needs the project to be held already, since an absent one is appended with the
// delta as its count. With a project at 2, a delta of -2 takes the entry out, so the size of
// `projects` stays the number of projects that still count, which is what genericness is judged
// by.
void add_project_count(std::vector<std::pair<std::string, std::uint32_t>>& projects, std::string_view project,
                       std::int64_t delta) {
  auto at = std::find_if(projects.begin(), projects.end(), [&](const auto& held) { return held.first == project; });
  if (at == projects.end()) {
    projects.emplace_back(std::string(project), static_cast<std::uint32_t>(delta));
    return;
  }
  at->second = static_cast<std::uint32_t>(static_cast<std::int64_t>(at->second) + delta);
  if (at->second == 0) projects.erase(at);
}

void ClaimTermTally::update(std::span<const TermShares* const> went, std::span<const TermShares* const> came,
                            unsigned threads) {
  reweighed_.clear();
  // Each share is read once, for the shard its term hashes to, in the order given.
  auto by_shard = [](std::span<const TermShares* const> lists) {
    std::vector<std::vector<const TermShare*>> shards(kShards);
    for (const TermShares* shares : lists) {
      for (const TermShare& share : *shares) shards[share.hash % kShards].push_back(&share);
    }
    return shards;
  };
  const std::vector<std::vector<const TermShare*>> went_by_shard = by_shard(went);
  const std::vector<std::vector<const TermShare*>> came_by_shard = by_shard(came);
  // Each shard's terms are tallied on a thread of their own.
  std::vector<std::vector<TermChange>> changes(kShards);
  // Writes only its own element of `shards_` and `changes`, so the shards need no lock.
  auto tally_shard = [&](std::size_t shard) {
    core::TextMap<Tally>& tallies = shards_[shard];
    core::TextMap<std::pair<bool, bool>> before;  // filed, generic
    auto tally_of = [&](const std::string& term) -> Tally& {
      Tally& tally = tallies[term];
      // Keeps the state at the first touch, before a count moves, so a term that both went and
      // came is compared with what it was before the update.
      before.try_emplace(term, tally.claims > 0, tally.projects.size() >= 2);
      return tally;
    };
    for (const TermShare* share : went_by_shard[shard]) {
      Tally& tally = tally_of(share->term);
      tally.claims -= share->claims;
      // Widened before it is negated: negating the unsigned count would wrap.
      for (const auto& [project, count] : share->projects) add_project_count(tally.projects, project, -std::int64_t{count});
    }
    for (const TermShare* share : came_by_shard[shard]) {
      Tally& tally = tally_of(share->term);
      tally.claims += share->claims;
      for (const auto& [project, count] : share->projects) add_project_count(tally.projects, project, count);
    }
    for (const auto& [term, was] : before) {
      const auto found = tallies.find(term);
      const bool filed = found->second.claims > 0;
      const bool generic = filed && found->second.projects.size() >= 2;
      if (!filed) tallies.erase(found);
      // Going from 2 claims to 3 under the same two projects is no change; losing one of the two
      // projects is, as the term becomes specific.
      if (filed != was.first || generic != (was.first && was.second)) {
        changes[shard].push_back({term, was.first, filed, generic});
      }
    }
  };
  if (threads == 1) {
    for (std::size_t shard = 0; shard < kShards; ++shard) tally_shard(shard);
  } else {
    core::fsl::run_side_by_side(kShards, tally_shard);
  }

  // The table: a term filed or dropped changes the weight of the terms it shares a word
  // with; a term that became generic or specific changes its own.
  TermTable& table = *table_;
  TextSet again;
  for (const std::vector<TermChange>& shard : changes) {
    for (const TermChange& change : shard) {
      if (change.filed != change.was_filed) {
        for_each_term_word(change.term, [&](std::string_view word) {
          auto filed = table.word_index.find(word);
          if (change.filed) {
            if (filed == table.word_index.end()) filed = table.word_index.emplace(std::string(word), 0).first;
            filed->second.push_back(change.term);
          } else {
            std::erase(filed->second, change.term);
            if (filed->second.empty()) table.word_index.erase(filed);
          }
        });
      }
      if (change.generic) {
        table.generic_terms.insert(change.term);
      } else {
        table.generic_terms.erase(change.term);
      }
      if (!change.filed) {
        table.cache.erase(change.term);
        reweighed_.insert(change.term);
      } else {
        again.insert(change.term);
      }
    }
  }
  // Runs once the index is final: gathered in the loop above, a neighbour could be dropped by a
  // later change and still be weighed and cached.
  for (const std::vector<TermChange>& shard : changes) {
    for (const TermChange& change : shard) {
      if (change.filed == change.was_filed) continue;
      for_each_term_word(change.term, [&](std::string_view word) {
        if (auto filed = table.word_index.find(word); filed != table.word_index.end()) {
          for (const std::string& term : filed->second) again.insert(term);
        }
      });
    }
  }
  std::vector<std::string> weighed(again.begin(), again.end());
  std::vector<std::string> before(weighed.size());
  for (std::size_t i = 0; i < weighed.size(); ++i) {
    // The old weight leaves the cache first, or `cached_term_weight` would find it there and
    // return it.
    if (auto held = table.cache.find(weighed[i]); held != table.cache.end()) {
      before[i] = std::move(held->second);
      table.cache.erase(held);
    }
  }
  std::vector<std::string> weights(weighed.size());
  for_ranges_side_by_side(weighed.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) weights[i] = cached_term_weight(table, weighed[i]);
  });
  // The cache is filled only here, after the ranges that read it have ended.
  for (std::size_t i = 0; i < weighed.size(); ++i) {
    if (weights[i] != before[i]) reweighed_.insert(weighed[i]);
    table.cache.emplace(std::move(weighed[i]), std::move(weights[i]));
  }
}

}  // namespace ovik_kl::d2
