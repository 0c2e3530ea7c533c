/*
 * Turns envelope values into delivery records, stores them as rows keyed by a hash of provider and
 * message id, and collects them again per artifact. Writing compares each item with the newest row
 * under its key, both rendered through the same JSON text, so repeating a finished write adds
 * nothing. Reading starts from what the envelope lookup found and adds stored rows for messages
 * not yet listed.
 */
#include "kl/d2/intake/delivery.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/js/date.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;
namespace json = boost::json;

std::optional<ArtifactDelivery> delivery_from_envelope(const EnvelopeValues& values) {
  if (!values.source) return std::nullopt;
  ArtifactDelivery delivery;
  delivery.source_provider = values.source->provider;
  delivery.source_id = values.source->id;
  if (values.sent_at) {
    // Parsing and reprinting puts different spellings of one instant into one form: 10:00 at
    // +02:00 and 08:00Z give the same text. The record comparison and the sort by send time both
    // work on this text.
    if (auto time = js::js_date_parse(*values.sent_at)) delivery.sent_at = js::js_iso_string(*time);
  }
  delivery.thread_key = values.thread_key;
  delivery.source_thread_id = values.source->thread_id;
  return delivery;
}

std::string delivery_key(std::string_view source_provider, std::string_view source_id) {
  // The canonical text of {"id", "provider"}: the two keys are already in code-unit order.
  std::string text = "{\"id\":";
  // Quoting both parts as JSON keeps quotes and braces inside an id from making two different
  // pairs produce the same text.
  js::js_quote_string(text, source_id);
  text += ",\"provider\":";
  js::js_quote_string(text, source_provider);
  text += '}';
  std::string digest = fsl::sha256_prefixed(text);
  // Cuts the digest's label up to the first colon. Without a colon, find returns npos, npos + 1
  // wraps to 0 and the whole digest is kept.
  return std::string(kDeliveryKeyPrefix) + digest.substr(digest.find(':') + 1);
}

ArtifactDelivery parse_delivery_row(fsl::RowView payload) {
  ArtifactDelivery delivery;
  delivery.source_provider = core::fsl::row_field_string_copy(payload, "source_provider").value_or(std::string());
  delivery.source_id = core::fsl::row_field_string_copy(payload, "source_id").value_or(std::string());
  delivery.sent_at = core::fsl::row_field_string_copy(payload, "sent_at");
  delivery.thread_key = core::fsl::row_field_string_copy(payload, "thread_key");
  delivery.source_thread_id = core::fsl::row_field_string_copy(payload, "source_thread_id");
  return delivery;
}

std::string delivery_row_text(const ArtifactDelivery& delivery) {
  return js::js_stringify(json::value(artifact_delivery_json(delivery)));
}

std::expected<std::uint64_t, core::GateError> write_delivery_rows(core::KlRuntime& runtime,
                                                                  std::span<const DeliveryItem> items) {
  if (auto registered = register_recognition_schemas(runtime); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  // The tag carries no data; it only selects the overload that assumes the schemas are registered,
  // which has just been done.
  return write_delivery_rows(runtime, RecognitionSchemasRegistered{}, items);
}

std::expected<std::uint64_t, core::GateError> write_delivery_rows(core::KlRuntime& runtime,
                                                                  RecognitionSchemasRegistered,
                                                                  std::span<const DeliveryItem> items) {
  struct Keyed {
    std::string key;
    const DeliveryItem* item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (const DeliveryItem& item : items) {
    // The entries point into `items`, so the span's storage must stay in place until the loop
    // below ends.
    keyed.push_back({delivery_key(item.delivery.source_provider, item.delivery.source_id), &item});
  }
  // The sort is stable, so items sharing a key are handled in the order given and the last of them
  // is written last.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return js::js_less(a.key, b.key); });

  std::uint64_t written = 0;
  for (const Keyed& entry : keyed) {
    const DeliveryItem& item = *entry.item;
    auto history = runtime.log->index().rows_for_key(entry.key);
    if (!history.empty()) {
      fsl::RowView newest = *history.back();
      js::ValueView ref = newest.if_contains("artifact_ref");
      // Both the artifact and the record must match, and only against the newest row. A message
      // that went from artifact A to B and back to A therefore gets a third row.
      if (ref != nullptr && ref->is_string() && ref->get_string() == item.artifact_ref &&
          delivery_row_text(parse_delivery_row(newest)) == delivery_row_text(item.delivery)) {
        continue;
      }
    }
    json::object payload;
    payload.emplace("artifact_ref", item.artifact_ref);
    // emplace does not replace an existing key, so the artifact_ref set above would survive a
    // member of the same name.
    for (auto& member : artifact_delivery_json(item.delivery)) payload.emplace(member.key(), std::move(member.value()));
    RowDraft draft(entry.key, std::string(kDeliveryKind), std::string(kDeliveryIntentId), fsl::Epistemic::derived);
    draft.payload = std::move(payload);
    // The skip above is the only one: a changed arrival under the same projection
    // version must still be stored.
    draft.force = true;
    auto appended = write_derived_row(runtime, std::move(draft));
    if (!appended) return std::unexpected(std::move(appended.error()));
    ++written;
  }
  return written;
}

std::vector<ArtifactDelivery> delivery_of_artifact(const fsl::FslIndex& index, std::string_view artifact_ref) {
  std::vector<ArtifactDelivery> list;
  std::optional<std::pair<std::string, std::string>> primary;
  if (auto found = find_artifact_envelope(index, artifact_ref)) {
    list = std::move(found->others);
    // The envelope's own message is known only when both provider and id are present; with either
    // missing, no stored row is left out on its account.
    if (found->envelope.source_provider && found->envelope.source_id) {
      primary.emplace(*found->envelope.source_provider, *found->envelope.source_id);
    }
  }
  auto same_message = [](const ArtifactDelivery& a, const ArtifactDelivery& b) {
    return a.source_provider == b.source_provider && a.source_id == b.source_id;
  };
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index, kDeliveryKind)) {
    js::ValueView ref = row->if_contains("artifact_ref");
    if (ref == nullptr || !ref->is_string() || ref->get_string() != artifact_ref) continue;
    ArtifactDelivery delivery = parse_delivery_row(*row);
    if (primary && delivery.source_provider == primary->first && delivery.source_id == primary->second) continue;
    // The first record found for a message wins, so one listed by the envelope lookup is kept over
    // a stored row for the same provider and id.
    if (std::any_of(list.begin(), list.end(), [&](const ArtifactDelivery& d) { return same_message(d, delivery); })) {
      continue;
    }
    list.push_back(std::move(delivery));
  }
  std::stable_sort(list.begin(), list.end(), [](const ArtifactDelivery& a, const ArtifactDelivery& b) {
    // A missing time compares as the empty text and so comes first; ISO texts in one form with
    // four-digit years sort by time when compared as text. Records equal in both time and source
    // id keep the order they were collected in.
    auto order = js::js_compare_strings(a.sent_at.value_or(std::string()), b.sent_at.value_or(std::string()));
    if (order != 0) return order < 0;
    return js::js_less(a.source_id, b.source_id);
  });
  return list;
}

}  // namespace ovik_kl::d2
