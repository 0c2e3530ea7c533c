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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  StandingMarkerIndex();

  /// The identities, one per master that some marker's slug resolves to, in no set
  /// order.
  std::span<const KnownIdentity> identities() const { return identities_; }
  /// The identity of a master, or none.
  const KnownIdentity* identity(std::string_view root) const;
  /// The refs of the markers whose slug, or its master, is one of `slugs`, each once.
  TextSet refs_of(const TextSet& slugs) const;
  /// A stamp that changes whenever what `refs_of({slug})` gives may have changed: a
  /// marker of that slug or master filed, replaced or moved, or the merges changed. No
  /// two indexes (also one started afresh) give the same stamp.
  std::uint64_t refs_stamp(std::string_view slug) const;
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
  // The stamp of the last change to each slug's markers, and of the last change of the
  // merges (which moves every marker); stamps come from one counter of the process.
  void stamp_refs_of(const std::string& slug);
  core::TextMap<std::uint64_t> refs_stamps_;
  std::uint64_t merges_stamp_;
};

/// The mails where a person was marked, newest first by when they were sent, kept
/// between the batches of a read: a person's list is made again only when their
/// markers, the send times or the read's order of mails changed, so a batch that takes
/// the newest few of a person's mails does not pay for the person's whole history.
class MarkedMailLists {
 public:
  struct Mail {
    /// Empty when unknown: the oldest.
    std::string sent;
    std::string ref;
    /// The mail's last place in the read's order of mails; none when not in it or when
    /// no order was given.
    std::optional<std::size_t> place;
  };
  /// When a mail was sent (empty when unknown), from times that stay the same while
  /// `generation` does.
  struct SentTimes {
    std::uint64_t generation = 0;
    std::function<std::string(const std::string& ref)> of;
  };

  /// The refs `markers.refs_of({slug})` gives, newest first; equal send times in no set
  /// order. `places` are the places of `order` (both may be none). The list stays valid
  /// until the next call for the same slug.
  const std::vector<Mail>& of(const StandingMarkerIndex& markers, const std::string& slug, const SentTimes& sent,
                              const std::shared_ptr<const std::vector<std::string>>& order,
                              const core::TextMap<std::size_t>* places);

 private:
  struct Kept {
    std::uint64_t refs_stamp = 0;
    std::uint64_t sent_generation = 0;
    std::shared_ptr<const std::vector<std::string>> order;
    std::vector<Mail> newest_first;
  };
  core::TextMap<Kept> kept_;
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
