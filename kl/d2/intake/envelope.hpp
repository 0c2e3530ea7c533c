#pragma once
// A mail's envelope: the values its source reported (send time, participants, thread,
// the provider's ids, the mailing list), checked when the mail is handed over, stored
// as one "artifact-envelope" row per artifact and read back by every module that needs
// a mail's time, thread or participants.
//
// One text may arrive several times; each arrival is a version under the artifact's
// envelope key, and the envelope is the earliest arrival by send time
// (`pick_envelope`). The others are the artifact's further deliveries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/intake/header_addresses.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

namespace json = boost::json;

inline constexpr std::string_view kEnvelopeKind = "artifact-envelope";
inline constexpr std::string_view kEnvelopeKeyPrefix = "d2:artifact-envelope:";
inline constexpr std::string_view kEnvelopeIntentId = "d2-artifact-envelope";
/// The schema version written; version 1 (without the list fields) is still read.
inline constexpr std::uint64_t kEnvelopeVersion = 2;

/// Bounds of every envelope text after trimming, in UTF-8 bytes.
inline constexpr std::size_t kEnvelopeTextMaxBytes = 1024;
inline constexpr std::size_t kMaxParticipants = 256;

/// One reported participant: the address as the source gave it (trimmed, not
/// canonical) and the header it stood in. Wire record {"handle", "role"}.
struct Participant {
  std::string handle;
  AddressHeader role = AddressHeader::from;
  bool operator==(const Participant&) const = default;
};

struct MailSource {
  std::string provider;
  /// The provider's id of the message.
  std::string id;
  std::optional<std::string> thread_id;
  bool operator==(const MailSource&) const = default;
};

struct MailList {
  /// The list or group the mail came through.
  std::string id;
  /// The list's posting address, canonical.
  std::optional<std::string> address;
  bool operator==(const MailList&) const = default;
};

/// The caller's own bulk verdict for a mail; absent when it gave none.
enum class CallerClass { bulk, not_bulk };

/// What a source reported for one mail; every value optional.
struct EnvelopeValues {
  std::optional<std::string> sent_at = std::nullopt;
  std::optional<std::vector<Participant>> participants = std::nullopt;
  std::optional<std::string> thread_key = std::nullopt;
  std::optional<MailSource> source = std::nullopt;
  std::optional<MailList> list = std::nullopt;
  std::optional<CallerClass> caller_class = std::nullopt;
  bool operator==(const EnvelopeValues&) const = default;

  /// Whether any value that an envelope row stores is present.
  bool has_row_values() const { return sent_at || participants || thread_key || source || list; }
};

struct ParsedEnvelopeValues {
  EnvelopeValues values;
  /// How many reported values were unusable and left out.
  std::uint64_t dropped = 0;
};

/// The envelope fields of a row, each stored only when present, in this order.
struct ArtifactEnvelopeRow {
  std::optional<std::string> sent_at;
  std::optional<std::vector<Participant>> participants;
  std::optional<std::string> thread_key;
  std::optional<std::string> source_provider;
  std::optional<std::string> source_id;
  std::optional<std::string> source_thread_id;
  std::optional<std::string> list_id;
  std::optional<std::string> list_address;
  bool operator==(const ArtifactEnvelopeRow&) const = default;
};

/// One arrival of an artifact other than its envelope. Wire record: "source_provider",
/// "source_id", then "sent_at", "thread_key", "source_thread_id" when present.
struct ArtifactDelivery {
  std::string source_provider;
  std::string source_id;
  std::optional<std::string> sent_at;
  std::optional<std::string> thread_key;
  std::optional<std::string> source_thread_id;
  bool operator==(const ArtifactDelivery&) const = default;
};

/// Checks and trims the values reported for one mail: a text is usable when it is 1 to
/// 1024 bytes after trimming; an unusable value is left out and counted (participants
/// beyond 256 count once). Handles stay as given; a list address becomes canonical.
ParsedEnvelopeValues parse_envelope_values(EnvelopeValues values);

/// The row fields of checked values; the send time in the ECMAScript ISO form.
ArtifactEnvelopeRow build_envelope_row(const EnvelopeValues& values);

/// "d2:artifact-envelope:" + `slug_keep_case` of the artifact ref.
std::string envelope_key(std::string_view artifact_ref);

/// {"handle", "role"}.
json::object participant_json(const Participant& participant);
/// The row's fields in their wire order (without "artifact_ref").
json::object envelope_row_json(const ArtifactEnvelopeRow& row);
/// `js_stringify_value` of `envelope_row_json`: envelopes compare by this text.
std::string envelope_row_text(const ArtifactEnvelopeRow& row);
/// The delivery's wire record.
json::object artifact_delivery_json(const ArtifactDelivery& delivery);

/// Reads a stored payload: each text field when it is a JSON string, participants by
/// `read_participants`; anything else reads as absent.
ArtifactEnvelopeRow parse_envelope_row(core::fsl::RowView payload);

/// A stored "participants" value: the first 256 elements that are objects with a usable
/// string handle and a role of exactly "from", "to", "cc" or "bcc"; absent when none.
std::optional<std::vector<Participant>> read_participants(js::ValueView value);

struct EnvelopePick {
  std::size_t chosen = 0;
  /// The other arrivals' row indexes, in the order their messages first appeared.
  std::vector<std::size_t> others;
};

/// Chooses the envelope among the rows of one key (oldest first): per message (provider,
/// id) its newest row, then the earliest valid send time, the first on a tie; without
/// any message id the newest row. Nothing for no rows.
std::optional<EnvelopePick> pick_envelope(std::span<const core::fsl::SharedRow> rows);

struct FoundEnvelope {
  /// The other arrivals that name their message.
  std::vector<ArtifactDelivery> others;
  ArtifactEnvelopeRow envelope;
};

/// The artifact's chosen envelope and its other arrivals, or nothing.
std::optional<FoundEnvelope> find_artifact_envelope(const core::fsl::FslIndex& index, std::string_view artifact_ref);

/// The chosen envelope alone.
std::optional<ArtifactEnvelopeRow> artifact_envelope(const core::fsl::FslIndex& index, std::string_view artifact_ref);

/// Every artifact's chosen envelope row (the stored row), in the order each artifact's
/// first envelope row stands on the ledger.
core::OrderedTextMap<core::fsl::SharedRow> envelopes_by_artifact(const core::fsl::FslIndex& index);

struct EnvelopeItem {
  std::string artifact_ref;
  EnvelopeValues values;
};

/// Handed to the row writers of a batch (addresses, triage, envelopes, deliveries) by a
/// caller that has just registered the recognition schemas (`register_recognition_schemas`)
/// and writes nothing else before them: each writer registers them first on its own,
/// and checking every registration again for each writer of each batch costs a batch of
/// small mails more than its rows.
struct RecognitionSchemasRegistered {
  explicit RecognitionSchemasRegistered() = default;
};

/// Writes the envelope rows that the items call for (in artifact-ref order): the count
/// written, or the first error (rows written before it stay). The recognition schemas
/// are registered first, unless the caller says it has.
std::expected<std::uint64_t, core::GateError> write_envelope_rows(core::KlRuntime& runtime,
                                                                  std::span<const EnvelopeItem> items);
std::expected<std::uint64_t, core::GateError> write_envelope_rows(core::KlRuntime& runtime,
                                                                  RecognitionSchemasRegistered registered,
                                                                  std::span<const EnvelopeItem> items);

/// The row `pick_envelope` chooses among the rows (one artifact's envelope rows, oldest
/// first), or nothing.
std::optional<core::fsl::SharedRow> envelope_of_rows(std::vector<core::fsl::SharedRow> rows);

}  // namespace ovik_kl::d2
