/*
 * Turns the `tensions` array of an answer into stored rows, one element at a time. Each element is
 * checked for its topic, status and sides, and then its quote is grounded; the first check that
 * fails records one abstention and the walk moves on. An element that passes is written under a
 * key built from its topic and side refs, and only then are earlier abstentions on its subject
 * retracted. Refusal and retraction use the same tension_subject text, which is how an acceptance
 * reaches the refusals of its topic.
 */
#include "kl/d2/claims/claim_tensions.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
using core::fsl::row_field_text;

// Once checked_sides has returned them, both texts are trimmed and non-empty, so later steps use
// them without another test.
struct Side {
  std::string cited_ref;
  std::string summary;
};

// Two or more sides, each an object with a non-empty trimmed `cited_ref` and `summary`;
// nothing when any side falls short.
std::optional<std::vector<Side>> checked_sides(js::ObjectView tension) {
  js::ValueView sides = tension.if_contains("sides");
  if (sides == nullptr || !sides->is_array() || sides->get_array().size() < 2) return std::nullopt;
  std::vector<Side> checked;
  for (js::ValueView side : sides->get_array()) {
    if (!side.is_object()) return std::nullopt;
    Side taken{core::fsl::row_field_trimmed_text(side.get_object(), "cited_ref"),
               core::fsl::row_field_trimmed_text(side.get_object(), "summary")};
    // Three sides of which one has a blank summary give nothing, although the other two would meet
    // the minimum.
    if (taken.cited_ref.empty() || taken.summary.empty()) return std::nullopt;
    checked.push_back(std::move(taken));
  }
  return checked;
}

struct Refusal {
  AbstentionReason reason;
  std::string detail;
};

// Success means that the refusal was recorded and the caller may go on to the next element; an
// error means that the abstention itself could not be written.
std::expected<void, core::GateError> refuse(core::KlRuntime& runtime, std::string_view worker_provider,
                                            std::string_view intent_id, const std::string& subject,
                                            Refusal refusal) {
  Abstention abstention{.stage = AbstentionStage::recognition,
                        .reason = refusal.reason,
                        .subject = subject,
                        .detail = std::move(refusal.detail),
                        .worker_provider = std::string(worker_provider),
                        .count = std::nullopt};
  auto recorded = record_abstention(runtime, intent_id, abstention, true);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

}  // namespace

std::string claim_tension_key(std::string_view topic, std::span<const std::string> side_refs) {
  // Views are sorted, not the caller's list. Refs given as "m2", "m1" or as "m1", "m2" both hash
  // the topic, "m1" and "m2" on separate lines. Repeats are kept, so two sides citing one mail
  // enter that ref twice.
  std::vector<std::string_view> refs(side_refs.begin(), side_refs.end());
  // UTF-16 order departs from byte order when a character above U+FFFF meets one from U+E000 to
  // U+FFFF; a plain byte sort would give such refs another key.
  std::ranges::stable_sort(refs, js::js_less);
  std::string text(topic);
  text.push_back('\n');
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += refs[i];
  }
  return std::string(kClaimTensionKeyPrefix) + core::fsl::sha256_hex(text);
}

std::string tension_subject(std::string_view topic) {
  // Trimming here lets a caller pass raw text. All blank topics share the one subject
  // "tension:(none)".
  const std::string_view trimmed = js::js_trim(topic);
  return "tension:" + (trimmed.empty() ? std::string("(none)") : std::string(trimmed));
}

std::expected<std::uint64_t, core::GateError> apply_tensions(core::KlRuntime& runtime,
                                                             std::string_view worker_provider,
                                                             std::string_view intent_id,
                                                             const json::object& answer, GroundingTexts& mail_texts,
                                                             std::uint64_t& folded_quotes) {
  js::ValueView tensions = answer.if_contains("tensions");
  if (tensions == nullptr || !tensions->is_array()) return 0;
  std::uint64_t written = 0;
  for (js::ValueView element : tensions->get_array()) {
    // An element that is not an object is passed over without an abstention, unlike the refusals
    // below.
    if (!element.is_object()) continue;
    js::ObjectView tension = element.get_object();
    const std::string topic = core::fsl::row_field_trimmed_text(tension, "topic");
    const std::string subject = tension_subject(topic);
    // Each check below uses this the same way: if recording fails, the error leaves the function;
    // otherwise the loop continues. No row has been written for the element at that point.
    auto refused = [&](AbstentionReason reason, std::string detail) {
      return refuse(runtime, worker_provider, intent_id, subject, Refusal{reason, std::move(detail)});
    };

    if (topic.empty()) {
      if (auto done = refused(AbstentionReason::malformed_output, "empty topic \u2014 a tension names the fight"); !done)
        return std::unexpected(std::move(done.error()));
      continue;
    }
    // Trimmed but case-sensitive: " resolved " passes and is stored without its blanks, while
    // "Resolved" is refused.
    const std::string status = core::fsl::row_field_trimmed_text(tension, "status");
    if (status != "resolved" && status != "unresolved") {
      if (auto done = refused(AbstentionReason::malformed_output,
                              "status \"" + status + "\" not one of unresolved/resolved");
          !done)
        return std::unexpected(std::move(done.error()));
      continue;
    }
    std::optional<std::vector<Side>> sides = checked_sides(tension);
    if (!sides) {
      if (auto done = refused(AbstentionReason::malformed_output,
                              "sides must have two or more entries, each with cited_ref and summary");
          !done)
        return std::unexpected(std::move(done.error()));
      continue;
    }
    // Unlike the side texts, the citation and the quote are read untrimmed. The same two strings
    // are grounded and then stored, so the row's quote is the one its span was found for.
    const std::string cited_ref = row_field_text(tension, "cited_ref");
    const std::string quote = row_field_text(tension, "quote");
    auto grounded = mail_texts.ground(cited_ref, quote);
    if (!grounded) {
      if (auto done = refused(AbstentionReason::ungrounded,
                              "tension quote ungrounded (" + std::string(ground_failure_word(grounded.error().kind)) +
                                  "): " + grounded.error().message);
          !done)
        return std::unexpected(std::move(done.error()));
      continue;
    }
    // Raised before the row is written, so the count already includes this quote if the write
    // below fails.
    if (grounded->folded) ++folded_quotes;

    std::vector<std::string> side_refs;
    json::array side_values;
    for (Side& side : *sides) {
      // The ref is copied for the key before the next line moves it into the stored object; in the
      // other order the key would be built from moved-from strings. The stored sides keep the
      // answer's order, and only the key sorts them.
      side_refs.push_back(side.cited_ref);
      side_values.push_back(json::object{{"cited_ref", std::move(side.cited_ref)}, {"summary", std::move(side.summary)}});
    }
    RowDraft draft(claim_tension_key(topic, side_refs), std::string(kClaimTensionKind), std::string(intent_id),
                   core::fsl::Epistemic::inferred);
    // A re-statement with equal content must still be appended as a new version; an unforced row
    // that is already current would be reported unchanged.
    draft.force = true;
    draft.with_fields(json::object{{"topic", topic},
                                   {"status", status},
                                   {"sides", std::move(side_values)},
                                   {"cited_ref", cited_ref},
                                   {"cited_quote", quote},
                                   {"cited_span", cited_span_value(grounded->start, grounded->end)},
                                   {"worker_provider", worker_provider}});
    if (auto row = write_derived_row(runtime, std::move(draft)); !row) return std::unexpected(std::move(row.error()));
    // Retracting after the write means that a failed write leaves the earlier refusals standing. A
    // tension once refused for its status and now accepted under the same topic clears that
    // abstention here.
    if (auto cleared = retract_abstentions(runtime, intent_id, AbstentionStage::recognition, subject, std::nullopt);
        !cleared)
      return std::unexpected(std::move(cleared.error()));
    // Reached only when both the row and the retraction went through: three elements of which one
    // is refused return 2.
    ++written;
  }
  return written;
}

}  // namespace ovik_kl::d2
