/*
 * Checks the cleaning of plain-text mail: line ends are unified, the text is cut at the first
 * reply or forward marker, and boilerplate lines and blocks are dropped. Most tests call
 * clean_mail_text, whose second argument says whether the mail is a forward and its forwarded part
 * must stay. Others call the parts: find_quote_cut for the cut, keep_clean_line for single lines,
 * and clean_rule_matches, which must agree with the patterns from clean_rules. The last tests
 * cover lines of several megabytes and first use from many threads.
 */
#include "connectors/email/mail_cleaning.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zelto::email {
namespace {

// A table row for mail that is no forward; the loops pass false for every one of them.
struct CleanCase {
  std::string name;
  std::string body;
  std::string text;
};

// Puts a line feed between lines and none after the last, so the result has the form of cleaned
// text and can serve as the expected value.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string repeat_text(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Only spaces, tabs and no-break spaces shrink inside a line; wider Unicode spaces are removed
// just at the two ends of the whole text. In CR CR LF the first CR is a line end of its own and
// the CR LF another, which gives one blank line.
TEST(MailCleaning, LineEndingsAndWhiteSpace) {
  const std::vector<CleanCase> cases = {
      {"CR LF and lone CR", "A\r\nB\rC", "A\nB\nC"},
      {"CR CR LF", "A\r\r\nB", "A\n\nB"},
      {"spaces, tabs and no-break spaces shrink", "a \t\u00A0 b", "a b"},
      {"line ends lose them", " \u00A0a b\t", "a b"},
      {"other white space inside a line stays", "a\u2003b\fc", "a\u2003b\fc"},
      {"three blank lines become one", "one\n\n\n\ntwo", "one\n\ntwo"},
      {"blank lines of white space count as blank", "one\n \t\n\u00A0\ntwo", "one\n\ntwo"},
      {"Unicode white space trimmed at both ends", "\u3000\n\nbody\n\u2003\n", "body"},
      {"empty", "", ""},
      {"white space only", " \n\t\n\u00A0", ""},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(clean_mail_text(c.body, false), c.text) << c.name;
}

// The count covers what stands between "On " and "wrote:". Both ends of the range are tried from
// inside (4 and 200) and from outside (3 and 201).
TEST(MailCleaning, OneLineReplyHeaderCutsWithin4To200Characters) {
  auto mail = [](const std::string& between) { return "Thanks!\n\nOn " + between + "wrote:\n> old text"; };
  for (std::size_t count : {4, 5, 120, 200}) {
    EXPECT_EQ(clean_mail_text(mail(std::string(count, 'x')), false), "Thanks!") << count;
  }
  // Characters are counted, not bytes: 200 two-byte letters still cut.
  EXPECT_EQ(clean_mail_text(mail(repeat_text("\u00E9", 200)), false), "Thanks!");
  for (std::size_t count : {3, 201}) {
    const std::string between(count, 'x');
    // Without a cut the header line stays, but "> old text" still goes, because quoted lines are
    // dropped by a rule of their own.
    EXPECT_EQ(clean_mail_text(mail(between), false), "Thanks!\n\nOn " + between + "wrote:") << count;
  }
  // White space may follow the colon; an indented header is no header.
  EXPECT_EQ(clean_mail_text("Hi\nOn Mon, Ann wrote: \t\nold", false), "Hi");
  // The cut looks at the line with its indent and finds no header; the leading space is removed
  // afterwards, so the result looks like a header that was missed.
  EXPECT_EQ(clean_mail_text("Hi\n On Mon, Ann wrote:\nold", false), "Hi\nOn Mon, Ann wrote:\nold");
  EXPECT_EQ(clean_mail_text("On Mon, Ann wrote:\n> old", false), "");
}

// A header may run over two lines, but then the second must end in "wrote:". Accents are compared
// as code points: an "e" followed by a combining accent is not the single letter that the French
// pattern holds, so that mail is left whole.
TEST(MailCleaning, WrappedAndOtherLanguageReplyHeaders) {
  const std::vector<CleanCase> cases = {
      {"wrapped over two lines", "Thanks\nOn Mon, 3 Mar 2025 at 10:00,\nAnn Lee <ann@example.org> wrote:\n> old",
       "Thanks"},
      {"second line must end in wrote:", "Thanks\nOn the other hand\nwe wrote: more\nend",
       "Thanks\nOn the other hand\nwe wrote: more\nend"},
      {"French", "Merci\nLe lun. 3 mars 2025, Ann a \u00E9crit :\n> old", "Merci"},
      {"French with a decomposed accent", "Merci\nLe lun. 3 mars, Ann a e\u0301crit :\nold",
       "Merci\nLe lun. 3 mars, Ann a e\u0301crit :\nold"},
      {"German", "Danke\nAm Mo., 3. M\u00E4rz 2025 um 10:00 schrieb Ann <ann@example.de>:\n> alt", "Danke"},
      {"Spanish", "Gracias\nEl lun, 3 mar 2025, Ann escribi\u00F3:\n> viejo", "Gracias"},
      {"original message ruler", "Ok\n-----Original Message-----\nFrom: Ann", "Ok"},
      {"ruler is case-sensitive on Original", "Ok\n-----original message-----\nx",
       "Ok\n-----original message-----\nx"},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(clean_mail_text(c.body, false), c.text) << c.name;
}

TEST(MailCleaning, QuotedHeaderBlocks) {
  // "From: " with a date line 1, 2 or 3 lines further down cuts; 4 lines down does not.
  for (std::size_t distance = 1; distance <= 4; ++distance) {
    for (const char* date : {"Sent: Monday", "Date: Mon, 3 Mar 2025"}) {
      std::vector<std::string> lines = {"Body", "From: Ann <ann@example.org>"};
      // Distance minus one filler lines go between the two headers: at distance 3 there are two of
      // them and the block is still found, at 4 there are three and the text stays whole.
      for (std::size_t k = 1; k < distance; ++k) lines.push_back("To: Bob " + std::to_string(k));
      lines.push_back(date);
      lines.push_back("old text");
      const std::string expected = distance <= 3 ? "Body" : joined_lines(lines);
      EXPECT_EQ(clean_mail_text(joined_lines(lines), false), expected) << distance << " " << date;
    }
  }
  EXPECT_EQ(clean_mail_text("Body\nFROM: Ann\nSent: now", false), "Body\nFROM: Ann\nSent: now");
  // Underscores with "From: " on one of the next two lines.
  EXPECT_EQ(clean_mail_text("Body\n________________\nFrom: Ann\nold", false), "Body");
  EXPECT_EQ(clean_mail_text("Body\n_____\n\nFrom: Ann\nold", false), "Body");
  // Here "From: " is the third line after the underscores, one too far, so nothing is cut and the
  // two blank lines merely shrink to one. The next case has four underscores, and five are needed.
  EXPECT_EQ(clean_mail_text("Body\n_____\n\n\nFrom: Ann", false), "Body\n_____\n\nFrom: Ann");
  EXPECT_EQ(clean_mail_text("Body\n____\nFrom: Ann", false), "Body\n____\nFrom: Ann");
}

// In a forward the first marker does not cut. Its header block is passed over up to the blank
// line, since "From: " followed by "Date: " would itself count as a quoted header, and only a
// marker after that cuts.
TEST(MailCleaning, ForwardKeepsItsHeaderBlockAndText) {
  const std::string body =
      "Have a look at this.\n"
      "\n"
      "---------- Forwarded message ---------\n"
      "From: Ann <ann@example.org>\n"
      "Date: Mon, 3 Mar 2025 at 10:00\n"
      "Subject: Plan\n"
      "\n"
      "The plan is ready.\n"
      "\n"
      "On Sun, 2 Mar 2025 Bob <bob@example.org> wrote:\n"
      "> earlier";
  EXPECT_EQ(clean_mail_text(body, true),
            "Have a look at this.\n\n---------- Forwarded message ---------\nFrom: Ann <ann@example.org>\n"
            "Date: Mon, 3 Mar 2025 at 10:00\nSubject: Plan\n\nThe plan is ready.");
  // The same mail treated as a reply is cut at the ruler, so just the sender's own sentence is
  // left.
  EXPECT_EQ(clean_mail_text(body, false), "Have a look at this.");

  const std::string no_further_marker =
      "FYI\n\n---------- Forwarded message ---------\nFrom: Ann\nDate: today\n\nThe text.";
  EXPECT_EQ(clean_mail_text(no_further_marker, true), no_further_marker);
  // No blank line ends this header block, so it reaches to the end of the mail and the "From: "
  // and "Sent: " pair inside it does not cut.
  const std::string header_to_the_end = "FYI\n-----Original Message-----\nFrom: Ann\nSent: today\nOn x wrote:";
  EXPECT_EQ(clean_mail_text(header_to_the_end, true), header_to_the_end);
}

// An unsubscribe line without a link goes only in the last third, because earlier it may be part
// of the message. With a link it goes wherever it stands.
TEST(MailCleaning, UnsubscribeLinesInTheLastThird) {
  auto mail = [](std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 12; ++i) lines.push_back("Line " + std::to_string(i));
    lines[index] = line;
    return joined_lines(lines);
  };
  const std::string plain = "Please unsubscribe me from this list";
  // Twelve lines: the last third is the lines 8 to 11.
  EXPECT_EQ(clean_mail_text(mail(1, plain), false), mail(1, plain));
  EXPECT_EQ(clean_mail_text(mail(7, plain), false), mail(7, plain));
  std::string without = mail(8, plain);
  // The line is removed together with its line feed, hence the plus one; it is not the last line,
  // so one always follows.
  without.replace(without.find(plain), plain.size() + 1, "");
  EXPECT_EQ(clean_mail_text(mail(8, plain), false), without);
  const std::string linked = "To UNSUBSCRIBE visit https://example.org/u?id=1";
  std::string linked_without = mail(1, linked);
  linked_without.replace(linked_without.find(linked), linked.size() + 1, "");
  EXPECT_EQ(clean_mail_text(mail(1, linked), false), linked_without);
  // Trailing blank lines do not count towards the lines of the text.
  EXPECT_EQ(clean_mail_text("a\nb\n" + plain + "\n\n\n\n\n\n", false), "a\nb");
  EXPECT_EQ(clean_mail_text(plain, false), "");
}

// A style block starts at a line that opens the tag without closing it, and runs to the closing
// tag or the end of the text. A notice runs to the next blank line, which itself stays, so "Hello"
// and "Bye" remain separate paragraphs.
TEST(MailCleaning, StyleAndDisclaimerBlocks) {
  const std::vector<CleanCase> cases = {
      {"style block over lines", "<style>\np {margin:0}\n</style>\nHello", "Hello"},
      {"one-line style opens no block", "<style>p{margin:0}</style>\nKeep me", "Keep me"},
      {"style block to the end", "Hi\n<style type=\"text/css\">\nbody { x: 1 }\nmore", "Hi"},
      {"upper-case style is no block", "<STYLE>\nKeep\n</STYLE>", "Keep"},
      {"confidentiality notice", "CONFIDENTIALITY NOTICE: this message\nis meant for you\nonly.\n\nRegards",
       "Regards"},
      {"this e-mail is confidential", "Hello\nThis e-mail and any attachments are confidential.\nmore\n\nBye",
       "Hello\n\nBye"},
      {"disclaimer to the end", "Hi\nThis message may contain privileged data\nline", "Hi"},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(clean_mail_text(c.body, false), c.text) << c.name;
}

TEST(MailCleaning, BoilerplateLinesAreDropped) {
  const std::vector<std::string> dropped = {
      "> quoted",
      "  >> quoted deeper",
      "Sent from my iPhone",
      "sent FROM MY phone",
      "Get Outlook for iOS",
      "Content-Type: text/plain; charset=utf-8",
      "content-transfer-encoding: base64",
      "Content-Disposition: inline",
      "charset=\"utf-8\"",
      "--000000000000a1b2c3d4e5f6",
      "--------------",
      "View this in your browser",
      "Click to view it in browser",
      "Manage your email preferences",
      "Update preferences",
      "email preferences",
      "\u00A9 2024 Someone",
      "(c) 2024 Someone",
      "Copyright 2024",
      "COPYRIGHT\u00A02024 Big Co",
      "All Rights Reserved.",
      "[image: logo]",
      "[cid:part1]",
      "  [IMAGE]  ",
      "[image:]",
      "<div><br></div>",
      " <p> </p> <img src=\"x.png\"> ",
      "</style>",
      ".button { color: red; }",
      "#main{}",
      "td-cell {padding:0}",
  };
  for (const std::string& line : dropped) {
    // The line stands at index 1 of three, before the last third, so it is dropped for its content
    // and not for its place.
    EXPECT_EQ(clean_mail_text("Keep\n" + line + "\nKeep too", false), "Keep\nKeep too") << line;
  }
  const std::vector<std::string> kept = {
      "see [image] below",
      "[image: logo] here",
      "Copyright \u00A9 2024",
      "copyright notice",
      "I sent from my desk",
      "a < b > c",
      "<not a tag",
      "p { unclosed",
      "a b { c }",
      "--short",
      "unsubscribe",  // first two thirds, no link
  };
  for (const std::string& line : kept) {
    // Five lines put the tested one at index 1, while the last third starts at 3, so the bare
    // "unsubscribe" has to stay.
    const std::string body = "Keep\n" + line + "\nKeep too\nx\ny";
    EXPECT_EQ(clean_mail_text(body, false), body) << line;
  }
}

// Letter case and leading white space, including the ideographic space, do not matter, but the
// colon must follow directly and the prefix must come first. In the last refused subject the first
// letter is U+0192, which only looks like an "f".
TEST(MailCleaning, ForwardSubjects) {
  for (const char* subject : {"Fwd: plan", "  FW:plan", "fw:", "\u3000fWd:x", "FWD:"}) {
    EXPECT_TRUE(is_forward_subject(subject)) << subject;
  }
  for (const char* subject : {"Re: Fwd: plan", "Fwd plan", "", "fw", "F w:", "\u0192w:"}) {
    EXPECT_FALSE(is_forward_subject(subject)) << subject;
  }
}

// The second argument is the line where the search starts, and the result is an index into the
// whole list, not counted from that start. A start at or past the end finds nothing instead of
// reading beyond the list.
TEST(MailCleaning, QuoteCutAndLineFilter) {
  const std::vector<std::string_view> lines = {"a", "On Mon, Ann wrote:", "b", "-- Forwarded message --", "c"};
  EXPECT_EQ(find_quote_cut(lines, 0), 1u);
  EXPECT_EQ(find_quote_cut(lines, 2), 3u);
  EXPECT_EQ(find_quote_cut(lines, 4), std::nullopt);
  EXPECT_EQ(find_quote_cut(lines, 5), std::nullopt);
  EXPECT_EQ(find_quote_cut(lines, 99), std::nullopt);
  // The look-ahead sees only lines that exist.
  const std::vector<std::string_view> wrapped = {"On Monday,"};
  EXPECT_EQ(find_quote_cut(wrapped, 0), std::nullopt);

  // A flag other than 0 marks a line as belonging to a dropped block; it goes even though "text"
  // matches no rule.
  const std::vector<std::uint8_t> flags = {0, 1, 0};
  EXPECT_TRUE(keep_clean_line(0, "text", flags, 3));
  EXPECT_FALSE(keep_clean_line(1, "text", flags, 3));
  // n = 10: the last third is the lines 6 to 9; n = 9: 6 to 8; n = 1: line 0; n = 0: all.
  for (auto [i, n, kept] : std::vector<std::tuple<std::size_t, std::size_t, bool>>{
           {5, 10, true}, {6, 10, false}, {5, 9, true}, {6, 9, false}, {0, 1, false}, {0, 0, false}, {0, 2, true}}) {
    EXPECT_EQ(keep_clean_line(i, "please unsubscribe", flags, n), kept) << i << " of " << n;
  }
}

// The narrowed searches of clean_rule_matches must answer exactly as the patterns do on
// the whole line. Lines are built from pieces that sit at the edges of the patterns.
TEST(MailCleaning, NarrowedSearchesAgreeWithThePatterns) {
  // Pieces are fragments of the patterns plus things that upset a search, such as doubled
  // brackets, unusual spaces and a byte that is not valid UTF-8. Joining them at random gives
  // lines that match, almost match or match twice.
  const std::vector<std::string> pieces = {
      "",         " ",      "\t",      "\u00A0",     "\u2003",  "x",        "-",       ".",        "#",
      "_____",    "--",     "<a>",     "<",          ">",       "<<",       "[",       "]",        "image:",
      "image",    "cid:",   "{",       "}",          "a{b}",    "On ",      "wrote:",  "Am ",      " schrieb ",
      ":",        "Le ",    " a \u00E9crit", "El ", " escribi\u00F3:", "From: ", "Sent: ", "Date: ", "Original",
      " message", "\xFF",   "https://x", "unsubscribe", "\u00A9", "2024",  "<style",   "</style>", "w",
  };
  // Written by hand, because random joining would rarely produce whole headers and rulers.
  std::vector<std::string> lines = {
      "On Mon, Ann wrote:",  "Le 3 mars, Ann a \u00E9crit :", "Am 3. M\u00E4rz schrieb Ann:",
      "El 3 mar, Ann escribi\u00F3:", " \u00A0> quoted", "  [image: x] ", "[cid:a]]", " <a> <b>\t", "<a>>",
      "<>", " .x-y { a: b } ", "#a{{}", "a{}}", "\u3000", "", "-- Original message --", "---Forwarded Message\t--",
      "__________", "From: a", "Date: b", "--abcdefghij1234",
  };
  // The fixed seed gives the same generator sequence on every run, so a failure can be repeated
  // with the same standard library. The distributions may map that sequence differently in another
  // one.
  std::mt19937 random(20240303);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 6);
  for (int round = 0; round < 20'000; ++round) {
    std::string line;
    for (int k = length(random); k > 0; --k) line += pieces[pick(random)];
    lines.push_back(std::move(line));
  }
  // Rules are numbered from 1, so there is one slot more than rules and slot 0 stays unused; the
  // table itself is indexed with number minus one.
  std::vector<std::size_t> matched(kCleanRuleCount + 1, 0);
  for (const std::string& line : lines) {
    for (std::size_t number = 1; number <= kCleanRuleCount; ++number) {
      const bool whole = clean_rules()[number - 1]->is_match(line);
      // An assertion that stops at the first difference, since one wrong rule could otherwise fail
      // on thousands of lines.
      ASSERT_EQ(clean_rule_matches(number, line), whole) << "pattern " << number << " on \"" << line << "\"";
      if (whole) ++matched[number];
    }
  }
  // The narrowed patterns were seen matching as well as failing.
  for (std::size_t number : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 16, 23, 24, 25, 28}) {
    EXPECT_GT(matched[number], 0u) << number;
    EXPECT_LT(matched[number], lines.size()) << number;
  }
}

// Lines of several megabytes on which a pattern searched as it stands would backtrack
// over the whole line once per starting point, or pass the engine's step limit.
TEST(MailCleaning, LongLinesCleanInOnePass) {
  constexpr std::size_t kBytes = 6'000'000;
  // Every " schrieb x:" is a possible end of the German header, but the final "x" spoils the
  // match. The line is kept, and only the double space after "Am" shrinks.
  const std::string german = "Am " + repeat_text(" schrieb x:", kBytes / 11) + "x";
  EXPECT_EQ(clean_mail_text(german, false), "Am" + repeat_text(" schrieb x:", kBytes / 11) + "x");
  // The first "]" is followed by more text, so this is no pure image line and stays. Its six
  // million spaces shrink to one.
  const std::string image = "[image:" + std::string(kBytes, ' ') + std::string(kBytes / 10, 'x') + "]y]";
  EXPECT_EQ(clean_mail_text(image, false), "[image: " + std::string(kBytes / 10, 'x') + "]y]");
  // The first line holds nothing but tags and is dropped; the "x" at the end of the second keeps
  // it whole.
  const std::string tags = repeat_text("<a>", kBytes / 3);
  EXPECT_EQ(clean_mail_text("Hi\n" + tags + "\n" + tags + "x", false), "Hi\n" + tags + "x");
  // A space before "b{}" means the line is no single style rule and it stays, while the second
  // line, a long name directly followed by braces, is dropped.
  const std::string word = std::string(kBytes, 'a') + " b{}";
  EXPECT_EQ(clean_mail_text(word + "\n" + std::string(kBytes, 'a') + "{}", false), word);
  EXPECT_EQ(clean_mail_text(std::string(kBytes, ' ') + "x", false), "x");
}

// The barrier holds the threads until all eight are ready, so their calls start together and meet
// in the setup of the shared patterns.
TEST(MailCleaning, ConcurrentFirstUseSharesOneTable) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. The result list has its
    // full size beforehand and each thread writes just its own element, so no lock is needed.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The number makes each expected text different, so a result mixed up between threads would
      // show. The phone line is dropped, and "x, y " is five characters long, enough for the reply
      // header to cut.
      results[t] = clean_mail_text("Hi " + std::to_string(t) + "\nSent from my phone\nOn x, y wrote:\n> z", false);
    });
  }
  // Joining must come before the results are read; it makes the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], "Hi " + std::to_string(t));
  for (std::size_t number = 1; number <= kCleanRuleCount; ++number) {
    EXPECT_EQ(&clean_rules()[number - 1], &clean_rules()[number - 1]);
  }
}

}  // namespace
}  // namespace zelto::email
