#include "kl/d2/intake/ingest_door.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/intake/addresses.hpp"
#include "kl/d2/intake/delivery.hpp"
#include "kl/d2/intake/envelope_index.hpp"
#include "kl/d2/intake/triage.hpp"
#include "kl/d2/projects/project_acts.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/date.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/intents.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;
namespace json = boost::json;

namespace {

constexpr std::string_view kOwner = "owner";

/// Every way out of a batch passes here: an ingest never stays counted in flight.
class IngestInFlight {
 public:
  explicit IngestInFlight(IngestDoor& door) : door_(door) { door_.door_ingest_started(); }
  ~IngestInFlight() { door_.door_ingest_finished(); }
  IngestInFlight(const IngestInFlight&) = delete;
  IngestInFlight& operator=(const IngestInFlight&) = delete;

 private:
  IngestDoor& door_;
};

/// The `created` text of an answered submission; none for a refusal, a missing, null or
/// empty key.
std::optional<std::string> created_key(const core::DispatchReceipt& receipt) {
  if (!receipt.outcome.is_answered()) return std::nullopt;
  js::ValueView created = receipt.outcome.output().if_contains("created");
  if (created == nullptr || created->is_null()) return std::nullopt;
  std::string key = js::js_to_string(*created);
  if (key.empty()) return std::nullopt;
  return key;
}

// The dispatcher answers a failed write of its trace row as a refusal. For the door that
// is a ledger failure, not a handler's verdict on the mail: skipping the mail would
// report a lost mail as a success.
constexpr std::string_view kTraceWriteFailed = "dispatch-trace append failed";

bool refused_by_the_ledger(const core::DispatchReceipt& receipt) {
  return receipt.outcome.is_refused() && receipt.outcome.message().starts_with(kTraceWriteFailed);
}

bool answered_idempotent(const core::DispatchReceipt& receipt) {
  js::ValueView idempotent = receipt.outcome.output().if_contains("idempotent");
  return idempotent != nullptr && idempotent->is_bool() && idempotent->get_bool();
}

json::object container_payload(const std::string& name) {
  json::object payload;
  payload.emplace("name", name);
  payload.emplace("org", "");
  payload.emplace("role", "");
  payload.emplace("status", "workspace");
  return payload;
}

std::vector<std::string> canonical_owner_handles(const std::vector<std::string>& handles) {
  std::vector<std::string> kept;
  for (const std::string& handle : handles) {
    std::optional<std::string> canonical = canonical_address(handle);
    if (!canonical) continue;
    if (std::find(kept.begin(), kept.end(), *canonical) != kept.end()) continue;
    kept.push_back(std::move(*canonical));
  }
  return kept;
}

/// Adds the owner's handles to the container; only a grown list is written.
std::expected<void, std::string> record_owner_handles(core::KlRuntime& runtime, const std::string& container,
                                                      const std::string& name,
                                                      const std::vector<std::string>& handles) {
  std::vector<std::string> stored;
  auto history = runtime.log->index().rows_for_key(container);
  if (!history.empty()) {
    js::ValueView field = history.back()->if_contains("handles");
    if (field != nullptr && field->is_array()) stored = js::js_to_strings(field->get_array());
  }
  std::vector<std::string> merged;
  merged.reserve(stored.size() + handles.size());
  for (const std::vector<std::string>* list : {&std::as_const(stored), &handles}) {
    for (const std::string& handle : *list) {
      if (std::find(merged.begin(), merged.end(), handle) == merged.end()) merged.push_back(handle);
    }
  }
  if (merged.size() > 1) {
    std::stable_sort(merged.begin(), merged.end(), [](const std::string& a, const std::string& b) {
      return js::js_less(a, b);
    });
  }
  if (merged.size() == stored.size()) return {};

  json::object payload;
  payload.emplace("target_id", container);
  for (auto& member : container_payload(name)) payload.emplace(member.key(), std::move(member.value()));
  json::array list;
  for (std::string& handle : merged) list.emplace_back(std::move(handle));
  payload.emplace("handles", std::move(list));
  auto submitted = engine::submit_intent(runtime, "d2.edit-prospect", std::move(payload), kOwner);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  if (submitted->outcome.is_refused()) {
    std::string_view reason = submitted->outcome.message();
    return std::unexpected(js::js_error_text(fmt::format("ingest: could not record the owner handles on '{}': {}",
                                                         container, reason.empty() ? "undefined" : reason)));
  }
  return {};
}

std::optional<std::string> normalised_sent_at(const EnvelopeValues& values) {
  if (!values.sent_at) return std::nullopt;
  std::optional<js::EpochMs> time = js::js_date_parse(*values.sent_at);
  if (!time) return std::nullopt;
  return js::js_iso_string(*time);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

/// What the batch hands to the per-mail writers.
struct BatchRows {
  std::vector<MailArtifact> mails;
  std::vector<EnvelopeItem> envelopes;
  std::vector<DeliveryItem> deliveries;
  /// The stored rows whose text a mail views, and the texts of fields that are not text.
  std::vector<fsl::SharedRow> viewed_rows;
  std::deque<std::string> held_texts;

  // A stored artifact's text as its row holds it: viewed when it is a text, else its
  // ToString text kept here.
  std::string_view stored_content(const fsl::SharedRow& row) {
    viewed_rows.push_back(row);
    js::ValueView value = row->if_contains("raw_content");
    if (value != nullptr && value->is_string()) return value->get_string();
    return held_texts.emplace_back(fsl::row_field_text(*row, "raw_content"));
  }

  // `text` is the batch's mail or the stored row's field, both of which outlive the rows.
  void add_mail(const std::string& artifact, const std::string& container, std::string_view text,
                const EnvelopeValues& values) {
    mails.push_back(MailArtifact{artifact, container, text});
    envelopes.push_back(EnvelopeItem{artifact, values});
  }
  void add_delivery(const std::string& artifact, const EnvelopeValues& values) {
    if (std::optional<ArtifactDelivery> delivery = delivery_from_envelope(values)) {
      deliveries.push_back(DeliveryItem{artifact, std::move(*delivery)});
    }
  }
};

std::string gate_error_text(const core::GateError& error) { return js::js_error_text(error.display()); }

// Every text a source hands over with one mail's envelope, for `visit` to read or repair.
template <class Values, class Visit>
void each_envelope_text(Values& values, Visit& visit) {
  if (values.sent_at) visit(*values.sent_at);
  if (values.participants) {
    for (auto& participant : *values.participants) visit(participant.handle);
  }
  if (values.thread_key) visit(*values.thread_key);
  if (values.source) {
    visit(values.source->provider);
    visit(values.source->id);
    if (values.source->thread_id) visit(*values.source->thread_id);
  }
  if (values.list) {
    visit(values.list->id);
    if (values.list->address) visit(*values.list->address);
  }
}

template <class Mail, class Visit>
void each_mail_text(Mail& mail, Visit& visit) {
  visit(mail.kind);
  if (mail.label) visit(*mail.label);
  visit(mail.content);
  each_envelope_text(mail.envelope, visit);
}

// Every outside text of a batch: the source label, the owner's handles, the tracked
// projects and each mail.
template <class Batch, class Visit>
void each_batch_text(Batch& batch, Visit& visit) {
  visit(batch.source);
  for (auto& handle : batch.owner_handles) visit(handle);
  for (auto& [project, description] : batch.tracked_projects) {
    visit(project);
    visit(description);
  }
  for (auto& mail : batch.mails) each_mail_text(mail, visit);
}

void repair_text(std::string& text) { js::make_valid_utf8(text); }

// The refusal of a batch for what it holds, found before anything is written so that a
// refused batch leaves the ledger as it was. Once its texts are valid UTF-8 a mail has no
// refusal of its own (a mail the attach handler refuses is skipped); a tracked project
// whose label keeps no letter or digit refuses the batch, with the text its seeding
// would give.
std::optional<std::string> input_refusal(const IngestBatch& batch) {
  for (const auto& [project, description] : batch.tracked_projects) {
    if (std::optional<SeedFailure> refusal = unusable_project_name(project)) return refusal->door_text();
  }
  return std::nullopt;
}

}  // namespace

IngestMail make_ingest_mail(std::string kind, std::optional<std::string> label, std::string content,
                            EnvelopeValues reported) {
  // Repaired before the envelope check, which measures the texts in bytes. The content,
  // the mail's largest text by far, is read only by the door, which repairs every text of
  // its batch anyway: one pass over it is enough.
  IngestMail mail{std::move(kind), std::move(label), std::move(content), std::move(reported), 0};
  repair_text(mail.kind);
  if (mail.label) repair_text(*mail.label);
  each_envelope_text(mail.envelope, repair_text);
  ParsedEnvelopeValues parsed = parse_envelope_values(std::move(mail.envelope));
  mail.envelope = std::move(parsed.values);
  mail.dropped_values = parsed.dropped;
  return mail;
}

namespace {

// The text of the artifact that an attach answered with: its first row, the one the
// attach wrote (the artifact's key is the hash of that row's fields, so a mail attached
// again has the same text; later rows under the key are edits).
fsl::SharedRow attached_row(const fsl::FslIndex& ledger, const std::string& artifact) {
  auto history = ledger.rows_for_key(artifact);
  if (history.empty()) throw InternalFault(fmt::format("the attached artifact {} has a row", artifact));
  return history.front();
}

// The rows of one batch, appended within the caller's gate batch. The batch is the
// door's own: each new mail's text goes into its attach intent and is let go there, and
// the rows after it read the text from the artifact's stored row.
std::expected<IngestReceipt, std::string> ingest_batch_rows(core::KlRuntime& runtime, IngestDoor& door,
                                                            IngestBatch& batch) {
  // Every invalid UTF-8 sequence becomes U+FFFD (a text that is valid already is not
  // copied): the gate refuses rows that hold anything else, so one badly encoded mail
  // would fail its batch.
  each_batch_text(batch, repair_text);
  if (std::optional<std::string> refusal = input_refusal(batch)) return std::unexpected(std::move(*refusal));

  IngestReceipt receipt;
  receipt.source = batch.source.empty() ? "unknown" : batch.source;
  receipt.projects_rejected = batch.projects_rejected;
  const std::string& label = receipt.source;
  const std::string container_name = label + ": workspace";

  auto opened = engine::submit_intent(runtime, "d2.create-prospect", container_payload(container_name), kOwner);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::optional<std::string> container = created_key(*opened);
  if (!container) {
    return std::unexpected(js::js_error_text(fmt::format("ingest: could not open a container for source '{}'", label)));
  }

  std::vector<std::string> handles = canonical_owner_handles(batch.owner_handles);
  if (!handles.empty()) {
    if (auto recorded = record_owner_handles(runtime, *container, container_name, handles); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }

  for (const auto& [project, description] : batch.tracked_projects) {
    auto seeded = seed_project_from_name(runtime, kIngestProjectsIntent, project, description);
    if (!seeded) return std::unexpected(seeded.error().door_text());
  }

  // A batch's own arrivals go to an overlay, so the cached index only ever holds what the
  // ledger holds.
  EnvelopeIndex index(door.arrivals().current(*runtime.log), nullptr);
  BatchRows rows;
  std::optional<std::string> first_dropped;
  const fsl::FslIndex& ledger = runtime.log->index();

  for (IngestMail& mail : batch.mails) {
    receipt.envelope_rejected += mail.dropped_values;
    const std::optional<MailSource>& source = mail.envelope.source;
    const std::optional<std::string> sent_at = normalised_sent_at(mail.envelope);
    auto note_dropped = [&](const std::string& artifact) {
      if (mail.dropped_values > 0 && !first_dropped) first_dropped = artifact;
    };

    if (source) {
      if (std::optional<std::string_view> known = index.artifact_for_source(source->provider, source->id)) {
        const std::string artifact(*known);
        note_dropped(artifact);
        if (index.is_first_source(artifact, source->provider, source->id)) {
          ++receipt.duplicates;
        } else {
          ++receipt.redelivered;
          if (!index.is_earlier(artifact, view_of(sent_at))) {
            rows.add_delivery(artifact, mail.envelope);
            continue;
          }
        }
        index.record_arrival(artifact, source->provider, source->id, sent_at);
        auto history = ledger.rows_for_key(artifact);
        if (history.empty()) continue;
        rows.add_mail(artifact, *container, rows.stored_content(history.back()), mail.envelope);
        continue;
      }
    }

    json::object payload;
    payload.reserve(3);
    payload.emplace("prospect_ref", *container);
    payload.emplace("raw_content", mail.content);
    std::string().swap(mail.content);  // the intent's copy is the one kept
    if (mail.label) payload.emplace("label", *mail.label);
    auto attached = engine::submit_intent(runtime, "d2.attach-artifact", std::move(payload), kOwner);
    if (!attached) return std::unexpected(std::move(attached.error()));
    if (refused_by_the_ledger(*attached)) return std::unexpected(js::js_error_text(attached->outcome.message()));
    std::optional<std::string> artifact = created_key(*attached);
    if (!artifact) continue;
    note_dropped(*artifact);
    const bool idempotent = answered_idempotent(*attached);
    if (idempotent && index.first_arrival(*artifact) != nullptr && source) {
      const bool earlier = index.is_earlier(*artifact, view_of(sent_at));
      index.record_arrival(*artifact, source->provider, source->id, sent_at);
      ++receipt.redelivered;
      if (!earlier) {
        rows.add_delivery(*artifact, mail.envelope);
        continue;
      }
      rows.add_mail(*artifact, *container, rows.stored_content(attached_row(ledger, *artifact)), mail.envelope);
      continue;
    }
    if (!idempotent) {
      ++receipt.accepted;
    } else {
      ++receipt.duplicates;
    }
    if (source) index.record_arrival(*artifact, source->provider, source->id, sent_at);
    rows.add_mail(*artifact, *container, rows.stored_content(attached_row(ledger, *artifact)), mail.envelope);
  }

  if (receipt.envelope_rejected != 0) {
    std::string warning = fmt::format("d2 ingest: {} dropped {} envelope value(s) it could not parse in this batch",
                                      label, receipt.envelope_rejected);
    if (first_dropped) warning += fmt::format("; first mail {}", *first_dropped);
    ingest_door_log()->warn("{}", warning);
  }

  // The four writers need the same schemas, registered once here: no row they write
  // registers or changes a schema, so the first writer's registration holds for all.
  if (auto registered = register_recognition_schemas(runtime); !registered) {
    return std::unexpected(gate_error_text(registered.error()));
  }
  const RecognitionSchemasRegistered schemas{};
  ParticipantsByArtifact participants;
  participants_by_ref(participants, rows.envelopes);
  if (auto written = write_address_rows(runtime, schemas, rows.mails, &participants); !written) {
    return std::unexpected(gate_error_text(written.error()));
  }
  CallerVerdicts caller;
  caller_class_by_ref(caller, rows.envelopes);
  if (auto written = write_triage_rows(runtime, schemas, rows.mails, &caller); !written) {
    return std::unexpected(gate_error_text(written.error()));
  }
  if (auto written = write_envelope_rows(runtime, schemas, rows.envelopes); !written) {
    return std::unexpected(gate_error_text(written.error()));
  }
  if (auto written = write_delivery_rows(runtime, schemas, rows.deliveries); !written) {
    return std::unexpected(gate_error_text(written.error()));
  }

  receipt.head = runtime.log->count();
  return receipt;
}

}  // namespace

std::expected<IngestReceipt, std::string> ingest_batch(core::KlRuntime& runtime, IngestDoor& door,
                                                       IngestBatch batch) {
  IngestInFlight in_flight(door);
  // A batch's rows reach the ledger together, with one write and one data sync, and are
  // acknowledged after it; rows written before a failure stay, as they would one by one.
  core::GateBatch together(*runtime.log);
  auto receipt = ingest_batch_rows(runtime, door, batch);
  if (auto committed = together.commit(); !committed) return std::unexpected(gate_error_text(committed.error()));
  if (receipt) door.door_batch_accepted(batch.run_open);
  return receipt;
}

}  // namespace ovik_kl::d2
