#pragma once
// Delivery rows: every arrival of a stored mail text other than the one its envelope
// describes. One row per source message, keyed by the message's identity, so that a
// message id always leads back to the artifact it brought; a message found to bring
// another artifact writes a new version of the same key.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/intake/envelope.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kDeliveryKind = "artifact-delivery";
inline constexpr std::string_view kDeliveryKeyPrefix = "d2:artifact-delivery:";
inline constexpr std::string_view kDeliveryIntentId = "d2-artifact-delivery";

/// The delivery record of a mail's checked envelope values, or none when the values
/// name no source message. The send time is rewritten as ISO text, or left out when it
/// does not parse.
std::optional<ArtifactDelivery> delivery_from_envelope(const EnvelopeValues& values);

/// "d2:artifact-delivery:" + hex SHA-256 of the canonical text {"id":…,"provider":…}.
std::string delivery_key(std::string_view source_provider, std::string_view source_id);

/// A stored payload: provider and id the empty text unless strings; the other fields
/// present only when strings.
ArtifactDelivery parse_delivery_row(core::fsl::RowView payload);

/// `js_stringify_value` of the wire record: deliveries compare by this text.
std::string delivery_row_text(const ArtifactDelivery& delivery);

struct DeliveryItem {
  std::string artifact_ref;
  ArtifactDelivery delivery;
};

/// Writes the rows the items call for, in key order: the count written, or the first
/// error (rows written before it stay). An item whose key already holds the same
/// artifact and the same record is skipped.
std::expected<std::uint64_t, core::GateError> write_delivery_rows(core::KlRuntime& runtime,
                                                                  std::span<const DeliveryItem> items);
/// The same, for a caller that registered the recognition schemas itself.
std::expected<std::uint64_t, core::GateError> write_delivery_rows(core::KlRuntime& runtime,
                                                                  RecognitionSchemasRegistered registered,
                                                                  std::span<const DeliveryItem> items);

/// The artifact's arrivals other than its envelope's own message, sorted by send time
/// (none first) and then by source id.
std::vector<ArtifactDelivery> delivery_of_artifact(const core::fsl::FslIndex& index, std::string_view artifact_ref);

}  // namespace ovik_kl::d2
