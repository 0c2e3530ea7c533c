#include "kl/d2/text/subject_article_elements.hpp"

#include <boost/json/array.hpp>

namespace ovik_kl::d2 {
namespace {

boost::json::array text_array(const std::vector<std::string>& texts) {
  boost::json::array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace

boost::json::object article_sentence_json(const SubjectArticleSentence& sentence) {
  boost::json::object out;
  out.emplace("text", sentence.text);
  out.emplace("claim_refs", text_array(sentence.claim_refs));
  return out;
}

boost::json::object article_element_json(const SubjectArticleElement& element) {
  boost::json::object out;
  out.emplace("kind", element.kind);
  out.emplace("text", element.text);
  out.emplace("claim_refs", text_array(element.claim_refs));
  if (element.sentences) {
    boost::json::array sentences;
    sentences.reserve(element.sentences->size());
    for (const SubjectArticleSentence& sentence : *element.sentences) {
      sentences.emplace_back(article_sentence_json(sentence));
    }
    out.emplace("sentences", std::move(sentences));
  }
  return out;
}

}  // namespace ovik_kl::d2
