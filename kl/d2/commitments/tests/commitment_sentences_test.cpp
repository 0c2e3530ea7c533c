/*
 * Pins down which sentences of a mail read as commitments that no quote covers. The steps are
 * checked one by one first: quote texts are taken from parsed claim objects, mail text is cut into
 * candidate sentences, sentences and quotes become keys of up to five words, and a word check
 * looks for commitment language. The last two tests run the whole path through scan. There a
 * sentence comes back when it survives the cut, has a cue and shares no key with a quote.
 */
#include "kl/d2/commitments/commitment_sentences.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

using Texts = std::vector<std::string>;

// The typed parameters let a test pass a braced list, or {} for no quotes at all.
std::vector<UncoveredSentence> scan(const std::vector<PromptMail>& mails, const Texts& quotes) {
  return commitment_sentences(mails, quotes);
}

TEST(CommitmentSentences, QuotesAreTheNonEmptyQuoteTextsOfObjects) {
  auto claims = js::parse_json(
      R"([{"quote":"we will send it"},{"quote":null},{"quote":""},5,"x",{"quote":12},{"other":"y"},{"quote":true}])");
  ASSERT_TRUE(claims.has_value());
  // The number 12 and the value true are taken in their text form. Null, the empty string, the
  // bare 5 and "x", and the object without a quote member add nothing, not even an empty entry.
  EXPECT_EQ(collect_row_quotes(claims->as_array()), (Texts{"we will send it", "12", "true"}));
}

TEST(CommitmentSentences, MailsSplitIntoCandidateSentences) {
  // One unit over the upper limit of 400, so this piece is dropped while the sentence after it is
  // kept.
  const std::string long_piece(401, 'a');
  struct Case {
    std::string text;
    Texts sentences;
  };
  const std::vector<Case> cases{
      // No break at all: the whole trimmed text is one sentence.
      {"  we will look into the numbers tomorrow  ", {"we will look into the numbers tomorrow"}},
      {"too short to count", {}},
      // A full stop inside a number, or without white space after it, breaks nothing.
      {"The total is 3.5 million and we agree.Next we sign", {"The total is 3.5 million and we agree.Next we sign"}},
      // White space after ".", "!" or "?" and runs of line feeds break; pieces outside
      // 24..400 units are dropped.
      {"Thanks for the note, Ann! Can you confirm the budget today?\n\nShort line\nThe last sentence has no stop",
       {"Thanks for the note, Ann!", "Can you confirm the budget today?", "The last sentence has no stop"}},
      {long_piece + ". Please send the final deck over.", {"Please send the final deck over."}},
      // Trimmed lengths of 23 and 401 units are not examined, 24 and 400 are; a
      // character above U+FFFF counts two units.
      {std::string(23, 'a') + "\n " + std::string(24, 'b') + " \n" + std::string(22, 'c') + "\U0001F600",
       {std::string(24, 'b'), std::string(22, 'c') + "\U0001F600"}},
      {std::string(400, 'd') + "\n" + std::string(399, 'e') + "\U0001F600", {std::string(400, 'd')}},
      // U+0085 is no ECMAScript white space, so it does not break after a stop.
      {"We agreed on the plan.\u0085We will ship on Monday", {"We agreed on the plan.\u0085We will ship on Monday"}},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_sentences(c.text), c.sentences) << c.text;
}

TEST(CommitmentSentences, KeysAreRunsOfFiveAsciiWords) {
  // Keys overlap and move on by one word: seven words give 7 - 5 + 1 = 3 keys.
  EXPECT_EQ(commitment_keys("we will send the contract on friday"),
            (Texts{"we will send the contract", "will send the contract on", "send the contract on friday"}));
  // With fewer than five words the whole text is the one key. Text without an ASCII word has no
  // key, so it can neither cover nor be covered.
  EXPECT_EQ(commitment_keys("please review it"), (Texts{"please review it"}));
  EXPECT_EQ(commitment_keys("!!! \u00e9\u00e9"), Texts{});
  // Punctuation and non-ASCII letters take no part in a key.
  EXPECT_EQ(commitment_keys("we will, send the caf\u00e9!"), commitment_keys("we will send the caf"));
}

TEST(CommitmentSentences, CommitmentLanguageCues) {
  struct Case {
    std::string sentence;
    bool cue;
  };
  // The first two cases differ in capitals and in the apostrophe, U+2019 against the plain one,
  // and both must match. The last one begins with the letters of "please", which is no cue inside
  // a longer word.
  const std::vector<Case> cases{
      {"WE\u2019LL get the numbers to you by noon", true},
      {"we'll get the numbers to you by noon", true},
      {"The vendor will deliver the parts later", true},
      {"Could you take a look at the draft", true},
      {"Thank you for the quick turnaround here", true},
      {"The board approved the budget yesterday", true},
      {"The weather was lovely in the mountains", false},
      {"Pleased to meet everyone at the summit", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_commitment_language(c.sentence), c.cue) << c.sentence;
}

TEST(CommitmentSentences, QuotesCoverSentencesByASharedRunOrAsAWhole) {
  const std::string promise = "Thanks for the update, we will send the contract on Friday.";
  // The greeting and the sign-off are shorter than 24 units, so the promise is the one candidate
  // in this mail.
  const std::vector<PromptMail> mail{{"d2:artifact:m1", "Hi Ann,\n" + promise + "\nBest, Bo"}};
  const std::vector<UncoveredSentence> uncovered{{"d2:artifact:m1", promise}};
  struct Case {
    std::string what;
    std::vector<PromptMail> mails;
    Texts quotes;
    std::vector<UncoveredSentence> expected;
  };
  // "Please review the attachment" has four words and is therefore a single key, found whole
  // inside the longer quote. Adding "carefully" makes a five-word key that the quote lacks, so the
  // sentence is uncovered again.
  const std::vector<Case> cases{
      {"no quotes cover nothing", mail, {}, uncovered},
      {"empty quotes cover nothing", mail, {"", "  "}, uncovered},
      {"a shared run of five words covers", mail, {"So \u201CWe will send the contract\u201D, he said"}, {}},
      {"four shared words do not", mail, {"we will send the"}, uncovered},
      {"a short sentence inside a longer quote",
       {{"m2", "Please review the attachment"}},
       {"could you PLEASE review the attachment today"},
       {}},
      {"a fifth word no quote has",
       {{"m2", "Please review the attachment carefully"}},
       {"could you PLEASE review the attachment today"},
       {{"m2", "Please review the attachment carefully"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.mails, c.quotes), c.expected) << c.what;
}

TEST(CommitmentSentences, ReturnsTheFirstEightInMailThenTextOrder) {
  std::vector<PromptMail> mails;
  std::vector<UncoveredSentence> expected;
  for (int mail = 0; mail < 2; ++mail) {
    // The opening line is long enough to be a candidate but has no cue, so it must not use up one
    // of the eight places.
    std::string text = "Subject: plans\n\nNothing to see in this opening line.";
    const std::string ref = "d2:artifact:m" + std::to_string(mail);
    for (int n = 0; n < 5; ++n) {
      const std::string sentence = "Please send part " + std::to_string(mail * 5 + n) + " of the report.";
      text += " " + sentence;
      // Ten sentences are written and eight expected: parts 0 to 4 from the first mail and 5 to 7
      // from the second.
      if (expected.size() < 8) expected.push_back({ref, sentence});
    }
    mails.push_back({ref, text});
  }
  EXPECT_EQ(scan(mails, {}), expected);
}

}  // namespace
}  // namespace ovik_kl::d2
