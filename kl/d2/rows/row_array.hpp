#pragma once
// A JSON array that a served record passes through from its ledger row: a view into the
// stored row, which it shares so that the row outlives it, or, for a record made in
// code, an array of its own. The served records keep the lists they pass through this
// way (a subject's claims, a marker's refs, a claim's span): the rows are in memory
// anyway, and a copy of each list as heap JSON costs more than its bytes in the row.
// Never changed once made, so copies share what they view.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>

#include "kl/core/fsl/row.hpp"
#include "kl/js/json_view.hpp"

namespace ovik_kl::d2 {

class RowArray {
 public:
  /// An empty array.
  RowArray() : view_(no_elements()) {}
  /// An array of its own (a record made in code); implicit, as an array reads as one.
  RowArray(boost::json::array array) : RowArray() {
    if (array.empty()) return;
    auto own = std::make_shared<const boost::json::array>(std::move(array));
    view_ = js::ArrayView(*own);
    holder_ = std::move(own);
  }
  /// The row's field when it is an array, else an empty one: what `row_field_array`
  /// reads, without the copy.
  static RowArray of_row_field(const core::fsl::SharedRow& row, std::string_view field) {
    js::ValueView value = row->if_contains(field);
    if (value == nullptr || !value->is_array() || value->get_array().empty()) return RowArray();
    return RowArray(row, value->get_array());
  }

  js::ArrayView view() const { return view_; }
  operator js::ValueView() const { return view_; }  // implicit: read like any JSON value
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  js::ArrayView::iterator begin() const { return view_.begin(); }
  js::ArrayView::iterator end() const { return view_.end(); }
  js::ValueView operator[](std::size_t index) const { return view_[index]; }
  /// A heap copy, as `row_field_array` gives it.
  boost::json::array to_json() const { return view_.to_json(); }

  /// Equal as JSON, wherever each is held.
  friend bool operator==(const RowArray& a, const RowArray& b) { return a.view_ == b.view_; }

 private:
  RowArray(std::shared_ptr<const void> holder, js::ArrayView view) : holder_(std::move(holder)), view_(view) {}
  static const boost::json::array& no_elements() {
    static const boost::json::array empty;
    return empty;
  }

  std::shared_ptr<const void> holder_;  // the row, or the array of its own; none when empty
  js::ArrayView view_;
};

}  // namespace ovik_kl::d2
