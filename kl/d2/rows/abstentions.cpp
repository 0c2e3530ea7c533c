/*
 * Records why a stage declined a subject, and how often it has tried. An abstention row is keyed
 * by stage, subject and reason, while a retry row counts attempts per stage and subject across all
 * reasons. Recording raises the counter if asked and then writes the abstention unless the newest
 * row already says the same; retracting writes marked copies and sets the counter back to zero.
 * Changes are made by writing a further row under the same key, so the readers go by the newest
 * one.
 */
#include "kl/d2/rows/abstentions.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/text_hashes.hpp"
#include "kl/js/json.hpp"
#include "kl/js/number.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The position of a name is the numeric value of its AbstentionStage, in both directions, so the
// order and length must follow the enum.
constexpr std::array<std::string_view, 5> kStageNames = {"article", "marker", "relatedness", "realm", "recognition"};
// Follows the order of AbstentionReason in the same way. The names are also part of
// abstention_key, so renaming one would leave rows already stored under the old key out of reach.
constexpr std::array<std::string_view, 10> kReasonNames = {
    "ungrounded",   "no-grounded-facts",   "over-size",   "malformed-output",  "out-of-realm",
    "out-of-range", "unclassifiable-form", "not-coupled", "declined-by-owner", "unquoted",
};

constexpr std::string_view kAbstentionKind = "abstention";
constexpr std::string_view kRetryKind = "abstention-retry";
constexpr std::size_t kSlugLimit = 48;

// A count read from a row: only a JSON number counts, as ECMAScript `typeof` would say.
std::optional<double> number_member(fsl::RowView row, std::string_view field) {
  return fsl::row_field_optional_number(row, field);
}

// A missing or non-text member counts as different, so a stored row lacking the field is not taken
// as current.
bool text_member_equals(fsl::RowView row, std::string_view field, std::string_view expected) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr && value->is_string() && value->get_string() == expected;
}

// The newest retry row of the stage and subject. The key holds only a 32-bit hash of the
// subject, so over a large mailbox two subjects share a key; a row whose stored subject
// is another one is that subject's counter and never counts for this one.
fsl::SharedRow newest_retry_row(const fsl::FslIndex& index, AbstentionStage stage, std::string_view subject) {
  std::span<const fsl::SharedRow> rows = index.rows_for_key(abstention_retry_key(stage, subject));
  // Searched from the back for the newest match. If subjects A and B share a key and B wrote last,
  // a lookup for A skips B's row and finds A's own count.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (text_member_equals(**row, "subject", subject)) return *row;
  }
  return nullptr;
}

std::expected<void, core::GateError> write_retry_row(core::KlRuntime& runtime, std::string_view intent_id,
                                                     AbstentionStage stage, std::string_view subject,
                                                     double attempts) {
  RowDraft draft(abstention_retry_key(stage, subject), std::string(kRetryKind), std::string(intent_id),
                 fsl::Epistemic::derived);
  draft.force = true;
  draft.payload["stage"] = abstention_stage_name(stage);
  draft.payload["subject"] = subject;
  draft.payload["attempts"] = js::js_number_to_json(attempts);
  // Decided when the row is written and stored with it. Readers trust this flag and do not compare
  // attempts with the cap again.
  draft.payload["settled"] = attempts >= kAbstentionRetryCap;
  auto written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// The reason's name when the ledger's registered "abstention" schema lists it (or lists
// no reasons at all); otherwise the row is stored as "ungrounded" with the real reason
// in front of the detail, so a ledger registered before the reason existed still
// accepts the row.
void fit_reason_to_schema(const core::KlRuntime& runtime, std::string& reason, std::string& detail) {
  // Both strings are changed in place. Without a registered definition they stay as they are.
  const auto* definition = runtime.log->registry().contains(kAbstentionKind, 1);
  if (definition == nullptr) return;
  for (const json::object& field : definition->fields) {
    js::ValueView name = field.if_contains("name");
    if (name == nullptr || !name->is_string() || name->get_string() != "reason") continue;
    js::ValueView allowed = field.if_contains("enum");
    if (allowed == nullptr || !allowed->is_array()) return;
    for (js::ValueView entry : allowed->get_array()) {
      if (entry.is_string() && entry.get_string() == reason) return;
    }
    constexpr std::string_view kFallback = "ungrounded";
    // A reason "unquoted" with detail "x" becomes "ungrounded" with detail "[unquoted] x". If
    // "ungrounded" itself is not listed, nothing changes, since there is no other reason to keep
    // in the detail.
    if (reason != kFallback) {
      detail = fmt::format("[{}] {}", reason, detail);
      reason = kFallback;
    }
    return;
  }
}

}  // namespace

// at() throws for a value outside the table instead of reading past its end.
std::string_view abstention_stage_name(AbstentionStage stage) { return kStageNames.at(static_cast<std::size_t>(stage)); }

std::string_view abstention_reason_name(AbstentionReason reason) {
  return kReasonNames.at(static_cast<std::size_t>(reason));
}

// Gives none for an unknown name. The match is exact, including letter case.
std::optional<AbstentionStage> parse_abstention_stage(std::string_view name) {
  auto found = std::find(kStageNames.begin(), kStageNames.end(), name);
  if (found == kStageNames.end()) return std::nullopt;
  return static_cast<AbstentionStage>(found - kStageNames.begin());
}

std::optional<AbstentionReason> parse_abstention_reason(std::string_view name) {
  auto found = std::find(kReasonNames.begin(), kReasonNames.end(), name);
  if (found == kReasonNames.end()) return std::nullopt;
  return static_cast<AbstentionReason>(found - kReasonNames.begin());
}

// The slug makes the key readable and the digest makes it distinct: two subjects that share their
// first 48 slug characters still differ in the eight hex digits taken from the hash of the whole
// subject.
std::string abstention_key(AbstentionStage stage, std::string_view subject, AbstentionReason reason) {
  std::string slug = slug_keep_case(subject);
  // The slug is ASCII, so bytes and characters agree.
  if (slug.size() > kSlugLimit) slug.resize(kSlugLimit);
  std::string digest = fsl::sha256_prefixed(subject).substr(std::string_view("sha256:").size(), 8);
  return fmt::format("d2:abstain:{}:{}:{}:{}", abstention_stage_name(stage), slug, abstention_reason_name(reason),
                     digest);
}

// Uses the hash in place of the subject, padded to eight hex digits. Subjects can collide here, so
// rows under this key must be checked against their stored subject, as newest_retry_row does.
std::string abstention_retry_key(AbstentionStage stage, std::string_view subject) {
  return fmt::format("ops:abstain-retry:{}:{:08x}", abstention_stage_name(stage), fnv1a_utf16(subject));
}

std::expected<std::string, core::GateError> record_abstention(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const Abstention& abstention, bool with_retry) {
  // Built from the real reason before the schema fallback below can replace it. A row stored as
  // "ungrounded" therefore still sits under its real reason's key, where abstention_open and
  // retract_abstentions look for it.
  std::string key = abstention_key(abstention.stage, abstention.subject, abstention.reason);
  const fsl::FslIndex& index = runtime.log->index();

  // Every refusal reported with the counter counts one attempt, even when the
  // abstention row below turns out to be current already.
  if (with_retry) {
    // The first refusal counts as 1, as does one whose earlier row has no numeric count. A stored
    // 2 becomes 3, and after a retraction has reset the count to 0 the next refusal is 1 again.
    double attempts = 1;
    if (fsl::SharedRow newest = newest_retry_row(index, abstention.stage, abstention.subject)) {
      if (auto previous = number_member(*newest, "attempts")) attempts = *previous + 1;
    }
    auto written = write_retry_row(runtime, intent_id, abstention.stage, abstention.subject, attempts);
    if (!written) return std::unexpected(std::move(written.error()));
  }

  std::string reason(abstention_reason_name(abstention.reason));
  std::string detail = abstention.detail;
  // Must come before the comparison with the newest row. The stored detail may carry the
  // "[reason]" prefix, and comparing it with the bare detail would write a new row on every
  // repeat.
  fit_reason_to_schema(runtime, reason, detail);

  if (fsl::SharedRow newest = fsl::latest_row_by_key(index, key)) {
    fsl::RowView row = *newest;
    // The stage, subject and reason are already fixed by the key, so the parts that can vary are
    // compared: detail, provider and, below, the count. A retracted row is not current, so the
    // same refusal opens it again.
    bool current = !fsl::row_field_is_true(row, "retracted") && text_member_equals(row, "detail", detail) &&
                   text_member_equals(row, "worker_provider", abstention.worker_provider);
    // An abstention without a count accepts whatever count the newest row holds; one with a count
    // needs the same number there.
    if (current && abstention.count) {
      js::ValueView count = row.if_contains("count");
      current = count != nullptr && js::as_non_negative_integer(*count) == abstention.count;
    }
    if (current) return key;
  }

  RowDraft draft(key, std::string(kAbstentionKind), std::string(intent_id), fsl::Epistemic::derived);
  draft.force = true;
  draft.payload["stage"] = abstention_stage_name(abstention.stage);
  draft.payload["subject"] = abstention.subject;
  draft.payload["reason"] = reason;
  draft.payload["detail"] = detail;
  draft.payload["worker_provider"] = abstention.worker_provider;
  draft.payload["retracted"] = false;
  if (abstention.count) draft.payload["count"] = *abstention.count;
  auto written = write_derived_row(runtime, std::move(draft));
  if (!written) return std::unexpected(std::move(written.error()));
  return key;
}

std::expected<std::size_t, core::GateError> retract_abstentions(core::KlRuntime& runtime, std::string_view intent_id,
                                                                AbstentionStage stage, std::string_view subject,
                                                                std::optional<AbstentionReason> reason) {
  std::optional<std::string> only_key;
  // Given a reason, just the row under that exact key is retracted; without one, all open reasons
  // of the stage and subject are.
  if (reason) only_key = abstention_key(stage, subject, *reason);
  std::string_view stage_name = abstention_stage_name(stage);

  std::vector<fsl::SharedRow> open;
  for (fsl::SharedRow& row : fsl::current_rows_of_schema(runtime.log->index(), kAbstentionKind)) {
    if (fsl::row_field_is_true(*row, "retracted")) continue;
    if (fsl::row_field_text(*row, "stage") != stage_name) continue;
    if (fsl::row_field_text(*row, "subject") != subject) continue;
    if (only_key && fsl::row_key(*row) != *only_key) continue;
    open.push_back(std::move(row));
  }
  // Sorted by key so that the order of the writes does not depend on the order in which the index
  // lists the rows.
  std::stable_sort(open.begin(), open.end(), [](const fsl::SharedRow& a, const fsl::SharedRow& b) {
    return js::js_less(fsl::row_key(*a), fsl::row_key(*b));
  });

  std::size_t retracted = 0;
  for (const fsl::SharedRow& row : open) {
    json::object payload;
    // The copy keeps the stage, subject, reason and detail, so a retracted row still tells what
    // was withdrawn. The underscore members are left to the new draft.
    for (js::MemberView member : *row) {
      if (!member.key().starts_with('_')) payload.emplace(member.key(), member.value().to_json());
    }
    payload["retracted"] = true;
    RowDraft draft(std::string(fsl::row_key(*row)), std::string(kAbstentionKind), std::string(intent_id),
                   fsl::Epistemic::derived);
    draft.force = true;
    draft.payload = std::move(payload);
    auto written = write_derived_row(runtime, std::move(draft));
    if (!written) return std::unexpected(std::move(written.error()));
    ++retracted;
  }

  // The counter is shared by all reasons, so retracting one reason resets it for the whole stage
  // and subject. When nothing was open, it is left alone.
  if (retracted > 0) {
    auto reset = write_retry_row(runtime, intent_id, stage, subject, 0);
    if (!reset) return std::unexpected(std::move(reset.error()));
  }
  return retracted;
}

// Gives the count of the open abstention, not a yes or no. The result is 0 when there is no row,
// when the newest is retracted, and when its count is missing or is not a non-negative integer.
std::uint64_t abstention_open(const core::KlRuntime& runtime, AbstentionStage stage, std::string_view subject,
                              AbstentionReason reason) {
  fsl::SharedRow newest = fsl::latest_row_by_key(runtime.log->index(), abstention_key(stage, subject, reason));
  if (!newest || fsl::row_field_is_true(*newest, "retracted")) return 0;
  js::ValueView count = newest->if_contains("count");
  if (count == nullptr) return 0;
  return js::as_non_negative_integer(*count).value_or(0);
}

// A subject without a retry row is not settled, so a first attempt is allowed.
bool abstention_retry_settled(const core::KlRuntime& runtime, AbstentionStage stage, std::string_view subject) {
  fsl::SharedRow newest = newest_retry_row(runtime.log->index(), stage, subject);
  return newest && fsl::row_field_is_true(*newest, "settled");
}

// A pass is pending until one is stored for this projection version, or until the retries for the
// artifact are settled.
bool identity_pass_pending(const core::KlRuntime& runtime, std::string_view artifact_ref,
                           std::uint64_t projection_version, AbstentionStage stage) {
  std::string pass_key = fmt::format("d2:identity-pass:{}", slug_keep_case(artifact_ref));
  if (fsl::SharedRow newest = fsl::latest_row_by_key(runtime.log->index(), pass_key)) {
    // A pass row without a numeric version reads as 0 and so matches projection version 0 alone.
    double stored = number_member(*newest, "_projection_version").value_or(0);
    if (stored == static_cast<double>(projection_version)) return false;
  }
  // The retry subject is the ref as given, not its slug: for "d2:artifact:m1" it is
  // "identity:d2:artifact:m1". The refusals must have been recorded under that same text for their
  // count to be found.
  return !abstention_retry_settled(runtime, stage, fmt::format("identity:{}", artifact_ref));
}

}  // namespace ovik_kl::d2
