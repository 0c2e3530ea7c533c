/*
 * Checks the values a mail source reports, stores them as envelope rows and reads those rows back
 * to choose one envelope per artifact. On the way in, `parse_envelope_values` filters,
 * `build_envelope_row` flattens and `write_envelope_rows` appends a row unless it would repeat or
 * weaken what is stored; the writer does not run the filter itself. On the way out, every lookup
 * goes through `pick_envelope`, which relies on its rows being oldest first. No state is kept here
 * between calls: writer and readers meet in the ledger's index. Envelopes are compared by their
 * JSON text, so field order and normal forms matter throughout.
 */
#include "kl/d2/intake/envelope.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/date.hpp"
#include "kl/js/regex.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The trimmed text when it is 1 to 1024 bytes long.
std::optional<std::string> usable(std::string_view text) {
  std::string_view trimmed = js::js_trim(text);
  // The limit applies to bytes after trimming: 1030 bytes with 10 surrounding spaces leave 1020
  // and pass.
  if (trimmed.empty() || trimmed.size() > kEnvelopeTextMaxBytes) return std::nullopt;
  return std::string(trimmed);
}

// The match is exact and case-sensitive, so "From" gives no role. `read_participants` trims the
// stored text before it asks.
std::optional<AddressHeader> role_of(std::string_view text) {
  if (text == "from") return AddressHeader::from;
  if (text == "to") return AddressHeader::to;
  if (text == "cc") return AddressHeader::cc;
  if (text == "bcc") return AddressHeader::bcc;
  return std::nullopt;
}

// An absent text leaves its key out instead of writing null. Keys stand in the order of the calls,
// which makes the order of calls part of the compared text.
void put_text(json::object& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) out.emplace(key, *text);
}

// A valid send time beats a missing or invalid one; of two valid times the smaller is
// earlier; a tie is not earlier.
bool is_strictly_earlier(std::optional<js::EpochMs> candidate, std::optional<js::EpochMs> standing) {
  // The candidate is tested first, so two missing times answer false and the standing entry keeps
  // its place.
  if (!candidate) return false;
  if (!standing) return true;
  return *candidate < *standing;
}

// Reads the time straight from the stored row, without building a whole envelope. A missing,
// non-string or unparsable value all come back as no time, which loses to any valid one.
std::optional<js::EpochMs> sent_time_of(fsl::RowView row) {
  js::ValueView sent = row.if_contains("sent_at");
  if (sent == nullptr || !sent->is_string()) return std::nullopt;
  return js::js_date_parse(sent->get_string());
}

}  // namespace

// Fills a fresh result and copies over only what passes, so a value that fails is simply absent.
// `dropped` counts rejected values and is no error: the rest of the envelope is still returned.
ParsedEnvelopeValues parse_envelope_values(EnvelopeValues values) {
  ParsedEnvelopeValues parsed;
  EnvelopeValues& out = parsed.values;
  std::uint64_t& dropped = parsed.dropped;

  if (values.sent_at) {
    std::optional<std::string> sent = usable(*values.sent_at);
    // The pattern checks the form and the parser checks that the text names a real instant; both
    // must agree. The text is kept as given here, and `build_envelope_row` normalises it.
    if (sent && ENVELOPE_SENT_AT_RE->is_match(*sent) && js::js_date_parse(*sent)) {
      out.sent_at = std::move(sent);
    } else {
      ++dropped;
    }
  }
  if (values.thread_key) {
    out.thread_key = usable(*values.thread_key);
    if (!out.thread_key) ++dropped;
  }
  if (values.participants) {
    const std::vector<Participant>& given = *values.participants;
    // The surplus counts once, however large, while each unusable handle within the limit counts
    // separately. With 300 participants and 2 blank handles among the first 256, `dropped` rises
    // by 3 and 254 are kept.
    if (given.size() > kMaxParticipants) ++dropped;
    std::vector<Participant> kept;
    const std::size_t looked_at = std::min(given.size(), kMaxParticipants);
    kept.reserve(looked_at);
    for (std::size_t i = 0; i < looked_at; ++i) {
      if (std::optional<std::string> handle = usable(given[i].handle)) {
        kept.push_back({std::move(*handle), given[i].role});
      } else {
        ++dropped;
      }
    }
    // An empty list is left absent, whether it was given empty or lost all its handles, so that no
    // row stores an empty participants array. `read_participants` follows the same rule.
    if (!kept.empty()) out.participants = std::move(kept);
  }
  if (values.source) {
    std::optional<std::string> provider = usable(values.source->provider);
    std::optional<std::string> id = usable(values.source->id);
    // Provider and id identify a message only together, so one unusable half discards the source,
    // its thread id included, and counts once.
    if (provider && id) {
      MailSource source{std::move(*provider), std::move(*id), std::nullopt};
      // The thread id is optional: an unusable one is left out without being counted, and the
      // source stays.
      if (values.source->thread_id) source.thread_id = usable(*values.source->thread_id);
      out.source = std::move(source);
    } else {
      ++dropped;
    }
  }
  if (values.list) {
    if (std::optional<std::string> id = usable(values.list->id)) {
      MailList list{std::move(*id), std::nullopt};
      if (values.list->address) {
        // An address that has no canonical form is counted, but the list itself survives on its
        // id.
        list.address = canonical_address(*values.list->address);
        if (!list.address) ++dropped;
      }
      out.list = std::move(list);
    } else {
      ++dropped;
    }
  }
  out.caller_class = values.caller_class;
  return parsed;
}

// Flattens source and list into single row fields. `caller_class` has no row field and is not
// carried over.
ArtifactEnvelopeRow build_envelope_row(const EnvelopeValues& values) {
  ArtifactEnvelopeRow row;
  if (values.sent_at) {
    // Different spellings of one instant become the same text, so they do not look like a changed
    // envelope: "2024-05-01T10:00:00+02:00" and "2024-05-01T08:00:00Z" both give
    // "2024-05-01T08:00:00.000Z". A time that does not parse leaves the field absent.
    if (std::optional<js::EpochMs> instant = js::js_date_parse(*values.sent_at)) row.sent_at = js::js_iso_string(*instant);
  }
  row.participants = values.participants;
  row.thread_key = values.thread_key;
  if (values.source) {
    row.source_provider = values.source->provider;
    row.source_id = values.source->id;
    row.source_thread_id = values.source->thread_id;
  }
  if (values.list) {
    row.list_id = values.list->id;
    row.list_address = values.list->address;
  }
  return row;
}

std::string envelope_key(std::string_view artifact_ref) { return artifact_row_key(kEnvelopeKeyPrefix, artifact_ref); }

json::object participant_json(const Participant& participant) {
  json::object out;
  out.reserve(2);
  out.emplace("handle", participant.handle);
  out.emplace("role", address_header_text(participant.role));
  return out;
}

// The order of the insertions must stay fixed, because `envelope_row_text` compares serialised
// objects: the same values in another order would count as a different envelope.
json::object envelope_row_json(const ArtifactEnvelopeRow& row) {
  json::object out;
  put_text(out, "sent_at", row.sent_at);
  if (row.participants) {
    json::array participants;
    participants.reserve(row.participants->size());
    for (const Participant& participant : *row.participants) participants.emplace_back(participant_json(participant));
    out.emplace("participants", std::move(participants));
  }
  put_text(out, "thread_key", row.thread_key);
  put_text(out, "source_provider", row.source_provider);
  put_text(out, "source_id", row.source_id);
  put_text(out, "source_thread_id", row.source_thread_id);
  put_text(out, "list_id", row.list_id);
  put_text(out, "list_address", row.list_address);
  return out;
}

std::string envelope_row_text(const ArtifactEnvelopeRow& row) {
  // Our stringify cannot fail on an object of strings and arrays, so the comparison of
  // envelopes needs no failure path.
  return js::js_stringify(envelope_row_json(row));
}

json::object artifact_delivery_json(const ArtifactDelivery& delivery) {
  json::object out;
  out.reserve(5);
  out.emplace("source_provider", delivery.source_provider);
  out.emplace("source_id", delivery.source_id);
  put_text(out, "sent_at", delivery.sent_at);
  put_text(out, "thread_key", delivery.thread_key);
  put_text(out, "source_thread_id", delivery.source_thread_id);
  return out;
}

// Fields that are not named here, such as "artifact_ref", are ignored. A stored row therefore
// serialises to the same text as a new payload, which does not hold the ref yet.
ArtifactEnvelopeRow parse_envelope_row(fsl::RowView payload) {
  ArtifactEnvelopeRow row;
  row.sent_at = fsl::row_field_string_copy(payload, "sent_at");
  row.participants = read_participants(payload.if_contains("participants"));
  row.thread_key = fsl::row_field_string_copy(payload, "thread_key");
  row.source_provider = fsl::row_field_string_copy(payload, "source_provider");
  row.source_id = fsl::row_field_string_copy(payload, "source_id");
  row.source_thread_id = fsl::row_field_string_copy(payload, "source_thread_id");
  row.list_id = fsl::row_field_string_copy(payload, "list_id");
  row.list_address = fsl::row_field_string_copy(payload, "list_address");
  return row;
}

std::optional<std::vector<Participant>> read_participants(js::ValueView value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  js::ArrayView elements = value->get_array();
  std::vector<Participant> kept;
  // The limit is on elements looked at, not on those kept: a valid participant at index 256 is not
  // read even when earlier ones were skipped.
  const std::size_t looked_at = std::min(elements.size(), kMaxParticipants);
  for (std::size_t i = 0; i < looked_at; ++i) {
    std::optional<js::ObjectView> entry = elements[i].if_object();
    if (!entry) continue;
    js::ValueView handle = entry->if_contains("handle");
    js::ValueView role = entry->if_contains("role");
    if (handle == nullptr || !handle->is_string() || role == nullptr || !role->is_string()) continue;
    std::optional<std::string> usable_handle = usable(handle->get_string());
    std::optional<std::string> usable_role = usable(role->get_string());
    if (!usable_handle || !usable_role) continue;
    std::optional<AddressHeader> header = role_of(*usable_role);
    if (!header) continue;
    kept.push_back({std::move(*usable_handle), *header});
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Works in two steps: reduce the rows to one per message, then compare send times between
// messages. Take rows 0 (message a, 10:00), 1 (message b, 09:00) and 2 (message a, 08:00). Message
// a now stands for row 2, whose 08:00 beats 09:00, so `chosen` is 2 and `others` is {1}. Row 0 is
// superseded and appears in neither.
std::optional<EnvelopePick> pick_envelope(std::span<const fsl::SharedRow> rows) {
  if (rows.empty()) return std::nullopt;
  // Per message (provider, id), its newest row, at the place the message first stood.
  core::OrderedTextMap<std::size_t> by_message;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    fsl::RowView row = *rows[i];
    js::ValueView id = row.if_contains("source_id");
    // Once some row names its message, rows without an id are out of the running and are not
    // listed among the others either.
    if (id == nullptr || !id->is_string()) continue;
    js::ValueView provider = row.if_contains("source_provider");
    // A missing provider is keyed as empty text, so such rows still group by their id.
    std::string_view provider_text = provider != nullptr && provider->is_string()
                                         ? std::string_view(provider->get_string())
                                         : std::string_view();
    by_message.put(stringify_pair(provider_text, id->get_string()), i);
  }
  // Without a message id there is nothing to tell arrivals apart, so the last row, the newest,
  // stands for all.
  if (by_message.empty()) return EnvelopePick{rows.size() - 1, {}};

  const auto& entries = by_message.entries();
  std::size_t chosen_entry = 0;
  std::optional<js::EpochMs> chosen_time = sent_time_of(*rows[entries[0].second]);
  for (std::size_t e = 1; e < entries.size(); ++e) {
    std::optional<js::EpochMs> time = sent_time_of(*rows[entries[e].second]);
    // Only a strictly earlier time moves the choice, which keeps the first message on a tie.
    if (is_strictly_earlier(time, chosen_time)) {
      chosen_entry = e;
      chosen_time = time;
    }
  }
  EnvelopePick pick{entries[chosen_entry].second, {}};
  pick.others.reserve(entries.size() - 1);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (e != chosen_entry) pick.others.push_back(entries[e].second);
  }
  return pick;
}

std::optional<FoundEnvelope> find_artifact_envelope(const fsl::FslIndex& index, std::string_view artifact_ref) {
  std::span<const fsl::SharedRow> rows = index.rows_for_key(envelope_key(artifact_ref));
  std::optional<EnvelopePick> pick = pick_envelope(rows);
  if (!pick) return std::nullopt;
  FoundEnvelope found;
  found.envelope = parse_envelope_row(*rows[pick->chosen]);
  for (std::size_t other : pick->others) {
    ArtifactEnvelopeRow arrival = parse_envelope_row(*rows[other]);
    // The pick accepts a row that lacks a provider, but a delivery record must have both parts, so
    // such an arrival is left out here.
    if (!arrival.source_provider || !arrival.source_id) continue;
    found.others.push_back({std::move(*arrival.source_provider), std::move(*arrival.source_id),
                            std::move(arrival.sent_at), std::move(arrival.thread_key),
                            std::move(arrival.source_thread_id)});
  }
  return found;
}

// Makes the same choice as `find_artifact_envelope` but parses only the chosen row, for callers
// that do not need the deliveries.
std::optional<ArtifactEnvelopeRow> artifact_envelope(const fsl::FslIndex& index, std::string_view artifact_ref) {
  std::span<const fsl::SharedRow> rows = index.rows_for_key(envelope_key(artifact_ref));
  std::optional<EnvelopePick> pick = pick_envelope(rows);
  if (!pick) return std::nullopt;
  return parse_envelope_row(*rows[pick->chosen]);
}

// Groups rows by their "artifact_ref" field in one walk over the schema, then picks within each
// group. `order` and `grouped` run in parallel, and `slot` maps a ref to its index in both.
core::OrderedTextMap<fsl::SharedRow> envelopes_by_artifact(const fsl::FslIndex& index) {
  std::vector<std::string> order;
  core::TextMap<std::size_t> slot;
  std::vector<std::vector<fsl::SharedRow>> grouped;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, kEnvelopeKind)) {
    js::ValueView ref = row->if_contains("artifact_ref");
    if (ref == nullptr || !ref->is_string()) continue;
    // `grouped.size()` is the index the new group will get, so a fresh ref must push to both
    // vectors before the row is added below.
    auto [at, fresh] = slot.try_emplace(std::string(ref->get_string()), grouped.size());
    if (fresh) {
      order.emplace_back(ref->get_string());
      grouped.emplace_back();
    }
    grouped[at->second].push_back(row);
  }
  core::OrderedTextMap<fsl::SharedRow> chosen;
  for (std::size_t g = 0; g < grouped.size(); ++g) {
    if (std::optional<EnvelopePick> pick = pick_envelope(grouped[g])) {
      chosen.put(std::move(order[g]), grouped[g][pick->chosen]);
    }
  }
  return chosen;
}

std::expected<std::uint64_t, core::GateError> write_envelope_rows(core::KlRuntime& runtime,
                                                                  std::span<const EnvelopeItem> items) {
  if (auto registered = register_recognition_schemas(runtime); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return write_envelope_rows(runtime, RecognitionSchemasRegistered{}, items);
}

std::expected<std::uint64_t, core::GateError> write_envelope_rows(core::KlRuntime& runtime,
                                                                  RecognitionSchemasRegistered,
                                                                  std::span<const EnvelopeItem> items) {
  const std::vector<const EnvelopeItem*> ordered = in_artifact_ref_order(items);

  const fsl::FslIndex& index = runtime.log->index();
  std::uint64_t written = 0;
  for (const EnvelopeItem* item : ordered) {
    // An item that carries nothing but a caller class has nothing to store and is skipped.
    if (!item->values.has_row_values()) continue;
    ArtifactEnvelopeRow row = build_envelope_row(item->values);
    std::string key = envelope_key(item->artifact_ref);
    std::span<const fsl::SharedRow> stored = index.rows_for_key(key);
    json::object payload = envelope_row_json(row);
    // The row's text (`envelope_row_text`) is made only to compare it with stored rows:
    // a first sync's envelopes have none.
    auto text = [&, made = std::optional<std::string>()]() mutable -> const std::string& {
      if (!made) made = js::js_stringify(payload);
      return *made;
    };

    if (!row.source_id) {
      // An envelope without a source never replaces one that names its message.
      std::optional<FoundEnvelope> found = find_artifact_envelope(index, item->artifact_ref);
      // Every row that names a message outranks those that do not, so this row could never be
      // chosen.
      if (found && found->envelope.source_id) continue;
      // Here no stored row names a message, and the new text is checked against all of them, not
      // just the newest.
      const bool repeated = std::any_of(stored.begin(), stored.end(), [&](const fsl::SharedRow& existing) {
        return envelope_row_text(parse_envelope_row(*existing)) == text();
      });
      // Only the newest row is compared when the message is named. If one message is reported with
      // time A, then B, then A again, the third report must be written, because the pick takes the
      // newest row of each message and would otherwise stay at B.
      if (repeated) continue;
    } else if (!stored.empty() && envelope_row_text(parse_envelope_row(*stored.back())) == text()) {
      continue;
    }

    json::object fields;
    fields.reserve(payload.size() + 1);
    fields.emplace("artifact_ref", item->artifact_ref);
    // The values are moved out of `payload`, so `text()` must not be called from here on: it would
    // serialise the emptied members.
    for (auto& member : payload) fields.emplace(member.key(), std::move(member.value()));
    RowDraft draft = RowDraft(std::move(key), std::string(kEnvelopeKind), std::string(kEnvelopeIntentId),
                              fsl::Epistemic::derived)
                         .with_fields(std::move(fields));
    draft.version = kEnvelopeVersion;
    draft.force = true;
    auto outcome = write_derived_row(runtime, std::move(draft));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    ++written;
  }
  return written;
}

// Serves callers that already hold one artifact's rows. The pick looks at `rows` in place and
// yields an index, so the chosen row is moved out only afterwards; an empty vector gives nothing.
std::optional<core::fsl::SharedRow> envelope_of_rows(std::vector<core::fsl::SharedRow> rows) {
  auto pick = pick_envelope(rows);
  if (!pick || pick->chosen >= rows.size()) return std::nullopt;
  return std::move(rows[pick->chosen]);
}

}  // namespace ovik_kl::d2
