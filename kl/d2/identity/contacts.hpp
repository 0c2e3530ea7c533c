#pragma once
// The owner's contacts, recomputed from the ledger on every call (no contact rows are
// stored): one contact per identity marker that no merge adopted, with how often and
// when the mail named it, and whether it is in the owner's Network. The Network comes
// from evidence (threads the owner wrote in, organisations tied to Network members)
// unless the owner ruled on the contact; a standing ruling always decides, except
// that the owner is never in the own Network. Also answers who the owner is.
//
// Everything here only reads rows and cannot fail on any ledger content. Only a
// `KeptContacts` keeps anything between calls, and what it keeps is only ever the answer
// a fresh projection would give.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

/// Who the owner is.
struct ContactDirectory {
  /// Canonical addresses: the prospects' handles and every handle of an owner marker.
  core::OrderedTextSet owner_addresses;
  /// Every identity-marker slug, master or merged away, whose identity is the owner's.
  core::OrderedTextSet owner_slugs;

  bool operator==(const ContactDirectory&) const = default;
};

struct Contact {
  std::string slug;
  /// The smallest and largest `sent_at` text (UTF-16 order) of the counted mail
  /// entries naming the contact; "" when none had a date.
  std::string first_seen;
  std::string last_seen;
  /// Entries naming the contact in a From header.
  std::uint64_t mails_from = 0;
  /// Entries naming it as a recipient of a mail the owner sent.
  std::uint64_t mails_from_owner = 0;
  /// Entries naming it as a recipient of a mail the owner did not send.
  std::uint64_t mails_among_others = 0;
  /// Network threads among whose participants it is.
  std::uint64_t network_threads = 0;
  bool in_network = false;
  /// Reads as an automated sender (by its first handle and its label).
  bool automated = false;
  /// One of its handles is the list address of a mailing-list mail.
  bool list = false;
  /// The owner's standing ruling decided `in_network`.
  bool ruled = false;

  bool operator==(const Contact&) const = default;
};

/// Contact slug → contact, in the order of `contact_markers_by_slug`.
using ContactMap = core::OrderedTextMap<Contact>;

/// Slug → the current identity-marker row carrying it (a later row with the same slug
/// replaces the earlier where the slug first stood); rows with an empty slug are left
/// out.
using MarkersBySlug = core::OrderedTextMap<core::fsl::SharedRow>;

MarkersBySlug contact_markers_by_slug(const core::fsl::FslLog& log);

/// The owner from the prospects' handles, the markers and the merge map: every marker
/// holding a prospect handle makes its master an owner identity (an organisation master
/// never does), and every marker of an owner identity adds its handles.
ContactDirectory directory_from_markers(const ProspectHandleSet& prospect_handles, const MarkersBySlug& markers,
                                        const VocabFold& merges);

ContactDirectory build_contact_directory(const core::fsl::FslLog& log);

/// A local part built from words such as "no-reply", "mailer-daemon", "notifications",
/// a piece such as "sales" or "support", or a display name relayed by a work tool
/// ("Build (JIRA)", "Milo via Slack").
bool is_automated_sender(std::string_view handle, std::string_view display_name);

/// The contacts projection. A non-empty `excluded_slug` leaves out the standing ruling
/// of exactly that (merged) slug, as if the owner had never ruled on it.
ContactMap project_contacts(const core::fsl::FslLog& log, std::string_view excluded_slug);

/// What the last projection over a log read and made, so that the next one over the same
/// log reads only the rows appended since. The projection reads the identity markers,
/// merges, prospects and Network rulings, every artifact's addresses, and the envelope
/// rows under each mailed artifact's envelope key. A new row that is none of these
/// leaves the answer as it was; addresses of an artifact not mailed before are folded
/// in; any other new row (or rows taken back) makes the next projection afresh. One
/// call at a time.
class KeptContacts {
 public:
  /// How the last projection was made.
  enum class Made { afresh, folded, unchanged };

  KeptContacts();
  ~KeptContacts();
  KeptContacts(const KeptContacts&) = delete;
  KeptContacts& operator=(const KeptContacts&) = delete;

  Made last_made() const { return last_made_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  Made last_made_ = Made::afresh;
  friend ContactMap project_contacts(const core::fsl::FslLog& log, KeptContacts& kept);
};

/// `project_contacts(log, "")`, made from what `kept` holds of an earlier call over the
/// same log where the rows since allow it; `kept` then holds this call's.
ContactMap project_contacts(const core::fsl::FslLog& log, KeptContacts& kept);

/// The cell `contacts_once` fills: empty until its first call, never changed after.
struct ContactsOnceCell {
  std::once_flag filled;
  ContactMap contacts;
};

/// The contacts projection with no excluded slug, computed on the first call for this
/// cell and then kept: a stage that holds one cell gives all its steps the same contacts
/// however the ledger grows meanwhile. Callers on several threads wait for the one
/// computation; none sees a half-filled cell.
const ContactMap& contacts_once(ContactsOnceCell& cell, const core::fsl::FslLog& log);

/// Whether the evidence alone (the contact's own ruling left out) puts the contact with
/// this merged slug in the Network; false when there is no such contact.
bool in_network_by_evidence(const core::fsl::FslLog& log, std::string_view slug);

/// An organisation marker with a contact that is neither automated nor a list, and no
/// ruling: the organisation rule may add it to the Network.
bool is_org_rule_candidate(const ContactMap& contacts, const TextSet& ruled_slugs, std::string_view slug,
                           core::fsl::RowView marker);

}  // namespace ovik_kl::d2
