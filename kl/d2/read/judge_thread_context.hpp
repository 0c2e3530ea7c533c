#pragma once
// What the project judges know about the mailbox when they decide whether a word may
// file facts under a program: the conversation threads and their words, which programs
// the claims of each thread are linked to, the names of the live programs and of the
// people and organisations on file, and the claims themselves. `judge_thread_context`
// gathers it once from the ledger; the queries below answer for one program and one
// term without reading the ledger again.
//
// Terms are compared with `normalize_words` texts; "contains" is always whole words
// (`contains_word`): a term never matches inside a longer word.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/projects/project_records.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// One live entity claim as the judges read it.
struct JudgeClaim {
  std::string claim_key;
  /// The conversation of its `cited_ref` (the ref itself when it has none).
  std::string thread_key;
  /// The programs the link index files the claim under.
  core::OrderedTextSet linked_programs;
  std::vector<std::string> terms;
  /// `normalize_words_without_urls` of the terms, the value and the quote.
  std::string claim_text;

  bool operator==(const JudgeClaim&) const = default;
};

struct JudgeThreadContext {
  /// (conversation key, its words), in the order of each thread's first artifact.
  std::vector<std::pair<std::string, std::string>> threads;
  core::OrderedTextMap<core::OrderedTextSet> thread_programs;
  core::OrderedTextMap<core::OrderedTextSet> program_threads;
  /// The current projects in `sorted_projects` order.
  std::vector<std::string> programs;
  /// Every live project with the normalised words of its label and aliases.
  std::vector<std::pair<std::string, std::vector<std::string>>> program_names;
  /// The normalised label and alias words of every identity marker that names a party.
  core::OrderedTextSet identity_names;
  ProjectRecords project_markers;
  std::vector<JudgeClaim> claims;
  /// Thread key → the positions in `claims` of its claims, ascending.
  core::TextMap<std::vector<std::size_t>> claims_of_thread;
};

/// What one term does across the mailbox, seen from one program.
struct TermHits {
  /// Matching threads of the program that count for it.
  std::size_t hits = 0;
  /// The other matching threads.
  std::size_t other = 0;
  /// Other programs with a matching thread that counts for them.
  std::size_t other_programs = 0;
  bool names_another = false;
  /// The term is, holds or sits inside a name of a person or organisation.
  bool identity = false;

  bool operator==(const TermHits&) const = default;
};

JudgeThreadContext judge_thread_context(const core::KlRuntime& runtime);

/// Whether the thread counts for the program: it is linked to fewer than two programs,
/// or one of its claims linked to the program mentions the term.
bool thread_counts_for_program(const JudgeThreadContext& context, std::string_view program,
                               std::string_view thread_key, std::string_view term);

/// The term (already `normalize_words`) against the program; `extra_threads` count as
/// matching and as counting for every program.
TermHits count_term_hits(const JudgeThreadContext& context, std::string_view program, std::string_view term,
                         const core::OrderedTextSet& extra_threads);

/// Whether a name of a live program other than the excluded ones is the term, holds it
/// or sits inside it; every program counts when none is excluded.
bool names_another_program(const JudgeThreadContext& context, std::string_view term,
                           std::span<const std::string> excluded);

/// A copy of the program's threads; empty when it has none.
core::OrderedTextSet program_threads(const JudgeThreadContext& context, std::string_view program);

/// Normalised term → the number of the program's claims that carry it (once per claim),
/// in the order terms first appear. A claim counts when its thread is one of the
/// program's and, in a thread shared by several programs, it is linked to the program.
core::OrderedTextMap<std::size_t> program_term_counts(const JudgeThreadContext& context, std::string_view program);

}  // namespace ovik_kl::d2
