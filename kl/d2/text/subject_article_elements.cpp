/*
 * Turns JSON values from stored rows and model replies into article elements and back, and works
 * out how an article changes. Reading goes through readable_object, which decides what is skipped,
 * then read_article_element. An element with sentences has its text and refs derived by
 * element_from_sentences, both on reading and after pruning, so the three stay in step. Pruning
 * works on citation units, and edits are checked in full before a result is assembled. Nothing is
 * shared between calls except one constant empty object.
 */
#include "kl/d2/text/subject_article_elements.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <boost/json/array.hpp>

#include "kl/ai/extraction.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

// Kept at namespace scope so that a view of it handed out by readable_object stays valid after
// that function returns.
const json::object kEmptyObject;

// The object a stored value reads as: an array reads as an empty object; nothing for
// any other value, which the readers skip.
std::optional<js::ObjectView> readable_object(js::ValueView value) {
  if (value.is_object()) return value.get_object();
  if (value.is_array()) return js::ObjectView(kEmptyObject);
  return std::nullopt;
}

// Absent and null are caught before the conversion, which would otherwise give the words
// "undefined" or "null" as article text. Other types are converted, so a stored 12 reads as "12".
std::string text_or_empty(js::ObjectView object, std::string_view field) {
  js::ValueView value = object.if_contains(field);
  if (value == nullptr || value->is_null()) return std::string();
  return js::js_to_string(*value);
}

std::vector<std::string> texts_of_array(js::ObjectView object, std::string_view field) {
  js::ValueView value = object.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  return js::js_to_strings(value->get_array());
}

// An empty list counts as no sentences here, although article_element_json still writes it out.
// Citation units and the restructure test both rely on this reading.
bool has_sentences(const SubjectArticleElement& element) {
  return element.sentences.has_value() && !element.sentences->empty();
}

// An integral JSON number (finite and equal to its truncation), as a double.
std::optional<double> integral_number(js::ValueView value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (!value.is_double()) return std::nullopt;
  const double number = value.get_double();
  if (!std::isfinite(number) || number != std::trunc(number)) return std::nullopt;
  return number;
}

boost::json::array text_array(const std::vector<std::string>& texts) {
  boost::json::array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

}  // namespace

// The object keeps insertion order, so the order of the emplace calls is the stored key order;
// swapping them changes the row text.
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
  // Tests whether the list is present, not whether it has entries, so an absent list and an empty
  // one stay distinct in the row.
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

std::string element_kind(js::ValueView kind) {
  const std::string text = kind == nullptr ? std::string("undefined") : js::js_to_string(*kind);
  if (text == "bullet" || text == "heading") return text;
  return "paragraph";
}

std::vector<SubjectArticleSentence> read_sentences(js::ArrayView values) {
  std::vector<SubjectArticleSentence> sentences;
  sentences.reserve(values.size());
  for (js::ValueView value : values) {
    std::optional<js::ObjectView> object = readable_object(value);
    if (!object) continue;
    sentences.push_back({text_or_empty(*object, "text"), texts_of_array(*object, "claim_refs")});
  }
  return sentences;
}

std::optional<SubjectArticleElement> read_article_element(js::ValueView value) {
  std::optional<js::ObjectView> object = readable_object(value);
  if (!object) return std::nullopt;
  std::string kind = element_kind(object->if_contains("kind"));
  js::ValueView sentences = object->if_contains("sentences");
  // The test is on the raw array. If it has entries but none is readable, the element ends up with
  // empty text, no refs and an empty sentence list; its own "text" is not consulted.
  if (sentences != nullptr && sentences->is_array() && !sentences->get_array().empty()) {
    return element_from_sentences(std::move(kind), read_sentences(sentences->get_array()));
  }
  return SubjectArticleElement{std::move(kind), text_or_empty(*object, "text"), texts_of_array(*object, "claim_refs"),
                               std::nullopt};
}

std::vector<SubjectArticleElement> read_article_elements(js::ArrayView values) {
  std::vector<SubjectArticleElement> elements;
  elements.reserve(values.size());
  for (js::ValueView value : values) {
    if (auto element = read_article_element(value)) elements.push_back(std::move(*element));
  }
  return elements;
}

// Sentences ["A.", refs x, y] and ["B.", refs y, z] give the text "A. B." and the refs x, y, z.
// The separator depends on position, not content, so a sentence with empty text still adds its
// space.
SubjectArticleElement element_from_sentences(std::string kind, std::vector<SubjectArticleSentence> sentences) {
  SubjectArticleElement element{std::move(kind), std::string(), {}, std::nullopt};
  core::OrderedTextSet refs;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (i > 0) element.text.push_back(' ');
    element.text.append(sentences[i].text);
    for (const std::string& ref : sentences[i].claim_refs) refs.insert(ref);
  }
  element.claim_refs = refs.texts();
  // Moved last, because the loop above still reads the sentences.
  element.sentences = std::move(sentences);
  return element;
}

std::vector<SubjectArticleSentence> element_citation_units(const SubjectArticleElement& element) {
  if (has_sentences(element)) return *element.sentences;
  return {SubjectArticleSentence{element.text, element.claim_refs}};
}

// With x and y live, units citing [x], [x, z] and nothing leave just the first: z is not live, and
// a unit without refs has no support. The whole unit goes, not the dead ref alone, since its text
// may rest on that claim.
std::optional<SubjectArticleElement> element_units_step(js::ValueView stored, const core::OrderedTextSet& live_claims) {
  std::optional<SubjectArticleElement> element = read_article_element(stored);
  if (!element) return std::nullopt;
  std::vector<SubjectArticleSentence> units = element_citation_units(*element);
  const std::size_t all = units.size();
  std::erase_if(units, [&](const SubjectArticleSentence& unit) {
    return unit.claim_refs.empty() ||
           !std::ranges::all_of(unit.claim_refs, [&](const std::string& ref) { return live_claims.contains(ref); });
  });
  if (units.empty()) return std::nullopt;
  // Returning the element as read keeps one without a sentence list in that shape; a rebuild would
  // give it a list. A partial cut needs at least two units, so the rebuild below is reached just
  // by elements that had sentences.
  if (units.size() == all) return element;
  return element_from_sentences(std::move(element->kind), std::move(units));
}

// Works in three stages: validate "keep" into flags, sort the new elements into slots by anchor,
// then merge. Any rejection returns before the merge, so a bad answer never yields a partly edited
// article.
std::optional<std::vector<SubjectArticleElement>> apply_article_edit(const std::vector<SubjectArticleElement>& current,
                                                                     std::string_view reply) {
  const std::optional<json::value> answer = ai::extract_json_answer(reply);
  if (!answer || !answer->is_object()) return std::nullopt;
  js::ValueView elements = answer->get_object().if_contains("elements");
  if (elements == nullptr || !elements->is_array()) return std::nullopt;
  js::ValueView keep = answer->get_object().if_contains("keep");
  // In this full replacement "after" is not looked at; the elements stand in the order of the
  // answer.
  if (keep == nullptr || !keep->is_array()) return read_article_elements(elements->get_array());

  const std::size_t n = current.size();
  // Flags rather than a list, so the order of "keep" has no effect: [2, 0] and [0, 2] give the
  // same article. An empty "keep" drops every current element.
  std::vector<bool> kept(n, false);
  for (js::ValueView item : keep->get_array()) {
    const std::optional<double> index = integral_number(item);
    // The range is checked on the double, before the cast, so a negative or huge number never
    // becomes an index.
    if (!index || *index < 0 || *index >= static_cast<double>(n)) return std::nullopt;
    const auto at = static_cast<std::size_t>(*index);
    if (kept[at]) return std::nullopt;
    kept[at] = true;
  }

  // anchored[0] is the front; anchored[i + 1] follows current element i.
  std::vector<std::vector<SubjectArticleElement>> anchored(n + 1);
  for (js::ValueView value : elements->get_array()) {
    std::optional<js::ObjectView> object = readable_object(value);
    if (!object) continue;
    std::size_t slot = n;  // after the last current element, or the front without any
    if (js::ValueView after = object->if_contains("after"); after == nullptr) {
      slot = n;
    } else if (after->is_null()) {
      slot = 0;
    } else {
      const std::optional<double> index = after->is_number() ? integral_number(*after) : std::nullopt;
      if (!index || *index < 0 || n == 0) return std::nullopt;
      // With three current elements, "after" 0 gives slot 1, 2 gives slot 3, and 7 is also held to
      // slot 3. n is at least 1 here, so n - 1 cannot wrap.
      slot = *index > static_cast<double>(n - 1) ? n : static_cast<std::size_t>(*index) + 1;
    }
    // The dereference relies on read_article_element skipping exactly the values readable_object
    // refuses, which were passed over above. Elements sharing an anchor keep the answer's order.
    anchored[slot].push_back(*read_article_element(value));
  }

  std::vector<SubjectArticleElement> result = std::move(anchored[0]);
  // Slots are emitted even when their anchor is dropped, so a new element can take the place of an
  // old one: current A, B, C with keep [0, 2] and X after 1 gives A, X, C.
  for (std::size_t i = 0; i < n; ++i) {
    if (kept[i]) result.push_back(current[i]);
    for (SubjectArticleElement& element : anchored[i + 1]) result.push_back(std::move(element));
  }
  return result;
}

// An empty article passes the first test and has no paragraphs, so it gives false. Headings and
// bullets must carry sentences too, but do not count towards the five paragraphs.
bool needs_restructure(const std::vector<SubjectArticleElement>& current) {
  if (!std::ranges::all_of(current, has_sentences)) return true;
  std::size_t paragraphs = 0;
  std::size_t single_claim = 0;
  bool heading = false;
  for (const SubjectArticleElement& element : current) {
    if (element.kind == "heading") heading = true;
    if (element.kind != "paragraph") continue;
    ++paragraphs;
    if (element.claim_refs.size() == 1) ++single_claim;
  }
  if (paragraphs < 5) return false;
  if (!heading) return true;
  // single / paragraphs >= 0.8, in integers.
  return single_claim * 5 >= paragraphs * 4;
}

// A fraction is cut, so 2.9 gives 2, and a stored 0 stays 0 rather than becoming 1.
std::uint64_t article_row_version(const core::fsl::StoredRow* row) {
  if (row == nullptr) return 1;
  js::ValueView version = row->if_contains("_version");
  if (version == nullptr || version->is_null()) return 1;
  const double number = js::js_to_number(version);
  if (!std::isfinite(number) || number < 0) return 1;
  return static_cast<std::uint64_t>(std::trunc(number));
}

SubjectKind article_subject_kind(const core::fsl::StoredRow* record, const core::fsl::StoredRow* marker) {
  if (record != nullptr) {
    if (js::ValueView kinds = record->if_contains("subject_kind"); kinds != nullptr && kinds->is_array()) {
      const std::vector<std::string> texts = js::js_to_strings(kinds->get_array());
      constexpr std::array<std::pair<std::string_view, SubjectKind>, 5> kPriority = {{{"person", SubjectKind::person},
                                                                                      {"org", SubjectKind::org},
                                                                                      {"project", SubjectKind::project},
                                                                                      {"topic", SubjectKind::topic},
                                                                                      {"other", SubjectKind::other}}};
      // The outer loop runs over the priorities, not the record's texts, so ["topic", "person"]
      // gives person whatever the stored order. A record naming none of the five falls through to
      // the marker.
      for (const auto& [name, kind] : kPriority) {
        if (std::ranges::find(texts, name) != texts.end()) return kind;
      }
    }
  }
  if (marker == nullptr) return SubjectKind::other;
  const std::string entity_kind = core::fsl::row_field_text(*marker, "entity_kind");
  if (entity_kind == "org") return SubjectKind::org;
  if (entity_kind == "person") return SubjectKind::person;
  return SubjectKind::other;
}

}  // namespace ovik_kl::d2
