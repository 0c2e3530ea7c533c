/*
 * Judges each mail as bulk or not and writes up to two rows for it: a triage row with the verdict,
 * and a form row that cites a header line. For each mail, the newest stored triage row and the
 * caller's verdict, if any, decide whether a new verdict is due; the form then follows from the
 * new verdict or, without one, from the stored row. A repeated call with the same input therefore
 * writes nothing new. The reading side folds the triage rows back into one summary per artifact.
 */
#include "kl/d2/intake/triage.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/json.hpp"
#include "kl/js/regex.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// This text is both written to form rows and compared with stored ones. If it changed, form rows
// already stored would count as another worker's and would no longer be replaced.
constexpr std::string_view kRuleWorker = "rule";
constexpr std::string_view kFormRealm = "business-ground";

// The most of its cleaned text's buffer a thread keeps for its next mail's verdict: a sync
// judges mail after mail of a few to some hundred kilobytes, and one very long mail does
// not leave its size held.
constexpr std::size_t kKeptCleanTextCapacity = std::size_t{1} << 20;

// Shared by both public signals, which differ only in the bulk value and the signal name. The
// evidence and both lengths come from the text alone.
TriageVerdict verdict_of(std::string_view raw_content, bool bulk, std::string_view signal) {
  TriageVerdict verdict;
  verdict.bulk = bulk;
  verdict.signals.emplace_back(signal);
  verdict.evidence = triage_evidence_line(raw_content);
  verdict.raw_chars = js::utf16_length(raw_content);
  thread_local std::string clean;
  normalize_mail_text_into(clean, raw_content);
  verdict.clean_chars = js::utf16_length(clean);
  // Swapping with an empty string gives the memory back; clear() would keep the capacity.
  if (clean.capacity() > kKeptCleanTextCapacity) std::string().swap(clean);
  return verdict;
}

// An empty answer means either no match or a capture that is blank after trimming; callers cannot
// tell the two apart.
std::string first_capture_trimmed(const js::LazyRegex& pattern, std::string_view text) {
  std::optional<js::RegexMatch> found = pattern->first_match(text);
  if (!found) return std::string();
  return std::string(js::js_trim(found->group(1)));
}

// A citation: start and end count UTF-16 units of the mail's raw text, and end is exclusive.
struct Quote {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The quote at its first occurrence in the text, or at 0 when it does not occur.
Quote quote_at_first_occurrence(std::string_view text, std::string quote) {
  // The find answers a byte offset, so the text before it is measured to get UTF-16 units: a quote
  // after an emoji and a space stands at byte 5 but starts at unit 3. An empty quote is found at 0
  // and gets the span 0 to 0.
  const std::size_t at = text.find(quote);
  Quote placed;
  placed.start = at == std::string_view::npos ? 0 : js::utf16_length(text.substr(0, at));
  placed.end = placed.start + js::utf16_length(quote);
  // The quote is moved only after its length has been taken for the end.
  placed.text = std::move(quote);
  return placed;
}

// Takes the Subject line when there is one, else the From line. With neither, the quote is empty
// and its span is 0 to 0.
Quote email_quote(std::string_view text) {
  const bool has_subject = TRIAGE_SUBJECT_LINE_RE->is_match(text);
  return quote_at_first_occurrence(
      text, first_capture_trimmed(has_subject ? TRIAGE_SUBJECT_LINE_RE : TRIAGE_FROM_LINE_RE, text));
}

// The evidence line where the quote grounding finds it, else where it stands literally,
// else the first From line.
Quote bulk_quote(std::string_view text) {
  // The evidence comes from the unfolded header, so it need not stand literally in the text: a
  // Subject of x with folded on its next line gives "Subject: x folded". That is why several ways
  // of placing it are tried.
  std::string evidence = triage_evidence_line(text);
  if (auto grounded = ground_quote(text, evidence)) return Quote{std::move(evidence), grounded->start, grounded->end};
  if (text.find(evidence) != std::string_view::npos) return quote_at_first_occurrence(text, std::move(evidence));
  return quote_at_first_occurrence(text, first_capture_trimmed(TRIAGE_FROM_LINE_RE, text));
}

// A row whose signals are missing or not an array counts as not given by the caller, so a later
// verdict may replace it.
bool signals_hold_caller_class(fsl::RowView row) {
  js::ValueView signals = row.if_contains("signals");
  if (signals == nullptr || !signals->is_array()) return false;
  for (const std::string& signal : js::js_to_strings(signals->get_array())) {
    if (signal == kCallerClassSignal) return true;
  }
  return false;
}

// A missing or non-boolean field matches neither true nor false. Such a row never equals a given
// verdict, and read as a stored verdict it is not bulk.
bool bulk_is(fsl::RowView row, bool bulk) {
  js::ValueView stored = row.if_contains("bulk");
  return stored != nullptr && stored->is_bool() && stored->get_bool() == bulk;
}

bool is_projection_version(fsl::RowView row, std::uint64_t version) {
  js::ValueView stored = row.if_contains("_projection_version");
  return stored != nullptr && stored->is_number() && js::number_as_double(*stored) == static_cast<double>(version);
}

// Answers no value for a missing or unfit field, so that a summary can tell an unknown length from
// a length of 0.
std::optional<std::uint64_t> non_negative_integer(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr) return std::nullopt;
  return js::as_non_negative_integer(*value);
}

}  // namespace

TriageVerdict triage_read_all_signal(std::string_view raw_content) {
  return verdict_of(raw_content, false, kReadAllSignal);
}

TriageVerdict triage_caller_class_signal(std::string_view raw_content, bool bulk) {
  return verdict_of(raw_content, bulk, kCallerClassSignal);
}

std::string triage_evidence_line(std::string_view raw_content) {
  const std::string head = mail_head(raw_content);
  std::string from = first_capture_trimmed(QUOTED_FROM_LINE_RE, head);
  if (!from.empty()) return from;
  // When the head is a single line, the find answers npos and the substring takes all of it; an
  // empty head gives an empty line.
  const std::size_t feed = head.find('\n');
  return std::string(js::js_trim(std::string_view(head).substr(0, feed)));
}

std::string triage_key(std::string_view artifact_ref) { return artifact_row_key(kTriageKeyPrefix, artifact_ref); }

std::string form_key(std::string_view artifact_ref) { return artifact_row_key(kFormKeyPrefix, artifact_ref); }

std::expected<std::uint64_t, core::GateError> write_triage_rows(core::KlRuntime& runtime,
                                                                std::span<const MailArtifact> mails,
                                                                const CallerVerdicts* caller) {
  // Registration comes before the first row, and an error here returns with nothing written. The
  // tag argument below then selects the overload that does the work.
  if (auto registered = register_recognition_schemas(runtime); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return write_triage_rows(runtime, RecognitionSchemasRegistered{}, mails, caller);
}

std::expected<std::uint64_t, core::GateError> write_triage_rows(core::KlRuntime& runtime,
                                                                RecognitionSchemasRegistered,
                                                                std::span<const MailArtifact> mails,
                                                                const CallerVerdicts* caller) {
  // Holds pointers into the caller's mails, so the mail texts are not copied.
  const std::vector<const MailArtifact*> ordered = in_artifact_ref_order(mails);

  const fsl::FslIndex& index = runtime.log->index();
  std::uint64_t written = 0;
  for (const MailArtifact* mail : ordered) {
    const std::string_view text = mail->raw_content;
    std::string key = triage_key(mail->artifact_ref);
    const fsl::SharedRow current = fsl::latest_row_by_key(index, key);
    const bool current_from_caller = current != nullptr && signals_hold_caller_class(*current);

    // Three states matter here: no value means the caller said nothing about this mail, which is
    // not the same as a verdict of false.
    std::optional<bool> given;
    if (caller != nullptr) {
      if (auto found = caller->find(mail->artifact_ref); found != caller->end()) given = found->second;
    }
    std::optional<TriageVerdict> verdict;
    // A given verdict is skipped only if the stored row has the same bulk value and also came from
    // the caller. A stored read-all row with false is thus rewritten when the caller says false,
    // which protects it from later read-all verdicts.
    if (given) {
      if (!(current != nullptr && bulk_is(*current, *given) && current_from_caller)) {
        verdict = triage_caller_class_signal(text, *given);
      }
    } else if (!current_from_caller &&
               !(current != nullptr && is_projection_version(*current, kTriageProjectionVersion))) {
      // The caller's earlier verdict stands, and so does a verdict of this projection.
      verdict = triage_read_all_signal(text);
    }

    // Kept outside the branch because a bulk verdict's quote serves twice, as the triage row's
    // evidence and as the form row's citation, so the two agree.
    std::optional<Quote> quote;
    if (verdict) {
      if (verdict->bulk) {
        quote = bulk_quote(text);
        verdict->evidence = quote->text;
      }
      json::object fields;
      fields.reserve(7);
      fields.emplace("artifact_ref", mail->artifact_ref);
      fields.emplace("bulk", verdict->bulk);
      fields.emplace("signals", js::text_array(verdict->signals));
      fields.emplace("evidence", verdict->evidence);
      fields.emplace("raw_chars", verdict->raw_chars);
      fields.emplace("clean_chars", verdict->clean_chars);
      fields.emplace("strip_version", kMailTextStripVersion);
      RowDraft draft =
          RowDraft(std::move(key), std::string(kTriageKind), std::string(kTriageIntentId), fsl::Epistemic::derived)
              .with_fields(std::move(fields));
      draft.projection_version = kTriageProjectionVersion;
      draft.force = true;
      auto outcome = write_derived_row(runtime, std::move(draft));
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      // Form rows are not counted, so a call that writes only a form row answers 0.
      ++written;
    }

    // The current row was read before the write above, so a fresh verdict must win over it. With
    // no verdict and no usable stored value, the form is the plain email one.
    const bool bulk_form = verdict ? verdict->bulk : (current != nullptr && bulk_is(*current, true));
    const std::string_view form = bulk_form ? "bulk-email" : "email";

    std::string form_row_key = form_key(mail->artifact_ref);
    const fsl::SharedRow current_form = fsl::latest_row_by_key(index, form_row_key);
    if (current_form != nullptr) {
      js::ValueView worker = current_form->if_contains("worker_provider");
      // A form row with a missing or non-text worker is kept too, just like one from a model.
      if (worker == nullptr || !worker->is_string() || worker->get_string() != kRuleWorker) continue;
      js::ValueView stored_form = current_form->if_contains("form");
      // An unchanged form keeps its row, citation included. The quote is worked out only after
      // this point, which spares skipped mails the search.
      if (stored_form != nullptr && stored_form->is_string() && stored_form->get_string() == form) continue;
    }
    if (!quote) quote = bulk_form ? bulk_quote(text) : email_quote(text);

    json::object fields;
    fields.reserve(7);
    fields.emplace("artifact_ref", mail->artifact_ref);
    fields.emplace("prospect_ref", mail->prospect_ref);
    fields.emplace("form", form);
    fields.emplace("cited_quote", quote->text);
    fields.emplace("cited_span", cited_span_value(quote->start, quote->end));
    fields.emplace("realm", kFormRealm);
    fields.emplace("worker_provider", kRuleWorker);
    RowDraft draft = RowDraft(std::move(form_row_key), std::string(kFormKind), std::string(kTriageIntentId),
                              fsl::Epistemic::derived)
                         .with_fields(std::move(fields));
    // Reached with a form row in place only when it is the rules' own and its form differs, so
    // force is set just for that replacement.
    draft.force = current_form != nullptr;
    auto outcome = write_derived_row(runtime, std::move(draft));
    // The triage row written for this mail stays. The next call for the mail finds the form row
    // still missing or outdated and writes it from the stored verdict.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
  }
  return written;
}

core::OrderedTextMap<TriageSummary> triage_by_artifact(const fsl::FslIndex& index) {
  core::OrderedTextMap<TriageSummary> summaries;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, kTriageKind)) {
    js::ValueView ref = row->if_contains("artifact_ref");
    // A row whose ref is absent, null or empty as text has no artifact to be filed under.
    if (ref == nullptr || ref->is_null()) continue;
    std::string artifact_ref = js::js_to_string(*ref);
    if (artifact_ref.empty()) continue;
    TriageSummary summary;
    summary.bulk = bulk_is(*row, true);
    if (js::ValueView signals = row->if_contains("signals"); signals != nullptr && signals->is_array()) {
      summary.signals = js::js_to_strings(signals->get_array());
    }
    summary.evidence = fsl::row_field_text(*row, "evidence");
    summary.raw_chars = non_negative_integer(*row, "raw_chars");
    summary.clean_chars = non_negative_integer(*row, "clean_chars");
    // A later row for the same ref replaces the earlier summary, so the last row read wins.
    summaries.put(std::move(artifact_ref), std::move(summary));
  }
  return summaries;
}

}  // namespace ovik_kl::d2
