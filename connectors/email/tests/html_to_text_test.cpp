/*
 * Pins down how HTML mail becomes plain text: line structure and quote marks, what counts as a
 * tag, which elements are skipped, and how character references are decoded. Most tests are tables
 * of input and exact output run through html_to_text. Two go a level lower, to
 * decode_html_references and to HtmlTextSink, which collects lines with their quote depth. Tags
 * are recognised first, references are decoded afterwards, and white space is shrunk in the
 * finished text. The last test repeats broken markup at a size where rescanning would be far too
 * slow.
 */
#include "connectors/email/html_to_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::email {
namespace {

// One row of a table. The name is printed on a mismatch, which is the only way to tell which row
// of the loop failed.
struct HtmlTextCase {
  std::string name;
  std::string html;
  std::string text;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Closing a paragraph ends the current line but adds no empty one, while a break always ends a
// line; so two breaks after "Hi" leave one empty line. Unknown tags and opening headings give a
// single space. In the nested pre row the first closing tag lowers the depth from 2 to 1, so the
// line feed after "c" still counts; after the second it is a space.
TEST(HtmlToText, StructureOfTheMail) {
  const std::vector<HtmlTextCase> cases = {
      {"paragraphs", "<p>Hello</p><p>World</p>", "Hello\nWorld"},
      {"two breaks leave one empty line", "Hi<br><br>there", "Hi\n\nthere"},
      {"break forms", "a<br/>b<br />c</br>d<BR>e", "a\nb\nc\nd\ne"},
      {"many breaks shrink to one empty line", "a<br><br><br><br>b<br><br>", "a\n\nb"},
      {"leading breaks leave nothing", "<br><br>a", "a"},
      {"blockquote", "<blockquote>quoted</blockquote>reply", "> quoted\nreply"},
      {"nested blockquotes", "<blockquote>outer<blockquote>inner</blockquote>back</blockquote>after",
       "> outer\n> > inner\n> back\nafter"},
      {"empty lines carry no quote mark", "<blockquote>a<br><br>b</blockquote>", "> a\n\n> b"},
      {"depths never go below zero", "</blockquote></pre>x<blockquote>y", "x\n> y"},
      {"heading then body", "<h1>Title</h1>Body text", "Title\nBody text"},
      {"opening heading only separates", "a<h2>b", "a b"},
      {"table cells", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"div and li", "<div>one</div><ul><li>two</li><li>three</li></ul>", "one\ntwo\nthree"},
      {"other tags separate words", "a<span>b</span>c<b>d</b>", "a b c d"},
      {"line feeds outside pre are spaces", "one\ntwo\r\nthree", "one two three"},
      {"pre keeps lines, shrinks spaces", "<pre>one   two\n  three\r\n four</pre>", "one two\nthree\nfour"},
      {"pre nests", "<pre><pre>a\nb</pre>c\nd</pre>e\nf", "a\nbc\nde f"},
      {"white space shrinks, ends trimmed", "  a \t b\u3000c  ", "a b c"},
      {"empty input", "", ""},
      {"white space only", " \n\t ", ""},
  };
  for (const HtmlTextCase& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

// A "<" opens a tag only if a letter, or "/" and a name, follows, the name ends in white space,
// "/" or ">", and a ">" outside quotes comes later. Otherwise the "<" stays as text and reading
// goes on after it. Comments vanish without a space, so "a" and "b" around one become "ab", where
// an ordinary tag would give "a b".
TEST(HtmlToText, TagScanner) {
  const std::vector<HtmlTextCase> cases = {
      {"less-than with a space", "5 < 6", "5 < 6"},
      {"unfinished tag at the end", "x a<b", "x a<b"},
      {"doctype is text", "<!DOCTYPE html><p>Hi</p>", "<!DOCTYPE html>\nHi"},
      {"name must start with a letter", "<3 you <1a>", "<3 you <1a>"},
      {"name must be followed by space, slash or >", "<a+b> <a=1>", "<a+b> <a=1>"},
      {"name characters", "a<x-y.z:w_1>b", "a b"},
      {"Unicode white space ends a name", "a<p\u00A0class=x>b", "a\nb"},
      {"attributes are not read", "<p class=\"x\" id='y'>a</p>", "a"},
      {"> inside double quotes", "<a title=\"x>y\">link</a>", "link"},
      {"other quote inside a quoted stretch", "<a title='it\"s>'>z</a><a title=\"it's>\">w</a>", "z w"},
      {"quote never closed", "x<a title=\"y>z", "x<a title=\"y>z"},
      {"no > at all", "x<p", "x<p"},
      {"closing tag name", "a</div>b", "a\nb"},
      {"comment between touching words joins them", "a<!-- note -->b", "ab"},
      {"comment holding tags", "a<!-- <p>x</p> -->b", "ab"},
      {"unclosed comment drops the rest", "keep<!-- never closed <p>lost", "keep"},
      {"<!-- needs its two dashes", "a<!-b>c", "a<!-b>c"},
  };
  for (const HtmlTextCase& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

// The content of script, style and head is dropped together with its tags, without a space. This
// needs a matching closing tag with at most white space before its ">". Without one, the opening
// tag is an ordinary tag and the content is read: in "<style>a<script>b</script>c" the style never
// closes, so "a" stays, the script is skipped, and "ac" is left.
TEST(HtmlToText, SkippedElements) {
  const std::vector<HtmlTextCase> cases = {
      {"script holding a tag in a string", "x<script>var s = \"<p>\";</script>y", "xy"},
      {"style", "a<style>p { margin: 0 }</style>b", "ab"},
      {"head", "<html><head><title>T</title></head><body>Body</body></html>", "Body"},
      {"closing tag in any case, white space before >", "x<SCRIPT type=a>1</Script \n>y", "xy"},
      {"closing mark with more before its > is passed over", "x<script>a</script x>b</script>y", "xy"},
      {"a longer name does not close", "x<style>a</styles>b</style>y", "xy"},
      {"unclosed skip reads the content", "a<script>b<p>c", "a b\nc"},
      {"closing script alone is one space", "a</script>b", "a b"},
      {"skip after a failed one of another name", "<style>a<script>b</script>c", "ac"},
      {"a closing mark that is a tag of its own", "<script>a</script <script>b", "a b"},
  };
  for (const HtmlTextCase& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

// If references were decoded before the tags were read, "&lt;p&gt;" would turn into a real
// paragraph and disappear. White space is shrunk after decoding, so "&#10;" and "&nbsp;" end up as
// plain spaces.
TEST(HtmlToText, CharacterReferencesAreDecodedAfterTheTags) {
  const std::vector<HtmlTextCase> cases = {
      {"amp", "a &amp; b", "a & b"},
      {"escaped tag stays text", "&lt;p&gt;x&lt;/p&gt;", "<p>x</p>"},
      {"escaped comment stays text", "&lt;!-- x --&gt;", "<!-- x -->"},
      {"nbsp separates words", "a&nbsp;b&nbsp;&nbsp;c", "a b c"},
      {"numeric line feed is white space", "a&#10;b", "a b"},
      {"references inside pre", "<pre>a&lt;b\nc</pre>", "a<b\nc"},
  };
  for (const HtmlTextCase& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

// Some old names work without a semicolon and match as a prefix: "&notit;" gives the not sign
// followed by "it;". The full "&notin;" wins when its semicolon is there. The twenty nines do not
// fit in 64 bits, so the number must not wrap round to a valid code point. One pass only:
// "&amp;lt;" gives "&lt;" and stops.
TEST(HtmlToText, DecodeReferences) {
  const std::vector<HtmlTextCase> cases = {
      {"named with semicolon", "&lt;&gt;&quot;&apos;&copy;", "<>\"'\u00A9"},
      {"names are case-sensitive", "&AMP;&Amp;", "&&Amp;"},
      {"legacy name without semicolon", "&amp &ampx &copy2024", "& &x \u00A92024"},
      {"legacy prefix of a longer name", "&notit; &notin; &notin", "\u00ACit; \u2209 \u00ACin"},
      {"name that needs its semicolon", "&hellip &hellip;", "&hellip \u2026"},
      {"unknown names stay", "&foo; &; & x &", "&foo; &; & x &"},
      {"two code points", "&NotNestedGreaterGreater;", "\u2AA2\u0338"},
      {"longest name", "&CounterClockwiseContourIntegral;", "\u2233"},
      {"over-long run", "&" + std::string(40, 'a') + ";", "&" + std::string(40, 'a') + ";"},
      {"decimal and hex", "&#65;&#x42;&#X43&#0068;", "ABCD"},
      {"no digits", "&#; &#x; &#xg; &#a", "&#; &#x; &#xg; &#a"},
      {"digits end the number", "&#65x &#x41g", "Ax Ag"},
      {"windows-1252 remap", "&#128;&#x99;&#159;", "\u20AC\u2122\u0178"},
      {"unassigned windows-1252 bytes keep their value", "&#x81;&#x9D;", "\u0081\u009D"},
      {"zero", "&#0;", "\uFFFD"},
      {"surrogates", "&#xD800;&#57343;", "\uFFFD\uFFFD"},
      {"out of range", "&#x110000;&#99999999999999999999;", "\uFFFD\uFFFD"},
      {"highest code point", "&#x10FFFF;", "\U0010FFFF"},
      {"no double decoding", "&amp;lt;", "&lt;"},
  };
  for (const HtmlTextCase& c : cases) EXPECT_EQ(decode_html_references(c.html), c.text) << c.name;
}

// Eight levels beyond the limit add no further marks, and after as many closing tags the text is
// back at depth 0. The second input sits exactly at the limit and still gets every mark.
TEST(HtmlToText, QuoteMarksStopAtTheirLimit) {
  const std::string html = repeated("<blockquote>", kMaxQuoteMarkers + 8) + "deep" +
                           repeated("</blockquote>", kMaxQuoteMarkers + 8) + "top";
  EXPECT_EQ(html_to_text(html), repeated("> ", kMaxQuoteMarkers) + "deep\ntop");
  const std::string at_limit = repeated("<blockquote>", kMaxQuoteMarkers) + "x";
  EXPECT_EQ(html_to_text(at_limit), repeated("> ", kMaxQuoteMarkers) + "x");
}

// Exercises the sink without the scanner. The order of calls matters: a line takes the quote depth
// in force when it ends, so the soft break has to come before the closing quote.
TEST(HtmlTextSink, BreaksAndPre) {
  HtmlTextSink sink;
  sink.append_text("  \t ");
  sink.soft_break();  // only white space: nothing kept
  sink.hard_break();  // an empty line is kept
  sink.open_quote();
  // Outside pre the carriage return and the line feed each become a space, giving two. The sink
  // does not shrink them; that happens later.
  sink.append_text("a\r\nb");
  sink.soft_break();
  sink.close_quote();
  // One closing quote more than was opened; the depth stays at 0 and does not wrap round, which
  // the unsigned type would otherwise do.
  sink.close_quote();
  sink.open_pre();
  // Inside pre only the line feed ends a line, so the carriage return stays at the end of "c".
  sink.append_text("c\r\nd\n");
  sink.close_pre();
  sink.append_text("e\nf");
  sink.hard_break();
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  for (const auto& line : sink.lines()) lines.emplace_back(line.quote_depth, line.text);
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {0, ""}, {1, "a  b"}, {0, "c\r"}, {0, "d"}, {0, "e f"}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(sink.quote_depth(), 0u);
  EXPECT_EQ(sink.pre_depth(), 0u);
}

// Inputs on which a scanner that searched afresh after every false start would take
// time in the square of their size; each must still give its exact text.
TEST(HtmlToText, FalseStartsStayLinear) {
  constexpr std::size_t kTimes = 100'001;  // odd: one quote of each kind is left open
  // No tag ever ends.
  const std::string unfinished = repeated("a<b ", kTimes);
  // Only the last space is trimmed; every "<b " remains as text.
  EXPECT_EQ(html_to_text(unfinished), unfinished.substr(0, unfinished.size() - 1));
  // Every scan runs through quoted stretches to the end; scans that start inside one of
  // them see the quotes the other way round.
  const std::string quotes = repeated("<a '", kTimes);
  EXPECT_EQ(html_to_text(quotes), quotes);
  const std::string mixed = repeated("<a \"x<a 'y", kTimes);
  EXPECT_EQ(html_to_text(mixed), mixed);
  // With a ">" at the end, the scan from the second "<" (quotes paired the other way)
  // takes everything after it as one tag.
  EXPECT_EQ(html_to_text(quotes + ">"), "<a '");
  // A script that never closes, over and over; closing marks that are not closing tags.
  EXPECT_EQ(html_to_text(repeated("<script>", kTimes)), "");
  const std::string never_closed = repeated("<script>a</script x>", kTimes);
  // The closing mark with an extra "x" does not end the skip, but it is an ordinary tag. Each "a"
  // is therefore read, with a single space between neighbours.
  EXPECT_EQ(html_to_text(never_closed), repeated("a ", kTimes - 1) + "a");
}

}  // namespace
}  // namespace zelto::email
