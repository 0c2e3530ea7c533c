#include "connectors/runner/pending_ids.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zelto::runner {

PendingIds PendingIds::from_ids(std::vector<std::string> ids) {
  PendingIds queue;
  queue.seen_.reserve(ids.size());
  queue.append(std::move(ids));
  return queue;
}

void PendingIds::append(std::vector<std::string> ids) {
  for (std::string& id : ids) {
    if (seen_.insert(id).second) ids_.push_back(std::move(id));
  }
}

void PendingIds::prepend(std::vector<std::string> ids) {
  // The kept ids are gathered in order first and then placed in front in one insert,
  // which costs in their number alone.
  auto kept_end = ids.begin();
  for (auto id = ids.begin(); id != ids.end(); ++id) {
    if (!seen_.insert(*id).second) continue;
    if (kept_end != id) *kept_end = std::move(*id);
    ++kept_end;
  }
  ids_.insert(ids_.begin(), std::make_move_iterator(ids.begin()), std::make_move_iterator(kept_end));
}

std::vector<std::string> PendingIds::take_front(std::size_t count) {
  const std::size_t taken = std::min(count, ids_.size());
  std::vector<std::string> batch;
  batch.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) {
    seen_.erase(ids_.front());
    batch.push_back(std::move(ids_.front()));
    ids_.pop_front();
  }
  return batch;
}

bool PendingIds::contains(std::string_view id) const { return seen_.find(id) != seen_.end(); }

}  // namespace zelto::runner
