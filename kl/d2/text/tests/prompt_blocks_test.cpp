/*
 * Fixes the exact text of the prompt parts: one framed block per thread, and one JSON object per
 * line for each claim and article element. Whole strings are compared, so any change in spacing,
 * key order or headings fails here.
 */
#include "kl/d2/text/prompt_blocks.hpp"

#include <gtest/gtest.h>

#include <ranges>

namespace ovik_kl::d2 {
namespace {

// Counts line feeds plus one, because a block ends without a line feed.
std::size_t line_count_of_block(const std::string& text) { return std::ranges::count(text, '\n') + 1; }

TEST(PromptBlocks, ThreadBlocksFrameClaimsAndMail) {
  const std::vector<JudgeThreadItem> threads = {
      {"Lantern build 4 ready",
       {{"k-1", "Build 4 ships Friday", "build 4 will ship on Friday"}},
       "Hi all, build 4 will ship on Friday."},
      {"Two claims", {{"k-2", "A", "a"}, {"k-3", "B", "b"}}, "one line"},
      {"Empty mail", {{"k-4", "C", "c"}}, ""},
      {"No claims", {}, std::nullopt},
  };
  const std::vector<std::string> blocks = render_thread_blocks(threads);
  // An ASSERT, since the indexing below would run past the end of a shorter result.
  ASSERT_EQ(blocks.size(), 4U);
  EXPECT_EQ(blocks[0],
            "=== thread 1 ===\nSUBJECT LINE: Lantern build 4 ready\nCLAIMS:\n"
            "  {\"claim\":\"k-1\",\"sentence\":\"Build 4 ships Friday\",\"quote\":\"build 4 will ship on Friday\"}\n"
            "MAIL (the thread holds fewer than three claims):\nHi all, build 4 will ship on Friday.\n\n=== end ===");
  // Thread line, subject, CLAIMS:, two claims, MAIL heading, the mail, an empty line, end.
  EXPECT_EQ(line_count_of_block(blocks[1]), 9U);
  EXPECT_TRUE(blocks[1].starts_with("=== thread 2 ===\n"));
  // An empty mail loses its MAIL heading and the empty line before the end marker, just as a
  // missing one does.
  EXPECT_EQ(blocks[2], "=== thread 3 ===\nSUBJECT LINE: Empty mail\nCLAIMS:\n"
                       "  {\"claim\":\"k-4\",\"sentence\":\"C\",\"quote\":\"c\"}\n=== end ===");
  EXPECT_EQ(blocks[3], "=== thread 4 ===\nSUBJECT LINE: No claims\nCLAIMS:\n\n=== end ===");
}

TEST(PromptBlocks, ClaimLineEscapesQuotesAndLineBreaks) {
  const std::string line = judge_claim_line({"k-9", "He said \"go\"", "line one\nline two\t\u2028"});
  // U+2028 passes through unescaped, as in JavaScript's JSON.stringify.
  EXPECT_EQ(line, "  {\"claim\":\"k-9\",\"sentence\":\"He said \\\"go\\\"\",\"quote\":\"line one\\nline two\\t\u2028\"}");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(PromptBlocks, ArticleElementLines) {
  // Without a sentence list, an element becomes one sentence made of its own text and refs. With a
  // list, only the list is used: "k-3" comes from a sentence alone. An empty list is not a missing
  // one, so "Nothing" appears nowhere in the output.
  const std::vector<SubjectArticleElement> elements = {
      {"heading", "Status", {"k-1"}, std::nullopt},
      {"paragraph",
       "One. Two.",
       {"k-1", "k-2"},
       std::vector<SubjectArticleSentence>{{"One.", {"k-1"}}, {"Two.", {"k-2", "k-3"}}}},
      {"bullet", "Nothing", {}, std::vector<SubjectArticleSentence>{}},
  };
  const std::vector<std::string> lines = render_article_element_lines(elements);
  const std::vector<std::string> expected = {
      R"(  {"index":0,"kind":"heading","sentences":[{"text":"Status","claim_refs":["k-1"]}]})",
      R"(  {"index":1,"kind":"paragraph","sentences":[{"text":"One.","claim_refs":["k-1"]},{"text":"Two.","claim_refs":["k-2","k-3"]}]})",
      R"(  {"index":2,"kind":"bullet","sentences":[]})",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(render_article_element_lines({}).empty());
}

}  // namespace
}  // namespace ovik_kl::d2
