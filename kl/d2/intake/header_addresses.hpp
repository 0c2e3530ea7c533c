#pragma once
// The addresses that a mail's From, To, Cc and Bcc headers name, as the address writer
// stores them on the mail's `artifact-addresses` row, and the fold of those rows into
// one address list per artifact.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// The header an address was found in; also the `role` of an envelope participant.
enum class AddressHeader { from, to, cc, bcc };

/// "from", "to", "cc" or "bcc".
std::string_view address_header_text(AddressHeader header);
json::value address_header_to_json(AddressHeader header);

/// A JSON string that is exactly one of the four names, or an object of a single such
/// key with a null value. Anything else is the reading error as text.
std::expected<AddressHeader, std::string> address_header_from_value(js::ValueView value);

struct HeaderAddress {
  AddressHeader header = AddressHeader::from;
  /// The display name as written; absent when the header gave none.
  std::optional<std::string> name;
  /// Already normalised by the address writer.
  std::string address;

  bool operator==(const HeaderAddress&) const = default;
};

/// {"header", "name" (only when there is one), "address"}, in that order.
json::object header_address_to_json(const HeaderAddress& address);

/// An object with "header", "address" and an optional "name" (a string, or null for
/// none; other keys ignored), or the array [header, name or null, address].
std::expected<HeaderAddress, std::string> header_address_from_json(js::ValueView value);

/// Artifact ref to its address list, in the order each ref first appeared.
using AddressesByArtifact = core::OrderedTextMap<std::vector<HeaderAddress>>;

/// Folds `artifact-addresses` rows, in the given order, into one list per artifact: a
/// later row of the same artifact replaces its list where the artifact first stood. A
/// row without a non-empty string `artifact_ref` is skipped; an `addresses` value that
/// is no array, or holds any element that does not read, gives the empty list.
AddressesByArtifact addresses_by_artifact(std::span<const core::fsl::SharedRow> rows);

}  // namespace ovik_kl::d2
