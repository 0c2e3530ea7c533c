/*
 * Carries the judge's decisions between TermVerdict records and stored rows, and answers what is
 * already decided for a slug. On the way out, term_verdict_payload feeds term_verdict_row. On the
 * way in, project_term_verdicts passes the current rows through term_verdict_from_row and groups
 * them by slug, and the three queries at the end work on that map alone. The enum values double as
 * indexes into the word tables, so a table and its enum have to keep the same order.
 */
#include "kl/d2/projects/term_verdicts.hpp"

#include <array>
#include <cstddef>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/key_builders.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;
namespace fsl = core::fsl;

namespace {

// Indexed by the enum value. The empty last word stands for `none`: the payload writes it and
// term_verdict_from_row turns an empty meaning back into `none`.
constexpr std::array<std::string_view, 4> kMeaningWords = {"coined", "known", "common", ""};
constexpr std::array<std::string_view, 3> kOwnershipWords = {"owns", "other", ""};
// Used in both directions: by index when writing, and by search when reading, where the position
// found becomes the enum value. There is no empty word, because a row without a decision is not a
// verdict.
constexpr std::array<std::string_view, 4> kDecisionWords = {"adopt", "ask", "wait", "drop"};
// Only membership counts here; the order carries no meaning.
constexpr std::array<std::string_view, 4> kStopWords = {"numeric", "other-program", "names-another", "identity"};

/// A non-negative integer written without fraction or exponent: Boost.JSON gives such a
/// literal an integer kind and every other number the double kind.
std::uint64_t count_member(js::ObjectView counts, std::string_view name) {
  js::ValueView value = counts.if_contains(name);
  if (value == nullptr) return 0;
  // Both integer kinds have to be accepted: a parsed 7 is int64, while a count put in from a
  // std::uint64_t is uint64. A negative such as -1 falls through to 0.
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return 0;
}

bool flag_member(js::ObjectView counts, std::string_view name) {
  js::ValueView value = counts.if_contains(name);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// Takes integer and double kinds alike, unlike count_member, so a stored 1 reads as 1.0. Missing
// or non-numeric members read 0.
double number_member(fsl::RowView row, std::string_view name) {
  js::ValueView value = row.if_contains(name);
  return value != nullptr && value->is_number() ? value->to_number<double>() : 0.0;
}

std::optional<std::string> truthy_member(fsl::RowView row, std::string_view name) {
  return fsl::row_field_truthy_text(row, name);
}

// Null when the slug has no verdicts, which the queries below turn into an empty result.
const std::vector<TermVerdict>* verdicts_of(const TermVerdictMap& verdicts, std::string_view slug) {
  return verdicts.find(slug);
}

}  // namespace

std::string_view term_meaning_text(TermMeaning meaning) { return kMeaningWords[static_cast<std::size_t>(meaning)]; }
std::string_view term_ownership_text(TermOwnership owns) { return kOwnershipWords[static_cast<std::size_t>(owns)]; }
std::string_view term_decision_text(TermDecision decision) {
  return kDecisionWords[static_cast<std::size_t>(decision)];
}

TermKind parse_term_kind(std::string_view text) {
  // `none` serves as the loop bound, so the real kinds have to be numbered from 0 without gaps and
  // stay below it. A kind placed after `none` would never be recognised.
  for (std::size_t i = 0; i < static_cast<std::size_t>(TermKind::none); ++i) {
    if (term_kind_text(static_cast<TermKind>(i)) == text) return static_cast<TermKind>(i);
  }
  return TermKind::none;
}

double term_score(const TermCounts& counts) {
  // The counts become doubles before they are added, so a large sum cannot wrap, and the 1.0 keeps
  // 0/0 out. With 3 inside and 2 outside the score is 3 / 6 = 0.5; with 3 inside and none outside
  // it is 0.75.
  const double inside = static_cast<double>(counts.inside);
  return inside / (inside + static_cast<double>(counts.outside) + 1.0);
}

json::object term_counts_to_json(const TermCounts& counts) {
  json::object out;
  out.emplace("inside", counts.inside);
  out.emplace("outside", counts.outside);
  out.emplace("other_programs", counts.other_programs);
  out.emplace("names_another", counts.names_another);
  out.emplace("identity", counts.identity);
  return out;
}

TermCounts term_counts_from_json(js::ValueView value) {
  TermCounts counts;
  if (value == nullptr || !value->is_object()) return counts;
  js::ObjectView object = value->get_object();
  counts.inside = count_member(object, "inside");
  counts.outside = count_member(object, "outside");
  counts.other_programs = count_member(object, "other_programs");
  counts.names_another = flag_member(object, "names_another");
  counts.identity = flag_member(object, "identity");
  return counts;
}

// An empty kind word would leave a space at the end, which the trim removes.
std::string judge_reading_text(TermMeaning meaning, TermKind kind) {
  std::string text = "the judge reads it as ";
  text += term_meaning_text(meaning);
  text += ' ';
  text += term_kind_text(kind);
  return std::string(js::js_trim(text));
}

// Boost.JSON keeps members in insertion order, so the order of these calls is the order in the
// stored text. Absent optionals are left out rather than written as null.
json::object term_verdict_payload(const TermVerdict& verdict) {
  json::object payload;
  payload.emplace("slug", verdict.slug);
  payload.emplace("term", verdict.term);
  payload.emplace("wording", verdict.wording);
  payload.emplace("meaning", term_meaning_text(verdict.meaning));
  payload.emplace("owns", term_ownership_text(verdict.owns));
  payload.emplace("kind", term_kind_text(verdict.kind));
  payload.emplace("confidence", js::js_number_to_json(verdict.confidence));
  payload.emplace("counts", term_counts_to_json(verdict.counts));
  payload.emplace("score", js::js_number_to_json(verdict.score));
  payload.emplace("decision", term_decision_text(verdict.decision));
  if (verdict.stop) payload.emplace("stop", *verdict.stop);
  if (verdict.cited_ref) payload.emplace("cited_ref", *verdict.cited_ref);
  if (verdict.cited_quote) payload.emplace("cited_quote", *verdict.cited_quote);
  return payload;
}

DerivedWrite term_verdict_row(core::KlRuntime& runtime, std::string_view intent_id, const TermVerdict& verdict) {
  // The key takes the slug and the term but not the wording, so two spellings of one term share a
  // key and the newer row stands.
  RowDraft draft(term_verdict_key(verdict.slug, verdict.term), std::string(kTermVerdictKind), std::string(intent_id),
                 fsl::Epistemic::inferred);
  draft.version = kTermVerdictVersion;
  draft.force = true;
  draft.with_fields(term_verdict_payload(verdict));
  return write_derived_row(runtime, std::move(draft));
}

// Strict about meaning and decision, where an unknown word rejects the row, and lenient elsewhere,
// where an unreadable value falls back to `none`, zero or nothing.
std::optional<TermVerdict> term_verdict_from_row(fsl::RowView row) {
  TermVerdict verdict;
  verdict.slug = fsl::row_field_text(row, "slug");
  verdict.term = fsl::row_field_text(row, "term");
  verdict.wording = fsl::row_field_text(row, "wording");

  const std::string meaning = fsl::row_field_text(row, "meaning");
  if (meaning == "coined") {
    verdict.meaning = TermMeaning::coined;
  } else if (meaning == "known") {
    verdict.meaning = TermMeaning::known;
  } else if (meaning == "common") {
    verdict.meaning = TermMeaning::common;
  } else if (meaning.empty()) {
    // Verdicts decided by a hard stop are stored with an empty meaning, so this branch lets them
    // survive the round trip.
    verdict.meaning = TermMeaning::none;
  } else {
    return std::nullopt;
  }

  const std::string owns = fsl::row_field_text(row, "owns");
  verdict.owns = owns == "owns" ? TermOwnership::owns : owns == "other" ? TermOwnership::other : TermOwnership::none;
  verdict.kind = parse_term_kind(fsl::row_field_text(row, "kind"));
  verdict.confidence = number_member(row, "confidence");
  verdict.score = number_member(row, "score");
  verdict.counts = term_counts_from_json(row.if_contains("counts"));

  js::ValueView decision = row.if_contains("decision");
  if (decision == nullptr || decision->is_null()) return std::nullopt;
  const std::string decision_word = js::js_to_string(*decision);
  // The record's decision defaults to `drop`, so this flag is what keeps an unreadable word from
  // passing as a real drop.
  bool known_decision = false;
  for (std::size_t i = 0; i < kDecisionWords.size(); ++i) {
    if (kDecisionWords[i] == decision_word) {
      verdict.decision = static_cast<TermDecision>(i);
      known_decision = true;
    }
  }
  if (!known_decision) return std::nullopt;

  if (std::optional<std::string> stop = truthy_member(row, "stop")) {
    // A word outside kStopWords leaves the stop unset but keeps the verdict, which the queries
    // then sort by its decision alone.
    for (std::string_view word : kStopWords) {
      if (word == *stop) verdict.stop = std::move(stop);
    }
  }
  verdict.cited_ref = truthy_member(row, "cited_ref");
  verdict.cited_quote = truthy_member(row, "cited_quote");
  return verdict;
}

TermVerdictMap project_term_verdicts(const fsl::FslIndex& index) {
  TermVerdictMap verdicts;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index, kTermVerdictKind)) {
    std::optional<TermVerdict> verdict = term_verdict_from_row(*row);
    if (!verdict) continue;
    // The slot is found by slug before push_back moves the verdict, and the slug with it, into the
    // list.
    verdicts.slot(verdict->slug).push_back(std::move(*verdict));
  }
  return verdicts;
}

// The three queries do not overlap: a stop outranks the decision, so a stopped verdict shows up
// here and in neither of the other two.
core::OrderedTextMap<std::string> term_stops_for(const TermVerdictMap& verdicts, std::string_view slug) {
  core::OrderedTextMap<std::string> stops;
  if (const std::vector<TermVerdict>* list = verdicts_of(verdicts, slug)) {
    for (const TermVerdict& verdict : *list) {
      if (verdict.stop) stops.put(verdict.term, *verdict.stop);
    }
  }
  return stops;
}

core::OrderedTextSet settled_terms_for(const TermVerdictMap& verdicts, std::string_view slug) {
  core::OrderedTextSet settled;
  if (const std::vector<TermVerdict>* list = verdicts_of(verdicts, slug)) {
    for (const TermVerdict& verdict : *list) {
      if (verdict.stop) continue;
      // An `ask` whose kind is `none` is neither settled, stopped nor waiting, so none of the
      // three results holds its term back from a new question.
      const bool settles = verdict.decision == TermDecision::adopt || verdict.decision == TermDecision::drop ||
                           (verdict.decision == TermDecision::ask && verdict.kind != TermKind::none);
      if (settles) settled.insert(verdict.term);
    }
  }
  return settled;
}

core::OrderedTextMap<TermVerdict> waiting_verdicts_for(const TermVerdictMap& verdicts, std::string_view slug) {
  core::OrderedTextMap<TermVerdict> waiting;
  if (const std::vector<TermVerdict>* list = verdicts_of(verdicts, slug)) {
    for (const TermVerdict& verdict : *list) {
      if (!verdict.stop && verdict.decision == TermDecision::wait) waiting.put(verdict.term, verdict);
    }
  }
  return waiting;
}

}  // namespace ovik_kl::d2
