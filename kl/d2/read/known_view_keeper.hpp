#pragma once
// The name lookup the claims apply resolves with (`marker_known_view`), kept for a read
// and brought up to date with the read's marker index batch by batch: only the markers
// put or noted changed since the last batch (marker_changes.hpp) are compared with what
// was kept and, where their liveness, alias labels or addresses differ, filed again; new
// merges file every marker again. A batch does not pay for every marker on file.
//
// The lookup answers by membership alone (which slugs are known, which markers carry a
// name, which one owns an address), so the kept view may list its members in another
// order than a view built afresh; every `known_slug_for` answer is the same.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/text/known_slugs.hpp"

namespace ovik_kl::d2 {

class KnownViewKeeper {
 public:
  /// The view over the index as it stands; valid until the next call.
  const KnownView& current(const MarkerIndex& index);

 private:
  struct Kept {
    std::string slug;
    bool live = false;
    std::vector<std::string> alias_labels;
    std::vector<std::string> handles;
    /// The `marker_slug`s the marker is filed under while live, each once.
    std::vector<std::string> filed_under;
  };

  void restart();
  void withdraw(Kept& kept);
  void contribute(Kept& kept, const MarkerRecord& record, bool live);

  MarkerChangeFollower changes_;
  KnownView view_;
  std::vector<Kept> kept_;
  // Slug → its place in the view's address owners.
  core::TextMap<std::size_t> owner_at_;
  bool whole_ = false;
};

/// The live markers of a read's index filed under what a batch finds them by: their
/// addresses, the family names of a person's names and the domain labels (longer than
/// two UTF-16 units) of an organisation's names. Kept from batch to batch as the view
/// above is: only markers put or noted changed are compared, and filed again where their
/// liveness, kind, names or addresses differ.
class KnownCandidateIndex {
 public:
  /// Brings the index up to date with the read's markers; `forms` keeps the name splits.
  /// False, with nothing filed, for an index whose markers do not each stand under a
  /// slug of their own: its candidates are then every live marker.
  bool update(const MarkerIndex& index, MarkerNameForms& forms);
  /// The live markers that own one of `addresses`, carry one of `tokens` as a name, or
  /// whose slug is in `slugs`, in slug order (a superset of the KNOWN entries' markers).
  std::vector<const MarkerRecord*> candidates(const MarkerIndex& index, const AddressSet& addresses,
                                              const core::OrderedTextSet& tokens,
                                              const core::OrderedTextSet& slugs) const;
  /// The live organisations in slug order.
  std::vector<const MarkerRecord*> organisations(const MarkerIndex& index) const;
  /// The live markers holding one of the addresses, in slug order.
  std::vector<const MarkerRecord*> holders(const MarkerIndex& index, std::span<const std::string> addresses) const;

 private:
  struct Filed {
    std::string slug;
    bool live = false;
    EntityKind kind = EntityKind::other;
    std::string label;
    std::vector<std::string> alias_labels;
    std::vector<std::string> handles;
    std::vector<std::string> tokens;
  };

  void restart();
  void withdraw(std::size_t position);
  void file(std::size_t position, const MarkerRecord& record, bool live, MarkerNameForms& forms);
  std::vector<const MarkerRecord*> in_slug_order(const MarkerIndex& index, std::vector<std::size_t> positions) const;

  MarkerChangeFollower changes_;
  /// The merges the filing's liveness is of.
  VocabFold merges_;
  std::vector<Filed> filed_;
  core::TextMap<std::vector<std::size_t>> by_token_;
  core::TextMap<std::vector<std::size_t>> by_handle_;
  core::TextMap<std::size_t> by_slug_;
  std::vector<std::size_t> organisations_;
};

}  // namespace ovik_kl::d2
