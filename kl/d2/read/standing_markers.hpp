#pragma once
// The identities the standing view folds from the identity-marker rows, kept up with
// the ledger as rows are appended.
//
// The markers are the newest row of each key over the accepted versions, where the key's
// first row stood. Each marker with a slug joins the identity of its slug's master: the
// identity's own marker (slug = master) gives its kind and label, and every marker adds
// its label, alias labels and handles, each once, in marker order. A new key folds into
// its identity as it comes; a key whose row is replaced, or an identity whose masters
// changed, is folded again from its markers, so an identity is always what a fold of
// every marker in order gives.

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/commitments/commitments.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/ledger_follower.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

class StandingMarkerIndex {
 public:
  /// The identities, one per master that some marker's slug resolves to, in no set
  /// order.
  std::span<const KnownIdentity> identities() const { return identities_; }
  /// The identity of a master, or none.
  const KnownIdentity* identity(std::string_view root) const;
  /// The refs of the markers whose slug, or its master, is one of `slugs`, each once.
  TextSet refs_of(const TextSet& slugs) const;
  /// The owner's identities as `identity_marker_records` gives them for the same rows:
  /// the masters of the markers with one of the owner's handles whose own marker is a
  /// person's, in UTF-16 order.
  std::vector<std::string> owner_slugs(const ProspectHandleSet& owner_handles) const;

  /// Files the identity-marker rows of `rows` from position `from` on under `merges`
  /// (all markers again when the merges changed); answers the new position.
  std::size_t fold_rows(std::span<const core::fsl::SharedRow> rows, std::size_t from, const VocabFold& merges);

 private:
  struct Marker {
    core::fsl::SharedRow row;
    std::string slug;
    std::string root;
    std::vector<std::string> addresses;  // the canonical forms of its handles
  };

  void fold_into(KnownIdentity& identity, const Marker& marker) const;
  void refold(const std::string& root);
  std::vector<std::size_t> positions(const core::TextMap<std::vector<std::size_t>>& lists, std::string_view text,
                                     std::string Marker::*field) const;

  std::vector<Marker> markers_;
  core::TextMap<std::size_t> position_;
  core::TextMap<std::vector<std::size_t>> by_root_;
  core::TextMap<std::vector<std::size_t>> by_slug_;
  // Canonical address of a handle → the markers whose row lists it.
  core::TextMap<std::vector<std::size_t>> by_address_;
  KnownIdentity& identity_slot(const std::string& root);
  void drop_identity(const std::string& root);

  std::vector<KnownIdentity> identities_;
  core::TextMap<std::size_t> identity_at_;
  VocabFold merges_;
};

/// One index per ledger, caught up with the rows appended since it last looked; a
/// ledger whose rows were taken back, or another ledger, starts it afresh.
class StandingMarkerCache {
 public:
  /// The caught-up index; valid until the next call.
  const StandingMarkerIndex& current(const core::fsl::FslLog& log, const VocabFold& merges);

 private:
  LedgerFollower<StandingMarkerIndex> follower_;
};

}  // namespace ovik_kl::d2
