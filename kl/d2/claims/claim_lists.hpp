#pragma once
// Small list operations over claims and texts: each maps a list to a new one, one output
// per input in input order. Three serve the subject articles (the claim views of a
// prompt batch, the element objects an article's basis hashes, the trimmed sentence
// copies of a rebuilt element); the others serve the refine cycle's input hash of
// sources, the short labels of card lines, a claim's proposal members and the judges'
// view of the mailbox. The stop-list filter of terms sits with the term filters
// (kl/d2/text/term_filters) and the marker entries of the refine cycle with its readers
// (kl/d2/rows/override_readers), where their lower-layer callers reach them.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/text/subject_article_elements.hpp"

namespace ovik_kl::d2 {

/// One claim as the subject-article prompt shows it: key, value, settledness, holder,
/// quote.
using ClaimView = ArticlePromptClaim;

/// Per key: with a folded claim of that ref, its value, settledness and holder; else the
/// live row's `value` as ECMAScript String ("" when absent or null) and both empty. The
/// quote is the live row's `cited_quote` as text when present and not null, else "".
std::vector<ClaimView> claim_views(std::span<const std::string> keys, const core::TextMap<const ClaimEntry*>& folded,
                                   const core::TextMap<core::fsl::SharedRow>& live);

/// Per element {"text", "claim_refs"}; kind and sentences stay out of the basis.
boost::json::array basis_element_objects(std::span<const SubjectArticleElement> elements);

/// Per sentence a copy with its text trimmed (ECMAScript trim); a sentence left empty is
/// still copied, the caller decides what to drop.
std::vector<SubjectArticleSentence> trimmed_sentences(std::span<const SubjectArticleSentence> sentences);

/// Per ref: the ref, "=", and the source's text with its prose override ("" without).
std::vector<std::string> source_texts_with_override(std::span<const std::string> refs,
                                                    const core::fsl::FslIndex& index);

/// Per text: the map's non-empty entry for it, else the text; trimmed, then its first
/// word (up to the first ECMAScript white-space character). The short labels of a card
/// line are read through it.
std::vector<std::string> first_words_through_map(std::span<const std::string> texts,
                                                 const core::OrderedTextMap<std::string>& map);

/// Copies the source's "proposal_kind" and "row" members, in the source's order, into
/// the target (replacing a member of that name there); every other member is skipped.
void keep_proposal_members(js::ObjectView source, boost::json::object& target);

/// Per pair: the ref kept, the text replaced by `normalize_words_without_urls` of it.
std::vector<std::pair<std::string, std::string>> normalised_pair_texts(
    std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace ovik_kl::d2
