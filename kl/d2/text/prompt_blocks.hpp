#pragma once
// The text blocks that model prompts embed for lists of inputs: one block per mail
// thread of the backfill judge, one line per element of a standing subject article.
// Each renderer gives one text per input, in input order; the prompt builder joins them.
// The bytes are part of the prompts, so they are fixed here and nowhere else.

#include <span>
#include <string>
#include <vector>

#include "kl/d2/text/judge_thread_items.hpp"
#include "kl/d2/text/subject_article_elements.hpp"

namespace ovik_kl::d2 {

/// Two spaces and the compact JSON of {"claim", "sentence", "quote"}: one line whatever
/// the texts hold, since quotes and line breaks are escaped.
std::string judge_claim_line(const JudgeThreadClaim& claim);

/// Per thread, numbered from 1: "=== thread <n> ===\nSUBJECT LINE: <subject>\nCLAIMS:\n"
/// + the claim lines joined by "\n" + (for a non-empty mail text) "\nMAIL (the thread
/// holds fewer than three claims):\n<mail>\n" + "\n=== end ===".
std::vector<std::string> render_thread_blocks(std::span<const JudgeThreadItem> threads);

/// Per element, indexed from 0: two spaces and the compact JSON of {"index", "kind",
/// "sentences": [{"text", "claim_refs"}, ...]}; an element stored without sentences is
/// its own single sentence of its text and claim refs.
std::vector<std::string> render_article_element_lines(std::span<const SubjectArticleElement> elements);

}  // namespace ovik_kl::d2
