/*
 * Maps claims, elements, sentences, refs and texts to new lists that own their contents. A lookup
 * that misses gives an empty text or falls back to the input instead of dropping the item, so
 * positions in a result line up with those in its input. keep_proposal_members is the exception:
 * it filters members and writes into an object of the caller's.
 */
#include "kl/d2/claims/claim_lists.hpp"

#include "kl/core/fsl/row.hpp"
#include "kl/d2/rows/source_texts.hpp"
#include "kl/d2/text/term_filters.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace {

namespace json = boost::json;

}  // namespace

std::vector<ClaimView> claim_views(std::span<const std::string> keys, const core::TextMap<const ClaimEntry*>& folded,
                                   const core::TextMap<core::fsl::SharedRow>& live) {
  std::vector<ClaimView> views;
  views.reserve(keys.size());
  for (const std::string& key : keys) {
    ClaimView view;
    view.key = key;
    // Looked up ahead of the branch because the row serves twice: as the fallback for the value,
    // and as the source of the quote even when a folded claim supplies the rest.
    auto row = live.find(key);
    // A folded claim wins even when its value is empty. Its pointer is dereferenced unchecked, so
    // the map must hold no null. A key found in neither map still yields a view carrying that key.
    if (auto entry = folded.find(key); entry != folded.end()) {
      view.value = entry->second->value;
      view.settledness = entry->second->settledness;
      view.holder = entry->second->holder;
    } else if (row != live.end()) {
      view.value = core::fsl::row_field_text(*row->second, "value");
    }
    if (row != live.end()) view.quote = core::fsl::row_field_text(*row->second, "cited_quote");
    views.push_back(std::move(view));
  }
  return views;
}

json::array basis_element_objects(std::span<const SubjectArticleElement> elements) {
  json::array objects;
  objects.reserve(elements.size());
  for (const SubjectArticleElement& element : elements) {
    // Refs keep their order and any repeats, so the same claims cited in another order give a
    // different array.
    json::array refs;
    refs.reserve(element.claim_refs.size());
    for (const std::string& ref : element.claim_refs) refs.emplace_back(ref);
    json::object object;
    object.emplace("text", element.text);
    object.emplace("claim_refs", std::move(refs));
    objects.emplace_back(std::move(object));
  }
  return objects;
}

std::vector<SubjectArticleSentence> trimmed_sentences(std::span<const SubjectArticleSentence> sentences) {
  std::vector<SubjectArticleSentence> trimmed;
  trimmed.reserve(sentences.size());
  for (const SubjectArticleSentence& sentence : sentences) {
    trimmed.push_back(SubjectArticleSentence{std::string(js::js_trim(sentence.text)), sentence.claim_refs});
  }
  return trimmed;
}

std::vector<std::string> source_texts_with_override(std::span<const std::string> refs,
                                                    const core::fsl::FslIndex& index) {
  std::vector<std::string> texts;
  texts.reserve(refs.size());
  // A ref without a source text still gets its entry: "m1" becomes "m1=", just as it would with an
  // empty text.
  for (const std::string& ref : refs) texts.push_back(ref + "=" + source_text_with_override(index, ref).value_or(""));
  return texts;
}

std::vector<std::string> first_words_through_map(std::span<const std::string> texts,
                                                 const core::OrderedTextMap<std::string>& map) {
  std::vector<std::string> words;
  words.reserve(texts.size());
  for (const std::string& text : texts) {
    const std::string* entry = map.find(text);
    // An empty map entry counts as missing. With "p1" mapped to " Blue Team" the result is "Blue";
    // with "p1" mapped to "" it is "p1". The trim comes first because a leading blank would
    // otherwise end the word before it began.
    const std::string& chosen = entry != nullptr && !entry->empty() ? *entry : text;
    words.push_back(js::first_js_word(js::js_trim(chosen)));
  }
  return words;
}

void keep_proposal_members(js::ObjectView source, json::object& target) {
  for (const auto& member : source) {
    // Only names found in the source are assigned, so a `row` already in the target stays when the
    // source has none.
    if (member.key() == "proposal_kind" || member.key() == "row") target[member.key()] = member.value().to_json();
  }
}

std::vector<std::pair<std::string, std::string>> normalised_pair_texts(
    std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::pair<std::string, std::string>> normalised;
  normalised.reserve(pairs.size());
  // A pair whose text normalises to nothing is kept with its ref.
  for (const auto& [ref, text] : pairs) normalised.emplace_back(ref, normalize_words_without_urls(text));
  return normalised;
}

}  // namespace ovik_kl::d2
