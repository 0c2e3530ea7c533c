#pragma once
// Views that the readers above the ledger derive from its rows and ask for many times
// between two appends: the live claims, for one, are read by a dozen readers within one
// hold of the engine lock. A log keeps each view it was asked for with the row count the
// view was built at, so a second reader at the same state takes the view already built,
// and two logs (the live ledger and a replica of it) never evict each other's views. A
// view is handed out shared and immutable: a reader keeps it whole however the log grows
// meanwhile, and the first reader after an append builds it afresh. Rows taken back
// (a failed batch of appends) take their views with them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"

namespace ovik_kl::core::fsl {

/// Names one kind of derived view: one static instance per kind, told apart by address.
/// A kind is always built as the same type.
struct DerivedViewTag {
  std::string_view name;
};

/// The views one log keeps. Safe to ask from several threads at once; a view is built
/// without the lock held, so a build may ask for other views of the same log.
class DerivedViews {
 public:
  /// The view `tag` names at `state`: the kept one when it was built at that state, else
  /// the value `build()` gives, kept from then on for that state.
  template <class T, class Build>
  std::shared_ptr<const T> at(const DerivedViewTag& tag, std::uint64_t state, Build&& build) {
    if (std::shared_ptr<const void> kept = find(tag, typeid(T), state)) return std::static_pointer_cast<const T>(kept);
    std::shared_ptr<const T> built = std::make_shared<const T>(std::forward<Build>(build)());
    keep(tag, typeid(T), state, built);
    return built;
  }

  /// How many times a view was built rather than taken as kept, over all tags.
  std::uint64_t builds() const;

  /// Drops every view built at a state past `state`: the rows past it were taken back
  /// (a batch of appends that never reached the disk), and rows appended later will
  /// reach those states with other rows.
  void forget_after(std::uint64_t state);

 private:
  struct Entry {
    const std::type_info* type = nullptr;
    std::uint64_t state = 0;
    std::shared_ptr<const void> view;
  };

  std::shared_ptr<const void> find(const DerivedViewTag& tag, const std::type_info& type, std::uint64_t state) const;
  void keep(const DerivedViewTag& tag, const std::type_info& type, std::uint64_t state,
            std::shared_ptr<const void> view);

  mutable std::mutex mutex_;
  std::unordered_map<const DerivedViewTag*, Entry> entries_;
  std::uint64_t builds_ = 0;
};

/// An immutable list of rows that any number of readers share; copying it copies one
/// handle, never the rows.
class SharedRowList {
 public:
  using const_iterator = std::vector<SharedRow>::const_iterator;

  SharedRowList();
  explicit SharedRowList(std::shared_ptr<const std::vector<SharedRow>> rows);

  const std::vector<SharedRow>& rows() const { return *rows_; }
  const_iterator begin() const { return rows_->begin(); }
  const_iterator end() const { return rows_->end(); }
  std::size_t size() const { return rows_->size(); }
  bool empty() const { return rows_->empty(); }
  const SharedRow& operator[](std::size_t i) const { return (*rows_)[i]; }

 private:
  std::shared_ptr<const std::vector<SharedRow>> rows_;
};

}  // namespace ovik_kl::core::fsl
