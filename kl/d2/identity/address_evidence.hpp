#pragma once
// Who was named on which address in the address headers of a prospect's mail. An
// address is identity evidence only while one person uses it: a team mailbox, an
// assistant writing for several people or a forwarding alias carries the names of
// different people, and such a shared address must never join them. The evidence is
// built once per prospect read and only read afterwards.
//
// (The identity fold has its own, smaller `AddressEvidence`: one grounded name and its
// address. This is the whole picture of one read.)

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/intake/held_text.hpp"

namespace ovik_kl::d2 {

/// One address pair of one mail's address headers.
struct AddressHeaderEntry {
  std::string ref;
  /// "" when the pair has none.
  std::string name;
  /// Canonical, as the address parser gives it.
  std::string address;
  /// The pair's text as written in the header.
  std::string quote;
  /// The mail's raw content, in which the quote is found; shared by the entries of one
  /// mail, and with the stored row when the mail was read from one.
  HeldText source;
  /// The header line the pair stands on.
  AddressHeader header = AddressHeader::from;

  std::string_view source_text() const { return source; }
  bool operator==(const AddressHeaderEntry& other) const {
    return ref == other.ref && name == other.name && address == other.address && quote == other.quote &&
           source_text() == other.source_text() && header == other.header;
  }
};

struct IdentityAddressEvidence {
  /// Every pair of every mail given, mails in the order given, pairs in header order.
  std::vector<AddressHeaderEntry> header_entries;
  /// Addresses that carry two display names that are not the same person.
  core::OrderedTextSet shared_addresses;
  /// Every person name seen on a shared address.
  core::OrderedTextSet shared_names;
};

/// One mail: its ref and its raw content.
using EvidenceMail = std::pair<std::string, HeldText>;

/// The address pairs of a mail's From, To and Cc header lines as the address parser
/// reads them, each with the item text it came from. The entries share `raw_content`
/// (a text is held once for them all).
std::vector<AddressHeaderEntry> header_address_entries(std::string_view ref, const HeldText& raw_content);

/// The evidence of the given mails (the read passes every mail triage did not mark
/// bulk, in artifact order). Never fails.
IdentityAddressEvidence identity_address_evidence(const std::vector<EvidenceMail>& mails);

}  // namespace ovik_kl::d2
