/*
 * Checks the mail cleaning against outputs written out by hand: whole mails through the full
 * cleaning, then the head and body split and the subject lookup on their own. The split gets text
 * with its carriage returns still in place, so it has to handle both kinds of line ending itself.
 */
#include "kl/d2/text/mail_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovik_kl::d2 {
namespace {

// The space goes before each word but the first, so the count is exact and no white space at the
// ends is left for the cleaning to trim.
std::string words(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " word" : "word");
  return out;
}

struct NormalizeCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(NormalizeMailText, CleansHeadAndBody) {
  // With 20 + 230 = 250 characters the link is as long as the run of "a" that gets its line
  // dropped. It stays beside five words and goes beside one, so the word count decides, not the
  // length.
  const std::string link = "https://example.com/" + std::string(230, 'x');
  const NormalizeCase cases[] = {
      {"empty", "", ""},
      {"crlf", "From: a\r\nTo: b\r\n\r\nHello\r\n", "From: a\nTo: b\n\nHello"},
      {"crlf with a blank-line run", "From: A\r\nSubject: B\r\n\r\nHello\r\n\r\n\r\nBye",
       "From: A\nSubject: B\n\nHello\n\nBye"},
      {"lone carriage returns are line breaks", "A: 1\r\rbody\rmore", "A: 1\n\nbody\nmore"},
      {"no blank line is all body", "From: a\nTo: b", "From: a\nTo: b"},
      {"continuation joins", "Subject: one\n  two\n\nbody", "Subject: one two\n\nbody"},
      {"blank head gives the body alone", "   \n\nbody", "body"},
      {"blank line runs collapse", "H: 1\n\n\n\npara one\n\n\n\npara two\n\n", "H: 1\n\npara one\n\npara two"},
      {"inline spaces", "H: 1\n\na \t\u00a0b", "H: 1\n\na b"},
      {"long token dropped", "H: 1\n\nkeep\n" + std::string(250, 'a') + "\nend", "H: 1\n\nkeep\nend"},
      {"long link with words stays", "H: 1\n\n" + link + " " + words(5), "H: 1\n\n" + link + " " + words(5)},
      {"link with one word dropped", "H: 1\n\nsee https://x.org/a\nend", "H: 1\n\nend"},
      {"long link with one word dropped", "H: 1\n\nsee " + link + "\nend", "H: 1\n\nend"},
      {"long token of non-white-space beyond ASCII dropped", "H: 1\n\n" + std::string(100, 'a') + "\u180E" +
           std::string(100, 'a') + "\nend", "H: 1\n\nend"},
      {"a NEL breaks a long token", "H: 1\n\n" + std::string(199, 'a') + "\u0085" + std::string(199, 'a'),
       "H: 1\n\n" + std::string(199, 'a') + "\u0085" + std::string(199, 'a')},
      {"link with five words stays", "H: 1\n\nplease read this long note https://x.org/a",
       "H: 1\n\nplease read this long note https://x.org/a"},
      {"non-latin line stays", "H: 1\n\n\u65e5\u672c\u8a9e", "H: 1\n\n\u65e5\u672c\u8a9e"},
  };
  for (const NormalizeCase& c : cases) EXPECT_EQ(normalize_mail_text(c.input), c.expected) << c.name;
}

TEST(SplitHeadBody, CutsAtTheFirstBlankLine) {
  // The fold becomes one space, and the line of a space and a tab counts as blank. The body keeps
  // its CRLF pairs and its own blank line.
  HeadBody parts = split_head_body("A: 1\r\n\t2\r\n \t\r\nbody\r\n\r\nmore");
  EXPECT_EQ(parts.head, "A: 1 2");
  EXPECT_EQ(parts.body, "body\r\n\r\nmore");
  HeadBody none = split_head_body("A: 1\nB: 2");
  EXPECT_EQ(none.head, "");
  EXPECT_EQ(none.body, "A: 1\nB: 2");
}

TEST(SubjectLine, TakesTheFirstExactSubjectLine) {
  EXPECT_EQ(subject_line(""), "");
  EXPECT_EQ(subject_line("From: x\nSubject:  Two words \r\n"), "Two words");
  EXPECT_EQ(subject_line("subject: x"), "");
  EXPECT_EQ(subject_line("Subject:x"), "");
  // The lookup is not confined to the head: a subject line after a blank line is found, and the
  // first of two wins.
  EXPECT_EQ(subject_line("body\n\nSubject: later one\nSubject: second"), "later one");
}

}  // namespace
}  // namespace ovik_kl::d2
