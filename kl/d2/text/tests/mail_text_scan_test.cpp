// The hand-written scans of mail_text.cpp against the pattern pipeline they replaced
// (mail_text_reference.hpp): the same bytes out for every input, white space of every
// kind, line breaks of every kind, long tokens at the threshold, links, and bytes that
// are not UTF-8 at all.

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/tests/mail_text_reference.hpp"

namespace ovik_kl::d2 {
namespace {

namespace ref = mail_text_reference;

// The fill constructor of std::string repeats a single char, so a character of several bytes, such
// as U+65E5, needs this loop.
std::string mail_scan_repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Shows the bytes of a failing input: printable ASCII as it is, the rest as \xNN.
std::string mail_scan_visible(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Plain char may be signed. Byte 0xE2 would then be negative and give `b >> 4` a negative
    // index; as unsigned it splits into 14 and 2 and is shown as \xE2.
    const auto b = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so a typed "\x80" cannot be mistaken for the byte 0x80.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Every public function of mail_text.hpp whose body was a pattern call, against the
// reference, on the whole text and on each of its lines.
void expect_mail_text_matches_reference(const std::string& text, const std::string& label) {
  // The trace covers every check below, so a failure in one of them names the case and shows its
  // exact bytes.
  SCOPED_TRACE(label + ": \"" + mail_scan_visible(text) + "\"");
  EXPECT_EQ(normalize_mail_text(text), ref::normalize_mail_text(text));
  EXPECT_EQ(read_mail_text(text), ref::read_mail_text(text));
  EXPECT_EQ(tidy_lines(text), ref::tidy_lines(text));
  // Within the reference cleaning the split sees text whose line breaks are already unified. This
  // direct call on the raw text also compares carriage returns around folds and blank lines.
  const HeadBody got = split_head_body(text);
  const HeadBody want = ref::split_head_body(text);
  EXPECT_EQ(got.head, want.head);
  EXPECT_EQ(got.body, want.body);
  // Here the whole text is judged as if it were one line, line feeds included; the reference
  // cleaning only passes single lines, but the two versions must agree on this as well.
  EXPECT_EQ(is_readable_line(text), ref::is_readable_line(text));
  // One splitter feeds both sides, so both judge the same pieces. It leaves a carriage return at
  // the end of its line.
  for (std::string_view line : ref::split_lines(text)) {
    EXPECT_EQ(is_readable_line(line), ref::is_readable_line(line)) << "line \"" << mail_scan_visible(line) << "\"";
  }
}

struct MailScanCase {
  std::string name;
  std::string text;
};

// No expected outputs are listed: a case passes when both sides agree, so a mistake shared by both
// would not show here.
TEST(MailTextScans, MatchThePatternsOnEdgeInputs) {
  const std::string q199 = std::string(199, 'q');
  const std::string q200 = std::string(200, 'q');
  // The prefix has 20 characters, so the link has 200, as many as `q200`. Because it holds "://",
  // its length does not condemn the line, which then depends on the words outside its links.
  const std::string link200 = "https://example.com/" + std::string(180, 'x');
  // Three of these and one more character make 199 characters in 597 bytes, so a scan that
  // measured tokens in bytes would part from the reference.
  const std::string nihon66 = mail_scan_repeat("\u65e5", 66);  // 198 bytes, 66 characters
  // Most texts open with a one-line head and a blank line, so that the part under test falls in
  // the body, where lines can be dropped. One literal is split before its "b" because a hex escape
  // takes in every hex digit that follows. The NUL case passes its length, 11, since the text
  // would otherwise end at the first NUL.
  const MailScanCase cases[] = {
      // Line breaks and blank lines.
      {"empty", ""},
      {"one line feed", "\n"},
      {"two line feeds", "\n\n"},
      {"blank line first", "\n\nbody"},
      {"lone carriage returns", "A: 1\r\rbody\rmore\r"},
      {"carriage return before a blank line", "A: 1\r\n\r\nbody"},
      {"carriage return inside a blank line", "A: 1\n \t\r\nbody"},
      {"carriage return then carriage return", "A: 1\r\n\r\r\nbody"},
      {"carriage returns only", "\r\r\r"},
      {"blank line of spaces and tabs", "A: 1\n \t \nbody\n\n\n\nmore"},
      {"blank line of other white space is no blank line", "A: 1\n\u00a0\nbody\n\nmore"},
      {"blank line runs at the end", "A: 1\n\nbody\n\n\n \n\t\n"},
      {"head only", "A: 1\nB: 2\n\n"},
      {"head of white space", " \t\n\nbody"},
      // Folded header lines.
      {"folds", "A: 1\n  2\n\t3\r\n \t4\n\nbody"},
      {"fold right after a fold", "A: 1\n \n \nB: 2\n\nbody"},
      {"fold with a carriage return after a fold", "A: 1\n \r\n x\n\nbody"},
      {"fold at the very start", "\n x\n\nbody"},
      {"no blank line but folds", "A: 1\n  2\nB: 3"},
      // Inline white space.
      {"spaces tabs and no-break spaces", "H: 1\n\n a \t\u00a0 b\u00a0\u00a0c\t"},
      {"a lone tab", "H: 1\n\nx\ty\nz\t"},
      {"other white space stays inside a line", "H: 1\n\na\u2003b\u3000c\u1680d\u205fe\u202ff"},
      {"white space trimmed at line ends", "H: 1\n\n\u3000a\u2028\n\ufeffb\u000b\n\u000cc\u2009"},
      {"NEL and U+180E are not trimmed", "H: 1\n\n\u0085a\u0085\n\u180eb\u180e"},
      {"lines of only white space", "H: 1\n\na\n\u3000\n\u00a0\n\ufeff\nb"},
      // Long tokens.
      {"token of 199", "H: 1\n\n" + q199 + "\nend"},
      {"token of 200", "H: 1\n\n" + q200 + "\nend"},
      {"token of 200 among words", "H: 1\n\none two three " + q200 + " four five\nend"},
      {"token of 199 characters beyond ASCII", "H: 1\n\n" + nihon66 + nihon66 + nihon66 + "\u65e5\nend"},
      {"token of 200 characters beyond ASCII", "H: 1\n\n" + nihon66 + nihon66 + nihon66 + "\u65e5\u65e5\nend"},
      {"token parted by white space beyond ASCII", "H: 1\n\n" + q199 + "\u2002" + q199},
      {"token parted by NEL", "H: 1\n\n" + q199 + "\u0085" + q199},
      {"token parted by a vertical tab", "H: 1\n\n" + q199 + "\x0b" + q199 + "\x0c" + q199},
      {"token joined by U+180E", "H: 1\n\n" + std::string(100, 'a') + "\u180e" + std::string(100, 'a')},
      {"token joined by U+FEFF", "H: 1\n\n" + std::string(100, 'a') + "\ufeff" + std::string(100, 'a')},
      {"token of 200 with a scheme mark", "H: 1\n\n" + std::string(100, 'a') + "://" + std::string(100, 'a')},
      {"two long tokens, the second without a link", "H: 1\n\n" + link200 + " " + q200},
      // Links.
      {"link alone", "H: 1\n\nhttps://x.org/a"},
      {"link with three words", "H: 1\n\nsee this note https://x.org/a"},
      {"link with four words", "H: 1\n\nplease see this note https://x.org/a"},
      {"words glued to a link", "H: 1\n\naaa bbb ccchttp://x.org/a ddd"},
      {"words on both sides of links", "H: 1\n\nab http://a cd https://b ef gh"},
      {"words inside a link do not count", "H: 1\n\nhttp://one/two/three/four five"},
      {"scheme without a target", "H: 1\n\nhttp:// one two three"},
      {"scheme before white space", "H: 1\n\nhttps://\u00a0a b c d"},
      {"not a scheme", "H: 1\n\nhttpss://x.org a b c\nHTTP://x.org\nhttp:/x.org\nhttps:/ /x"},
      {"scheme repeated", "H: 1\n\nhttphttp://x one"},
      {"long link", "H: 1\n\n" + link200 + " a b c d\n" + link200},
      {"single letters are no words", "H: 1\n\na b c d e f https://x.org"},
      // Bytes that are not UTF-8.
      {"stray continuation bytes", "H: 1\n\n\x80\xbf a\xa0 b\xc2\n"},
      {"cut sequences", "H: 1\n\nab\xe2\x80\ncd\xf0\x9f\x98\n\xc2"},
      {"overlong forms", "H: 1\n\n\xc0\x80 \xe0\x80\xa0x\xe0\x80\xa0\n\xc1\xbf"},
      {"encoded surrogate and too high", "H: 1\n\n\xed\xa0\x80 \xf4\x90\x80\x80 \xf5\x80\xff"},
      {"invalid byte parts a token", "H: 1\n\n" + std::string(150, 'a') + "\xff" + std::string(150, 'a')},
      {"overlong form parts a token", "H: 1\n\n" + std::string(150, 'a') + "\xe0\x80\xa0" + std::string(60, 'a')},
      {"invalid byte ends a link", "H: 1\n\nhttp://\xff a b c d\nhttp://x\x80y one\nhttp://\xe0\x80\xa0 one"},
      {"invalid byte before a no-break space", "H: 1\n\na\xe2\xc2\xa0\xc2\xa0" "b"},
      {"invalid byte in the head", "A:\xff 1\n\xe2\n \t\nbody"},
      {"NUL bytes", std::string("H: 1\n\na\0b\n\0", 11)},
  };
  for (const MailScanCase& c : cases) expect_mail_text_matches_reference(c.text, c.name);
  // Inline white space at every place of a line longer than the scan's sixteen- and
  // eight-byte blocks, across and after them, and a single space that must stay.
  for (std::size_t at = 0; at < 42; ++at) {
    for (const std::string space : {"  ", "\t", "\u00a0", " "}) {
      // Every third position leaves out the tail, so the white space ends the line and must be
      // trimmed. Otherwise 20 to 36 letters follow: at 20 the tail has 20 + 3 = 23. The runs stay
      // far below the long-token length, so no line is dropped for that.
      const std::string line = std::string(at, 'a') + space + std::string(at % 3 == 0 ? 0 : 20 + at % 17, 'b');
      expect_mail_text_matches_reference("H: 1\n\n" + line + "\nend", "space at " + std::to_string(at));
    }
  }
}

// Texts drawn from pieces that sit on the edges of the rules, in random order and
// number (fixed seed, so a failure repeats).
TEST(MailTextScans, MatchThePatternsOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "\n", "\n", "\n", "\r", "\r\n", "\r\n", " ", " ", "\t", "\u00a0", "\u0085", "\u1680", "\u2000", "\u200a",
      "\u200b", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff", "\u180e", "\x0b", "\x0c",
      std::string(1, '\0'), "a", "b", "Z", "x", "word", "Word", "of", "://", ":", "/", "http", "http://",
      "https://", "https", "s://", "Subject: ", "From: ", "A: ", "\u00e9", "\u65e5", "\U0001F600",
      std::string(40, 'q'), std::string(99, 'q'), std::string(199, 'r'), mail_scan_repeat("\u00e9", 60),
      mail_scan_repeat("\u65e5", 50), "\x80", "\xa0", "\xc2", "\xe2\x80", "\xf0\x9f\x98", "\xc0\x80",
      "\xe0\x80\xa0", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8", "\xff"};
  // The standard fixes this generator's output but not how the distributions use it, so the same
  // seed can give other texts with another standard library.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> piece_of(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length_of(0, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = length_of(random);
    for (int i = 0; i < length; ++i) text += pieces[piece_of(random)];
    expect_mail_text_matches_reference(text, "round " + std::to_string(round));
    // EXPECT failures do not stop a test, so this ends the run after the first failing text
    // instead of reporting thousands.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ovik_kl::d2
