#pragma once
// The read's markers filed by the keys the mention rules match on, so that placing a
// mention tests a few markers instead of every live one.
//
// What must hold:
// - The lookup only narrows: every live marker that holds a handle, or has a name of a
//   given fold or a person name with a given family name, is among the slugs it gives
//   for that key, or is what the merges send one of them to. The rules then test the
//   candidates themselves, so a slug filed under a key it no longer has costs a test and
//   nothing else.
// - A marker is filed by what it holds when it is filed. Before each look-up the lookup
//   files again the markers put or noted changed (`note_marker_changed`) since the last
//   one; what a merge moves into its master stays findable through the merged slug's own
//   filing.
// - The lookup is keyed by slug text alone (no pointers), so a copied index carries a
//   lookup that is right for the copy (it files the copy's markers afresh).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/identity/marker_changes.hpp"

namespace ovik_kl::d2 {

struct MarkerIndex;

class MarkerLookup {
 public:
  /// The slugs filed under the handle, the folded name (`fold_name`) or the family name
  /// of a person name; none is an empty list. Files first what was put or noted
  /// changed since the last look-up.
  const std::vector<std::string>& holding_handle(const MarkerIndex& index, std::string_view handle);
  const std::vector<std::string>& named_by_fold(const MarkerIndex& index, std::string_view folded);
  const std::vector<std::string>& named_by_family(const MarkerIndex& index, std::string_view family);

 private:
  /// The keys one slug is filed under, each list sorted and without repeats.
  struct Filed {
    std::vector<std::string> handles;
    std::vector<std::string> folds;
    std::vector<std::string> families;
  };

  void catch_up(const MarkerIndex& index);
  /// Files the marker under `slug` again as it stands now; drops it when the index has
  /// no such marker.
  void refile(const MarkerIndex& index, std::string_view slug);

  core::TextMap<Filed> filed_;
  core::TextMap<std::vector<std::string>> by_handle_;
  core::TextMap<std::vector<std::string>> by_fold_;
  core::TextMap<std::vector<std::string>> by_family_;
  MarkerChangeFollower changes_;
};

}  // namespace ovik_kl::d2
