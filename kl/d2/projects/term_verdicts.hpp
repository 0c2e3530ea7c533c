#pragma once
// The memory of the project term judge: every decision about one word of one program (or
// of the mailbox as a whole, "@mailbox") is one "project-term-verdict" row, a new row
// under the same key for every new decision, the newest standing. The judge reads them
// back before it asks the model again: settled words are not asked, stopped words are
// not asked, waiting words are decided again from fresh counts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kTermVerdictKind = "project-term-verdict";
inline constexpr std::uint64_t kTermVerdictVersion = 2;

/// What a word means in the language at large; `none` when a hard stop decided first.
enum class TermMeaning : std::uint8_t { coined = 0, known = 1, common = 2, none = 3 };
/// Whether a coined word is the program's own.
enum class TermOwnership : std::uint8_t { owns = 0, other = 1, none = 2 };
enum class TermDecision : std::uint8_t { adopt = 0, ask = 1, wait = 2, drop = 3 };

std::string_view term_meaning_text(TermMeaning meaning);
std::string_view term_ownership_text(TermOwnership owns);
std::string_view term_decision_text(TermDecision decision);

/// The kind of an exact, case-sensitive kind word; any other text (the empty one too)
/// is `none`.
TermKind parse_term_kind(std::string_view text);

/// The counts off the mail text when a word was decided.
struct TermCounts {
  /// Threads of the program that carry the word.
  std::uint64_t inside = 0;
  /// Threads elsewhere that carry it.
  std::uint64_t outside = 0;
  /// Other tracked programs whose mail uses it.
  std::uint64_t other_programs = 0;
  /// The word names another program.
  bool names_another = false;
  /// The word is a person, a company or a place on file.
  bool identity = false;

  bool operator==(const TermCounts&) const = default;
};

/// inside / (inside + outside + 1) in double precision: 0 for no inside thread, always
/// below 1.
double term_score(const TermCounts& counts);

/// {"inside", "outside", "other_programs", "names_another", "identity"}.
boost::json::object term_counts_to_json(const TermCounts& counts);

/// The counts of an object: each number only when it is a non-negative JSON integer
/// (an integer kind, never a double, so 2.5, 3.0 and 1e2 read 0); each flag only when it
/// is JSON true. Anything but an object, or nothing, reads all zeros.
TermCounts term_counts_from_json(js::ValueView value);

/// One decision about one word of one program.
struct TermVerdict {
  std::string slug;
  /// `normalize_words` of the word; with the slug, the row's key.
  std::string term;
  /// The word as the mail writes it.
  std::string wording;
  TermMeaning meaning = TermMeaning::none;
  TermOwnership owns = TermOwnership::none;
  TermKind kind = TermKind::none;
  double confidence = 0;
  TermCounts counts;
  double score = 0;
  TermDecision decision = TermDecision::drop;
  /// "numeric", "other-program", "names-another" or "identity": a stop that decided
  /// before any model was asked.
  std::optional<std::string> stop;
  std::optional<std::string> cited_ref;
  std::optional<std::string> cited_quote;

  bool operator==(const TermVerdict&) const = default;
};

/// "the judge reads it as <meaning> <kind>", trimmed at both ends: the rationale of a
/// suggestion the judge turned away.
std::string judge_reading_text(TermMeaning meaning, TermKind kind);

/// The row payload: slug, term, wording, meaning, owns, kind, confidence, counts, score,
/// decision, then stop, cited_ref and cited_quote only when present.
boost::json::object term_verdict_payload(const TermVerdict& verdict);

/// Writes the verdict as a new row under `term_verdict_key` (forced: a new row even when
/// the newest says the same).
DerivedWrite term_verdict_row(core::KlRuntime& runtime, std::string_view intent_id, const TermVerdict& verdict);

/// A verdict row as a record; none when its meaning or its decision is no word of theirs.
std::optional<TermVerdict> term_verdict_from_row(core::fsl::RowView row);

/// Program slug → its verdicts, in the order of the current verdict rows.
using TermVerdictMap = core::OrderedTextMap<std::vector<TermVerdict>>;

/// The current verdict rows, read, unreadable ones left out.
TermVerdictMap project_term_verdicts(const core::fsl::FslIndex& index);

/// Term → stop word, for the slug's verdicts with a stop.
core::OrderedTextMap<std::string> term_stops_for(const TermVerdictMap& verdicts, std::string_view slug);
/// The slug's terms that need no new question: no stop, and adopt, drop, or ask with a
/// kind.
core::OrderedTextSet settled_terms_for(const TermVerdictMap& verdicts, std::string_view slug);
/// Term → verdict, for the slug's verdicts without a stop that wait.
core::OrderedTextMap<TermVerdict> waiting_verdicts_for(const TermVerdictMap& verdicts, std::string_view slug);

}  // namespace ovik_kl::d2
