/*
 * Turns a model's answer and the outcome of a render into rows. The check walks an answer unit by
 * unit and queues an abstention for what it drops, so a bad sentence costs only itself. Queued
 * writes are plain values that touch no runtime until run_article_write is called with them. The
 * basis hash binds claim keys to article content, and a caller compares it with a stored one to
 * see whether anything moved.
 */
#include "kl/d2/claims/subject_article_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/claims/claim_lists.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

constexpr std::size_t kSnippetUnits = 60;
constexpr std::string_view kCitationMarkup = "d2:claim:";

std::string snippet(std::string_view text) { return js::utf16_slice(text, 0, kSnippetUnits); }

json::array text_array(std::span<const std::string> texts) {
  json::array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

// The message of the first rule the unit breaks, or nothing when it stands.
std::optional<std::string> unit_drop_message(const SubjectArticleSentence& unit,
                                             const core::OrderedTextSet& live_claims) {
  // The order of the rules matters for the message. Blank text goes first because the other
  // messages quote the text, and the test for missing refs goes before the search for dead ones,
  // since a unit without refs would leave that list empty and pass.
  if (js::js_trim(unit.text).empty()) return std::string("sentence with empty text dropped");
  if (unit.claim_refs.empty()) {
    return fmt::format("sentence \"{}\" cites no claim — prose the claims cannot back", snippet(unit.text));
  }
  // Gathers all the dead refs, so one message names them together. A single dead ref drops the
  // unit even when its other refs are live: with refs A and B and only A live, the unit goes and
  // the message names B. The views point into the unit's own refs, which outlive the formatting.
  std::vector<std::string_view> dead;
  for (const std::string& ref : unit.claim_refs) {
    if (!live_claims.contains(ref)) dead.push_back(ref);
  }
  if (!dead.empty()) {
    return fmt::format("sentence \"{}\" cites {} — dead, foreign-subject, or never minted", snippet(unit.text),
                       fmt::join(dead, ", "));
  }
  // A plain substring search, so the prefix counts wherever it stands, also inside a word or
  // without a complete key after it.
  if (unit.text.find(kCitationMarkup) != std::string::npos) {
    return fmt::format(
        "sentence \"{}\" carries citation markup in its prose — refs are metadata beside the text, never in it",
        snippet(unit.text));
  }
  return std::nullopt;
}

}  // namespace

std::string subject_article_key(std::string_view slug) { return fmt::format("d2:subject-article:{}", slug); }

std::string subject_article_abstention_subject(std::string_view slug) {
  return fmt::format("subject-article:{}", slug);
}

SubjectArticleWrite subject_article_write(std::string_view slug, std::uint64_t version, std::string_view intent_id,
                                          json::object payload) {
  return SubjectArticleWrite{std::string(slug), version, std::string(intent_id), std::move(payload)};
}

ArticleAbstentionWrite article_abstention(std::string_view intent_id, std::string_view slug, AbstentionReason reason,
                                          std::string_view detail, std::string_view worker_provider) {
  return ArticleAbstentionWrite{std::string(intent_id), std::string(slug), reason, std::string(detail),
                                std::string(worker_provider)};
}

std::expected<std::optional<fsl::SharedRow>, core::GateError> run_article_write(core::KlRuntime& runtime,
                                                                               const PendingArticleWrite& write) {
  // The three alternatives are tried in turn and the last is taken with std::get, which throws on
  // any other type. A new alternative in PendingArticleWrite therefore needs its own branch above
  // that line.
  if (const auto* article = std::get_if<SubjectArticleWrite>(&write)) {
    RowDraft draft(subject_article_key(article->slug), std::string(kSubjectArticleKind), article->intent_id,
                   fsl::Epistemic::derived);
    // The write is const, so its payload is copied into the draft and the same pending write stays
    // intact after the run.
    draft.payload = article->payload;
    draft.version = article->version;
    draft.force = true;
    return write_derived_row(runtime, std::move(draft));
  }
  if (const auto* retraction = std::get_if<ArticleRetractionWrite>(&write)) {
    auto retracted = retract_abstentions(runtime, retraction->intent_id, AbstentionStage::article,
                                         subject_article_abstention_subject(retraction->slug), std::nullopt);
    if (!retracted) return std::unexpected(std::move(retracted.error()));
    // Success without a row: the inner optional is empty while the outer expected holds a value,
    // which keeps "nothing stored" apart from a gate error.
    return std::optional<fsl::SharedRow>();
  }
  const auto& abstention = std::get<ArticleAbstentionWrite>(write);
  Abstention record{AbstentionStage::article, abstention.reason, subject_article_abstention_subject(abstention.slug),
                    abstention.detail, abstention.worker_provider, std::nullopt};
  auto recorded = record_abstention(runtime, abstention.intent_id, record, /*with_retry=*/false);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return std::optional<fsl::SharedRow>();
}

std::vector<SubjectArticleElement> check_article_elements(std::span<const SubjectArticleElement> answer,
                                                          std::string_view intent_id, std::string_view slug,
                                                          const core::OrderedTextSet& live_claims,
                                                          std::string_view worker_provider,
                                                          std::vector<PendingArticleWrite>& pending,
                                                          std::uint64_t& drops) {
  // Queues the abstention and counts it in one place, so the growth of `drops` matches the
  // ungrounded abstentions added here. Both are the caller's and are added to, never reset, so
  // they can run on over several answers.
  auto drop = [&](std::string detail) {
    pending.emplace_back(article_abstention(intent_id, slug, AbstentionReason::ungrounded, detail, worker_provider));
    ++drops;
  };
  std::vector<SubjectArticleElement> kept_elements;
  for (const SubjectArticleElement& element : answer) {
    std::vector<SubjectArticleSentence> kept;
    for (SubjectArticleSentence& unit : element_citation_units(element)) {
      if (std::optional<std::string> message = unit_drop_message(unit, live_claims)) {
        drop(std::move(*message));
      } else {
        kept.push_back(std::move(unit));
      }
    }
    // The element's own drop comes on top of those of its units: an element with two sentences
    // that both fail queues three abstentions and adds 3 to `drops`.
    if (kept.empty()) {
      drop(fmt::format("element \"{}\" kept no sentence and is dropped", snippet(element.text)));
      continue;
    }
    // The element is rebuilt from the kept sentences alone and takes only its kind from the
    // answer, so its text cannot keep a sentence that was dropped.
    kept_elements.push_back(element_from_sentences(element.kind, std::move(kept)));
  }
  return kept_elements;
}

// The hash depends on the order of the keys as given; nothing is sorted here, so callers must pass
// both key lists in a stable order or equal sets will hash differently.
std::string article_basis(std::span<const std::string> claim_keys, std::span<const std::string> extra_keys,
                          std::span<const SubjectArticleElement> elements) {
  json::array basis;
  basis.emplace_back(text_array(claim_keys));
  // With claims [a], no extras and no elements the hashed array is [["a"],[]]; with the extra key
  // x it is [["a"],["x"],[]]. A subject without extras thus hashes as two lists.
  if (!extra_keys.empty()) basis.emplace_back(text_array(extra_keys));
  basis.emplace_back(basis_element_objects(elements));
  return fsl::sha256_hex(value_text(basis));
}

json::object empty_article_payload(std::string_view slug, std::string_view worker_provider) {
  json::object payload;
  payload.emplace("slug", slug);
  payload.emplace("elements", json::array());
  payload.emplace("uncovered", json::array());
  // The same value a render computes for a subject with no live claims, no extra keys and no
  // standing elements, so a later render of the emptied article finds its basis unchanged.
  payload.emplace("basis", article_basis({}, {}, {}));
  payload.emplace("worker_provider", worker_provider);
  return payload;
}

}  // namespace ovik_kl::d2
