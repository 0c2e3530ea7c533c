/*
 * Keeps at most one type-erased view per tag address, all under one mutex. `at` asks `find`,
 * builds unlocked on a miss, then hands the result to `keep`. Two threads that miss together
 * therefore both build, and both builds are counted.
 */
#include "kl/core/fsl/derived_views.hpp"

#include "kl/js/fault.hpp"

namespace ovik_kl::core::fsl {

std::uint64_t DerivedViews::builds() const {
  std::lock_guard held(mutex_);
  return builds_;
}

void DerivedViews::forget_after(std::uint64_t state) {
  std::lock_guard held(mutex_);
  std::erase_if(entries_, [state](const auto& entry) { return entry.second.state > state; });
}

std::shared_ptr<const void> DerivedViews::find(const DerivedViewTag& tag, const std::type_info& type,
                                               std::uint64_t state) const {
  std::lock_guard held(mutex_);
  auto found = entries_.find(&tag);
  if (found == entries_.end()) return nullptr;
  if (*found->second.type != type) throw InternalFault("a derived view is always built as one type");
  // A view of another state stays in the map and merely reads as a miss.
  return found->second.state == state ? found->second.view : nullptr;
}

void DerivedViews::keep(const DerivedViewTag& tag, const std::type_info& type, std::uint64_t state,
                        std::shared_ptr<const void> view) {
  std::lock_guard held(mutex_);
  ++builds_;
  Entry& entry = entries_[&tag];
  // A build that raced a later one keeps the later state's view: rows only grow between
  // two take-backs, and a take-back drops the views past it.
  if (entry.view && entry.state > state) return;
  // With state 7 kept, a build for 5 has returned above, while one for 7 or 9 replaces the entry.
  entry = Entry{&type, state, std::move(view)};
}

SharedRowList::SharedRowList() : rows_(std::make_shared<const std::vector<SharedRow>>()) {}

SharedRowList::SharedRowList(std::shared_ptr<const std::vector<SharedRow>> rows) : rows_(std::move(rows)) {
  if (!rows_) throw InternalFault("a shared row list holds a list");
}

}  // namespace ovik_kl::core::fsl
