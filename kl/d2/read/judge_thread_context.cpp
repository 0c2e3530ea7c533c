/*
 * Gathers threads, projects, names and live claims from the ledger into one context, then answers
 * questions about a term from that context alone. The build runs in a fixed order: conversations
 * first, since both the thread texts and the claims are keyed through them, then projects and
 * names, then claims with their project links. The claim loop fills the thread-to-program and
 * program-to-thread maps together, so each mirrors the other. Counting a term starts from the
 * threads whose text holds it and narrows them by those maps. A thread shared by several programs
 * needs a claim of the program itself that mentions the term.
 */
#include "kl/d2/read/judge_thread_context.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/claims/claim_lists.hpp"
#include "kl/d2/claims/contact_facts.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_listing.hpp"
#include "kl/d2/read/conversations.hpp"
#include "kl/d2/read/read_preparation.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_filters.hpp"
#include "kl/d2/text/term_normaliser.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
namespace fsl = core::fsl;

/// Equal, or one holds the other as whole words, in the direction(s) asked.
bool is_or_holds(std::string_view term, std::string_view text) { return text == term || contains_word(term, text); }

// Unlike `is_or_holds`, this looks both ways: the term "harbour" meets the name "north harbour",
// and the term "north harbour quay" meets it too.
bool meets_name(std::string_view term, std::string_view name) {
  return name == term || contains_word(term, name) || contains_word(name, term);
}

void add_name(std::vector<std::string>& names, std::string_view text) {
  std::string words = normalize_words(text);
  if (!words.empty()) names.push_back(std::move(words));
}

bool has_handles(fsl::RowView row) {
  js::ValueView handles = row.if_contains("handles");
  return handles != nullptr && handles->is_array() && !handles->get_array().empty();
}

// Retracted markers are left out, and so are those of kind "other" without handles; a marker of
// that kind with at least one handle still gives its names. Label and aliases go through the same
// normalising as the terms, which the later comparison relies on.
core::OrderedTextSet identity_names_of(const fsl::FslIndex& index) {
  core::OrderedTextSet names;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index, "identity-marker")) {
    if (fsl::row_field_is_true(*row, "retracted")) continue;
    if (fsl::row_field_text(*row, "entity_kind") == "other" && !has_handles(*row)) continue;
    std::vector<std::string> texts{fsl::row_field_text(*row, "label")};
    if (js::ValueView aliases = row->if_contains("aliases"); aliases != nullptr && aliases->is_array()) {
      for (js::ValueView alias : aliases->get_array()) {
        if (!alias.is_object()) continue;
        js::ValueView label = alias.get_object().if_contains("label");
        if (label != nullptr && label->is_string()) texts.emplace_back(label->get_string());
      }
    }
    for (const std::string& text : texts) {
      std::string words = normalize_words(text);
      if (!words.empty()) names.insert(words);
    }
  }
  return names;
}

// Artifacts and claims both get their thread key here, so a claim lands under the same key as the
// text of the mail it cites. A ref without a conversation is a thread of its own.
std::string thread_of(const core::OrderedTextMap<std::string>& conversation_of, const std::string& ref) {
  const std::string* conversation = conversation_of.find(ref);
  return conversation == nullptr ? ref : *conversation;
}

bool counts_for(const JudgeThreadContext& context, const core::OrderedTextSet& extra, std::string_view program,
                const std::string& thread, std::string_view term) {
  return extra.contains(thread) || thread_counts_for_program(context, program, thread, term);
}

}  // namespace

JudgeThreadContext judge_thread_context(const core::KlRuntime& runtime) {
  const fsl::FslLog& log = *runtime.log;
  const fsl::FslIndex& index = log.index();
  JudgeThreadContext context;

  const core::OrderedTextMap<std::string> conversation_of = conversations(log);
  core::OrderedTextMap<std::string> raw_texts;
  for (const ArtifactRecord& artifact : artifact_rows(log)) {
    // `slot` gives the thread's entry, empty at first, so artifacts of one conversation gather in
    // one text. The line break keeps the last word of one artifact apart from the first of the
    // next.
    std::string& text = raw_texts.slot(thread_of(conversation_of, artifact.key));
    if (!text.empty()) text += '\n';
    text += artifact.raw_content;
  }
  context.threads = normalised_pair_texts(raw_texts.entries());

  for (const ProjectRecord& project : sorted_projects(index)) context.programs.push_back(project.slug);
  context.project_markers = project_markers_by_slug(index);
  for (const auto& [slug, record] : context.project_markers.entries()) {
    // `programs` above takes every sorted project, but names come from live ones only, so a
    // project that is not live can never make a term count as naming another program.
    if (!is_live_project(context.project_markers, slug)) continue;
    std::vector<std::string> names;
    add_name(names, record.label);
    for (const ProjectAlias& alias : record.aliases) add_name(names, alias.text);
    context.program_names.emplace_back(slug, std::move(names));
  }
  context.identity_names = identity_names_of(index);

  const ProjectLinkIndex links = build_project_link_index(index);
  for (const fsl::SharedRow& row : live_entity_claims(runtime)) {
    JudgeClaim claim;
    claim.claim_key = std::string(fsl::row_key(*row));
    claim.thread_key = thread_of(conversation_of, fsl::row_field_text(*row, "cited_ref"));
    if (const std::vector<ClaimProjectLink>* linked = links.links.find(claim.claim_key)) {
      for (const ClaimProjectLink& link : *linked) claim.linked_programs.insert(link.project_slug);
    }
    claim.terms = fsl::row_field_texts(*row, "terms");
    std::string text;
    for (std::size_t i = 0; i < claim.terms.size(); ++i) {
      if (i > 0) text += '\n';
      text += claim.terms[i];
    }
    text += '\n';
    text += fsl::row_field_text(*row, "value");
    text += '\n';
    text += fsl::row_field_text(*row, "cited_quote");
    claim.claim_text = normalize_words_without_urls(text);

    // A claim without links adds to neither map, yet it is still stored below and listed under its
    // thread.
    for (const std::string& program : claim.linked_programs.texts()) {
      context.thread_programs.slot(claim.thread_key).insert(program);
      context.program_threads.slot(program).insert(claim.thread_key);
    }
    // The size before the push is the position the claim is about to take. This must come before
    // the move, which empties `claim` and its thread key.
    context.claims_of_thread[claim.thread_key].push_back(context.claims.size());
    context.claims.push_back(std::move(claim));
  }
  return context;
}

bool thread_counts_for_program(const JudgeThreadContext& context, std::string_view program,
                               std::string_view thread_key, std::string_view term) {
  const core::OrderedTextSet* linked = context.thread_programs.find(thread_key);
  // With one program or none there is nothing to tell apart, so the thread counts without looking
  // at its claims. If it is linked to programs a and b and only a claim linked to a mentions the
  // term, it counts for a and not for b.
  if (linked == nullptr || linked->size() < 2) return true;
  auto claims = context.claims_of_thread.find(thread_key);
  if (claims == context.claims_of_thread.end()) return false;
  return std::any_of(claims->second.begin(), claims->second.end(), [&](std::size_t at) {
    const JudgeClaim& claim = context.claims[at];
    return claim.linked_programs.contains(program) && is_or_holds(term, claim.claim_text);
  });
}

TermHits count_term_hits(const JudgeThreadContext& context, std::string_view program, std::string_view term,
                         const core::OrderedTextSet& extra_threads) {
  core::OrderedTextSet matching;
  for (const auto& [thread, text] : context.threads) {
    if (is_or_holds(term, text)) matching.insert(thread);
  }
  for (const std::string& thread : extra_threads.texts()) matching.insert(thread);

  TermHits hits;
  const core::OrderedTextSet* own = context.program_threads.find(program);
  for (const std::string& thread : matching.texts()) {
    // An extra thread skips the claim check but must still be one of the program's own to be a
    // hit; otherwise it falls under `other`.
    if (own != nullptr && own->contains(thread) && counts_for(context, extra_threads, program, thread, term)) {
      ++hits.hits;
    }
  }
  // Hits are drawn from `matching`, so this cannot go below zero. With five matching threads,
  // three of them the program's and one of those three not counting for it, hits is 2 and other is
  // 3.
  hits.other = matching.size() - hits.hits;
  for (const std::string& other : context.programs) {
    if (other == program) continue;
    const core::OrderedTextSet* threads = context.program_threads.find(other);
    if (threads == nullptr) continue;
    const bool shares = std::any_of(threads->texts().begin(), threads->texts().end(), [&](const std::string& thread) {
      return matching.contains(thread) && counts_for(context, extra_threads, other, thread, term);
    });
    // A program adds one however many of its threads match.
    if (shares) ++hits.other_programs;
  }
  const std::string own_slug(program);
  hits.names_another = names_another_program(context, term, std::span<const std::string>(&own_slug, 1));
  hits.identity = std::any_of(context.identity_names.texts().begin(), context.identity_names.texts().end(),
                              [&](const std::string& name) { return meets_name(term, name); });
  return hits;
}

bool names_another_program(const JudgeThreadContext& context, std::string_view term,
                           std::span<const std::string> excluded) {
  for (const auto& [slug, names] : context.program_names) {
    // Exclusion goes by slug, not by name: a name that another live program shares with an
    // excluded one still matches.
    if (std::find(excluded.begin(), excluded.end(), slug) != excluded.end()) continue;
    for (const std::string& name : names) {
      if (meets_name(term, name)) return true;
    }
  }
  return false;
}

core::OrderedTextSet program_threads(const JudgeThreadContext& context, std::string_view program) {
  return index_entry_or_empty(context.program_threads, program);
}

core::OrderedTextMap<std::size_t> program_term_counts(const JudgeThreadContext& context, std::string_view program) {
  core::OrderedTextMap<std::size_t> counts;
  const core::OrderedTextSet* threads = context.program_threads.find(program);
  if (threads == nullptr) return counts;
  for (const JudgeClaim& claim : context.claims) {
    if (!threads->contains(claim.thread_key)) continue;
    const core::OrderedTextSet* linked = context.thread_programs.find(claim.thread_key);
    // The same boundary as in `thread_counts_for_program`: from two linked programs on, a claim
    // must itself be linked to this one. In a thread with a single program, unlinked claims count
    // as well.
    if (linked != nullptr && linked->size() > 1 && !claim.linked_programs.contains(program)) continue;
    core::OrderedTextSet seen;
    for (const std::string& term : claim.terms) {
      std::string words = normalize_words(term);
      // `seen` starts afresh for each claim, so two terms that normalise to the same words add
      // one, while the same words in two claims add two.
      if (!words.empty() && seen.insert(words)) ++counts.slot(words);
    }
  }
  return counts;
}

}  // namespace ovik_kl::d2
