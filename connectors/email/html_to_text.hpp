#pragma once
// HTML mail bodies turned into plain text. One pass with a small tag scanner, not an
// HTML parser: there is no element tree, only the paragraph and line structure, quoted
// passages (blockquote) marked with "> ", and the text with its character references
// decoded. Scripts, styles, the document head and comments leave nothing behind; tags
// the scanner does not know only separate words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::email {

/// The lines collected while the HTML is scanned. A line keeps the quote depth in force
/// when it was finished; both depths count open elements and never go below zero.
class HtmlTextSink {
 public:
  struct Line {
    std::uint64_t quote_depth = 0;
    std::string text;
  };

  /// Adds text to the current line. Outside pre every CR and LF becomes a space; inside
  /// pre each LF finishes the current line (CRs stay).
  void append_text(std::string_view text);
  /// Finishes the current line unless it holds only white space (which is dropped).
  void soft_break();
  /// Finishes the current line, even an empty one.
  void hard_break();

  void open_quote() { ++quote_depth_; }
  void close_quote() {
    if (quote_depth_ > 0) --quote_depth_;
  }
  void open_pre() { ++pre_depth_; }
  void close_pre() {
    if (pre_depth_ > 0) --pre_depth_;
  }

  std::uint64_t quote_depth() const { return quote_depth_; }
  std::uint64_t pre_depth() const { return pre_depth_; }
  const std::vector<Line>& lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
  std::string current_;
  std::uint64_t quote_depth_ = 0;
  std::uint64_t pre_depth_ = 0;
};

/// The plain text of an HTML text: lines joined with "\n", white space inside a line
/// shrunk to single spaces, no leading, trailing or doubled empty lines, quoted lines led
/// by "> " once per open blockquote (at most `kMaxQuoteMarkers` times).
std::string html_to_text(std::string_view html);

/// Quote marks written before one line. Nesting deeper than this still counts, but adds
/// no further marks: the marks of every line would otherwise grow with the nesting, and
/// a mail of nested blockquotes could make a text quadratic in its own size.
inline constexpr std::uint64_t kMaxQuoteMarkers = 32;

/// The text with its HTML character references decoded the way HTML reads them in text:
/// named references (legacy names also without their semicolon, the longest name that
/// fits), decimal and hex numeric ones with an optional semicolon. A numeric reference
/// to 0x80-0x9F gives the windows-1252 character HTML maps it to; zero, a surrogate or a
/// value above U+10FFFF gives U+FFFD. Anything that is not a reference stays as it is.
std::string decode_html_references(std::string_view text);

}  // namespace zelto::email
