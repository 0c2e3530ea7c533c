#pragma once
// The elements of a subject article as its "subject-article" row stores them, in
// reading order, under "elements". The stored text is the row's JSON.stringify, so the
// key order of each element object is part of the row format and of its hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

struct SubjectArticleSentence {
  std::string text;
  /// Keys of the subject's live claims the sentence rests on.
  std::vector<std::string> claim_refs;

  bool operator==(const SubjectArticleSentence&) const = default;
};

struct SubjectArticleElement {
  /// "heading", "paragraph" or "bullet".
  std::string kind;
  std::string text;
  std::vector<std::string> claim_refs;
  /// Absent for an element written without sentences; an empty list is still written.
  std::optional<std::vector<SubjectArticleSentence>> sentences;

  bool operator==(const SubjectArticleElement&) const = default;
};

/// {"text", "claim_refs"}, in that order.
boost::json::object article_sentence_json(const SubjectArticleSentence& sentence);

/// {"kind", "text", "claim_refs"}, then "sentences" whenever the element carries a
/// sentence list, an empty one included.
boost::json::object article_element_json(const SubjectArticleElement& element);

// Reading stored elements. The same readers serve stored rows and model answers: a
// value that is neither an object nor an array is skipped, an array reads as an empty
// object, and every text is the ECMAScript String of its field ("" when absent or null).

/// "heading", "paragraph" and "bullet" as they are (case-sensitive); any other text,
/// and an absent field (String gives "undefined"), reads as "paragraph".
std::string element_kind(js::ValueView kind);

/// The sentences of a `sentences` array: {text, claim_refs} each; `claim_refs` is empty
/// unless the field is an array.
std::vector<SubjectArticleSentence> read_sentences(js::ArrayView values);

/// The element of one stored value, nothing for a value that is skipped. A non-empty
/// `sentences` array makes the element from its sentences; otherwise the element's own
/// `text` and `claim_refs` are read and it has no sentence list.
std::optional<SubjectArticleElement> read_article_element(js::ValueView value);

/// `read_article_element` of every value, in order, skipped values left out.
std::vector<SubjectArticleElement> read_article_elements(js::ArrayView values);

/// The element of the sentences: their texts joined with one space, their refs in order
/// with each ref kept at its first appearance, and the sentences themselves.
SubjectArticleElement element_from_sentences(std::string kind, std::vector<SubjectArticleSentence> sentences);

/// The citation units of an element: its sentences, or for an element without any one
/// unit of its own text and refs.
std::vector<SubjectArticleSentence> element_citation_units(const SubjectArticleElement& element);

/// One stored element pruned against the live claims: a unit stays when it cites at
/// least one claim and every claim it cites is live. All kept: the element as read;
/// some kept: the element of its kind and the kept units; none kept: nothing.
std::optional<SubjectArticleElement> element_units_step(js::ValueView stored, const core::OrderedTextSet& live_claims);

/// Applies the model's edit answer to the current elements, or nothing when the answer
/// is rejected. Without a `keep` array the answer's `elements` replace the article.
/// With one, every `keep` item must be an integral JSON number (1.0 passes, 1.5 does
/// not) naming a current index, none twice; each new element goes after the current
/// index its `after` names (absent: the last; null: the front; beyond the end: the
/// last), and any other `after` (negative, fractional, a text, ...; any number when
/// there are no current elements) rejects the answer. The result is the front elements,
/// then each current index in order: the element when kept, then those anchored after it.
std::optional<std::vector<SubjectArticleElement>> apply_article_edit(const std::vector<SubjectArticleElement>& current,
                                                                     std::string_view reply);

/// Whether the model is asked to restructure: any element without sentences (the old
/// shape); else, with at least 5 paragraphs, when there is no heading or when at least
/// 0.8 of the paragraphs cite exactly one claim.
bool needs_restructure(const std::vector<SubjectArticleElement>& current);

/// The stored row's `_version` as a number, truncated; 1 without a row, for an absent or
/// null field, and for a negative, infinite or NaN number.
std::uint64_t article_row_version(const core::fsl::StoredRow* row);

enum class SubjectKind : std::uint8_t { person = 0, org = 1, project = 2, topic = 3, other = 4 };

/// The first of person, org, project, topic, other (in that priority) among the texts
/// of the record's `subject_kind` array; without one of them the marker's `entity_kind`
/// ("org" or "person", anything else other); other without a marker.
SubjectKind article_subject_kind(const core::fsl::StoredRow* record, const core::fsl::StoredRow* marker);

}  // namespace ovik_kl::d2
