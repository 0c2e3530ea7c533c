#pragma once
// Who wrote a mail and to whom it went: the canonical addresses of its From, To and Cc
// (and, when the source reported them, Bcc) headers with the display names beside
// them, stored as one "artifact-addresses" row per mail. They come from the envelope
// participants the source reported, or else from the mail's own header lines.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/header_addresses.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kAddressesKind = "artifact-addresses";
inline constexpr std::string_view kAddressesKeyPrefix = "d2:artifact-addresses:";
inline constexpr std::string_view kAddressesIntentId = "d2-artifact-addresses";

/// A stored mail as the per-mail writers take it. The text is viewed, not held: a mail
/// may be tens of megabytes, and its writers only read it while the mail or its row,
/// which must outlive this, holds it.
struct MailArtifact {
  /// The `_key` of its artifact row.
  std::string artifact_ref;
  /// The prospect that contains it.
  std::string prospect_ref;
  /// Header lines, a blank line, the body.
  std::string_view raw_content;
};

/// The addresses of the first From, To and Cc lines of the mail's header block, in that
/// order; an address repeats only under another header.
std::vector<HeaderAddress> parse_address_list(std::string_view raw_content);

/// One header value cut at its commas, outside quotes and angle brackets; "Surname,
/// Given <address>" stays one item. Items trimmed, empty ones left out.
std::vector<std::string> split_address_list(std::string_view value);

struct AddressItem {
  std::string address;
  std::optional<std::string> name;
};
/// The canonical address of one item and its display name (unquoted, "Surname, Given"
/// turned round), or nothing when the item holds no usable address.
std::optional<AddressItem> parse_address_item(std::string_view item);

/// One pair kept by the header walk: its line, its text as written in the header, and
/// what the item parser read from it.
struct HeaderAddressItem {
  AddressHeader header;
  std::string_view text;
  AddressItem parsed;
};

/// The walk behind `parse_address_list`: the first From, To and Cc line of the header
/// block, unfolded, cut into items; `visit` sees every parsed pair whose address has not
/// yet stood under the same header, in order.
void walk_header_addresses(std::string_view raw_content, const std::function<void(HeaderAddressItem&)>& visit);

/// The participants' canonical addresses without names; one per (role, address).
std::vector<HeaderAddress> participant_addresses(std::span<const Participant> participants);

/// "d2:artifact-addresses:" + `slug_keep_case` of the artifact ref.
std::string addresses_key(std::string_view artifact_ref);

/// Artifact ref to the participants its source reported in this batch.
using ParticipantsByArtifact = core::TextMap<std::vector<Participant>>;

/// Writes the address rows the mails call for (in artifact-ref order): the count, or
/// the first error (rows written before it stay). Without `participants` a mail that
/// already has a row of this writer keeps it.
std::expected<std::uint64_t, core::GateError> write_address_rows(core::KlRuntime& runtime,
                                                                 std::span<const MailArtifact> mails,
                                                                 const ParticipantsByArtifact* participants);
/// The same, for a caller that registered the recognition schemas itself.
std::expected<std::uint64_t, core::GateError> write_address_rows(core::KlRuntime& runtime,
                                                                 RecognitionSchemasRegistered registered,
                                                                 std::span<const MailArtifact> mails,
                                                                 const ParticipantsByArtifact* participants);

}  // namespace ovik_kl::d2
