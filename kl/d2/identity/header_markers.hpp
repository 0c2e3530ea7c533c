#pragma once
// Identity markers that need no model: the owner seed (every prospect that carries mail
// addresses becomes a person marker holding them, so the owner is a marker before any
// mail is read) and the header markers (every display name and address on a mail's
// From, To and Cc lines is a mention that joins a standing marker or becomes a new
// one). Both change the read's marker index only; the callers write the changed rows
// afterwards with `mint_identity_markers`. Also here: which mail domains are consumer
// mailbox services, which say nothing about a person's organisation.
//
// What must hold:
// - A mention is placed by `resolve_marker` and nothing else, so header people and the
//   people of the model's answers land on the same markers.
// - Every marker quote is grounded in its own source: the owner's in the prospect's
//   text, a header pair in the mail's header text. A header pair too short to ground is
//   ignored without a trace; an owner seed that cannot ground leaves an abstention.
// - Only a failing row write stops a step; its error is returned as it is.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/address_evidence.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/intake/held_text.hpp"
#include "kl/d2/intake/prospects.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kOwnerSeedIntent = "d2-identity-owner-seed";
inline constexpr std::string_view kHeaderMarkerIntent = "d2-identity-header";

/// Primary key (artifact or prospect) to its text: a mail's raw content (held where the
/// artifact's stored row keeps it, not copied), a prospect's own text.
using MarkerSourceTexts = core::TextMap<HeldText>;

/// One mail's address header lines as the header step hands them in.
struct HeaderItem {
  /// The mail's key: the cited ref of what the header grounds.
  std::string_view ref;
  /// A text of the mail whose address header lines are read; the pairs are grounded in
  /// this same text.
  std::string_view text;
};

/// One address pair of a header text with the header line it stands on.
struct HeaderPair {
  AddressHeaderEntry entry;
  AddressHeader header = AddressHeader::from;
};

/// The address pairs of the text, in header order, each with its line. They view the
/// text, which must outlive them.
std::vector<HeaderPair> header_pairs(std::string_view ref, std::string_view text);

using MarkerStep = std::expected<void, core::GateError>;

/// The text between double quotes: how the marker reads name a label, handle or alias in
/// the detail of a refusal.
std::string quoted_text(std::string_view text);

/// Seeds a person marker for every prospect with handles: the first live marker (by
/// slug) that holds one of them, else the marker under the slug of the first handle,
/// else a new one grounded in the prospect's own text (an abstention when that text does
/// not ground). The marker takes the prospect as a ref, its handles, and its first
/// handle as a label variant. Returns the first abstention write error.
MarkerStep owner_seed(core::KlRuntime& runtime, std::string_view worker_provider,
                      std::span<const ProspectRecord> prospects, const MarkerSourceTexts& source_texts,
                      MarkerIndex& index, const VocabFold& merges);

/// Places every address pair of the item's header text on the index (adopting into a
/// standing marker or inserting a new one) and adds each slug it lands on to `named`; a
/// kind collision or handle split leaves an abstention and changes nothing. Returns the
/// first abstention write error.
MarkerStep identity_header_marker(core::KlRuntime& runtime, std::string_view worker_provider, const HeaderItem& item,
                                  MarkerIndex& index, const VocabFold& merges, core::OrderedTextSet& named,
                                  const IdentityAddressEvidence& evidence);

/// Whether the domain is a consumer mailbox service (one of 26 names such as gmail,
/// outlook or zoho), which says nothing about its users' organisation: its
/// `domain_labels_without_tld` leave exactly one token, and that token is such a name.
bool is_mail_provider_domain(std::string_view domain);

}  // namespace ovik_kl::d2
