// The term judge's prompt bytes and the reading of its answers.

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kl/d2/follow_up/project_term_judge.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// The buffer has room for the largest digest OpenSSL knows, so only the first `size` bytes are
// meaningful: 32 for SHA-256, which gives 64 hex digits.
std::string judge_test_sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // Two hex digits and the closing zero that snprintf writes.
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::string judge_user_text(const TermJudgeProgramBlock* block, std::vector<TermPromptEntry> entries) {
  return program_words_prompt(block, entries).second;
}

TEST(ProjectTermJudgePrompt, TheSystemTextIsTheOneStoredLine) {
  const std::string_view system = term_judge_system_text();
  // Length and digest fix the text to the byte, so a change of wording must update both. The
  // length is in UTF-16 units, which differs from the byte count as soon as the text leaves ASCII.
  EXPECT_EQ(js::utf16_length(system), 2971u);
  EXPECT_EQ(judge_test_sha256(system), "f3c836941c2fa48b4f969db207708846619c09193f12ebaac04ce1257bed2c0c");
  EXPECT_EQ(system.find('\n'), std::string_view::npos);
  EXPECT_EQ(program_words_prompt(nullptr, {}).first, system);
}

TEST(ProjectTermJudgePrompt, TheUserTextShowsTheProgramAndOneLinePerTerm) {
  // The empty description has to show as "(none)", and the quotes in the sentence must come out
  // escaped.
  const TermJudgeProgramBlock osprey{"Osprey Rollout", {"Osprey", "OR-2"}, ""};
  EXPECT_EQ(judge_user_text(&osprey, {{"Kestrel", "Kestrel board rev \"B\" is in."}}),
            "PROGRAM: Osprey Rollout\n"
            "ALSO CALLED: Osprey, OR-2\n"
            "DESCRIPTION: (none)\n"
            "TERMS:\n"
            "- Kestrel :: \"Kestrel board rev \\\"B\\\" is in.\"\n"
            "\n"
            "Return the JSON now.");

  // Each entry must stay on one line. In a term, white space including U+0085 shrinks to one
  // space; in a sentence the ends are trimmed and the break becomes the two characters `\n`. A
  // byte order mark is not taken for white space, and the description keeps its real line break.
  const TermJudgeProgramBlock bare{"Heron", {}, "Field trial\nof the heron unit"};
  EXPECT_EQ(judge_user_text(&bare, {{"A\xC2\x85  B", " line\none "}, {"\xEF\xBB\xBFZ", "x"}}),
            "PROGRAM: Heron\n"
            "ALSO CALLED: (nothing else)\n"
            "DESCRIPTION: Field trial\nof the heron unit\n"
            "TERMS:\n"
            "- A B :: \"line\\none\"\n"
            "- \xEF\xBB\xBFZ :: \"x\"\n"
            "\n"
            "Return the JSON now.");

  // Without a program the lines for other names and description are left out, not shown as empty.
  EXPECT_EQ(judge_user_text(nullptr, {{" Blue  Harbor ", "Blue Harbor kickoff moved to Friday."}}),
            "PROGRAM: none \xE2\x80\x94 judge meaning and kind; owns is \"\"\n"
            "TERMS:\n"
            "- Blue Harbor :: \"Blue Harbor kickoff moved to Friday.\"\n"
            "\n"
            "Return the JSON now.");
  // 50 characters but 52 bytes, because the dash takes three bytes in UTF-8.
  EXPECT_EQ(std::string_view("PROGRAM: none \xE2\x80\x94 judge meaning and kind; owns is \"\"").size(), 52u);
}

TEST(ProjectTermJudgePrompt, SentencesAreCutToTheirFirst160Units) {
  const std::string long_sentence(161, 'a');
  EXPECT_NE(judge_user_text(nullptr, {{"t", long_sentence}}).find("- t :: \"" + std::string(160, 'a') + "\"\n"),
            std::string::npos);
  // 159 units, then a pair whose second half falls past the cut.
  const std::string split = std::string(159, 'b') + "\xF0\x9F\x98\x80";
  EXPECT_NE(judge_user_text(nullptr, {{"t", split}}).find("- t :: \"" + std::string(159, 'b') + "\xEF\xBF\xBD\"\n"),
            std::string::npos);
}

TEST(ProjectTermJudgeAnswers, EachElementIsReadOrSkippedByItsOwnRule) {
  // `meaning` must match a known word exactly or the element is dropped, as with `Coined` and
  // null. Unknown `owns` or `kind` values only fall back to none. Confidence is held between 0 and
  // 1, and a string there counts as 0.
  const auto answers = term_judge_answer(R"(Here it is: {"terms":[
      {"term":"Kestrel","meaning":"coined","owns":"owns","kind":"project","confidence":1.7},
      {"term":"Coined one","meaning":"Coined","owns":"owns","kind":"project","confidence":0.5},
      {"term":"north quay","meaning":"coined","owns":"Owns","kind":"","confidence":-0.2},
      {"term":" North  QUAY","meaning":"known","owns":"","kind":"","confidence":0.9},
      {"term":"osprey board","meaning":"common","confidence":"0.9","kind":"ticket","owns":"other"},
      {"term":"","meaning":"coined"},
      {"meaning":"coined"},
      {"term":"heron","meaning":null},
      "heron",
      {"term":7,"meaning":"known","confidence":0.25}
    ]})");
  ASSERT_TRUE(answers);
  std::vector<std::string> terms;
  for (const auto& [term, answer] : answers->entries()) terms.push_back(term);
  // Keys are folded in case and spacing, and the first answer of a form wins: " North  QUAY" is
  // `north quay` again and is ignored. The number 7 is accepted as the term "7".
  EXPECT_EQ(terms, (std::vector<std::string>{"kestrel", "north quay", "osprey board", "7"}));
  EXPECT_EQ(*answers->find("kestrel"),
            (TermAnswer{1.0, TermKind::project, TermMeaning::coined, TermOwnership::owns}));
  EXPECT_EQ(*answers->find("north quay"),
            (TermAnswer{0.0, TermKind::none, TermMeaning::coined, TermOwnership::none}));
  EXPECT_EQ(*answers->find("osprey board"),
            (TermAnswer{0.0, TermKind::ticket, TermMeaning::common, TermOwnership::other}));
  EXPECT_EQ(answers->find("7")->confidence, 0.25);
}

TEST(ProjectTermJudgeAnswers, AnAnswerWithoutATermsListIsListlessWithItsTextCut) {
  // 122 characters, so the error must carry the first 100 only.
  const std::string array = "[" + std::string(120, '1') + "]";
  const std::pair<std::string, std::string> cases[] = {
      {array, array.substr(0, 100)},
      {R"({"words":[]})", R"({"words":[]})"},
      {R"({"terms":{"a":1}})", R"({"terms":{"a":1}})"},
      {"no json here", "no json here"},
  };
  for (const auto& [text, got] : cases) {
    const auto answers = term_judge_answer(text);
    ASSERT_FALSE(answers) << text;
    EXPECT_EQ(answers.error().kind, TermJudgeCallProblem::Kind::listless);
    EXPECT_EQ(answers.error().text, got);
  }
  // An empty list is a valid answer with no terms, unlike a missing list, which is an error.
  const auto empty = term_judge_answer(R"({"terms":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace ovik_kl::d2
