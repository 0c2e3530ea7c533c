/*
 * Renders judge threads and article elements as prompt text, with each claim or element written as
 * one JSON object behind a two-space indent. Threads are numbered from 1 and elements from 0.
 */
#include "kl/d2/text/prompt_blocks.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {

std::string judge_claim_line(const JudgeThreadClaim& claim) {
  boost::json::object line;
  // Boost.JSON objects keep insertion order, so the order of these calls sets the key order.
  line.emplace("claim", claim.key);
  line.emplace("sentence", claim.sentence);
  line.emplace("quote", claim.quote);
  std::string out = "  ";
  js::js_stringify_object(out, line);
  return out;
}

std::vector<std::string> render_thread_blocks(std::span<const JudgeThreadItem> threads) {
  std::vector<std::string> blocks;
  blocks.reserve(threads.size());
  std::size_t number = 0;
  for (const JudgeThreadItem& thread : threads) {
    std::string block = "=== thread " + std::to_string(++number) + " ===\nSUBJECT LINE: ";
    block += thread.subject;
    block += "\nCLAIMS:\n";
    bool first = true;
    for (const JudgeThreadClaim& claim : thread.claims) {
      // The line feed goes before each claim but the first, so the list ends without one and the
      // MAIL heading or the end line brings its own.
      if (!first) block += '\n';
      first = false;
      block += judge_claim_line(claim);
    }
    // Only the presence of mail text is tested here; whoever fills the field must keep the
    // heading's "fewer than three claims" true.
    if (thread.mail && !thread.mail->empty()) {
      block += "\nMAIL (the thread holds fewer than three claims):\n";
      block += *thread.mail;
      block += '\n';
    }
    block += "\n=== end ===";
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<std::string> render_article_element_lines(std::span<const SubjectArticleElement> elements) {
  std::vector<std::string> lines;
  lines.reserve(elements.size());
  std::uint64_t index = 0;
  for (const SubjectArticleElement& element : elements) {
    boost::json::array sentences;
    // A sentence list that is present but empty gives an empty array; only an absent list falls
    // back to the element's own text and claim refs as a single sentence.
    if (element.sentences) {
      for (const SubjectArticleSentence& sentence : *element.sentences) {
        sentences.emplace_back(article_sentence_json(sentence));
      }
    } else {
      sentences.emplace_back(article_sentence_json({element.text, element.claim_refs}));
    }
    boost::json::object line;
    line.emplace("index", index++);
    line.emplace("kind", element.kind);
    line.emplace("sentences", std::move(sentences));
    std::string out = "  ";
    js::js_stringify_object(out, line);
    lines.push_back(std::move(out));
  }
  return lines;
}

}  // namespace ovik_kl::d2
