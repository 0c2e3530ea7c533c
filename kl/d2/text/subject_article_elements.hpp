#pragma once
// The elements of a subject article as its "subject-article" row stores them, in
// reading order, under "elements". The stored text is the row's JSON.stringify, so the
// key order of each element object is part of the row format and of its hash.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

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

}  // namespace ovik_kl::d2
