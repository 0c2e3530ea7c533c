/*
 * Rewrites texts through a fixed chain of replacements, each working on the result of the one
 * before, and cuts to length last. A pattern that runs out of steps gives an empty optional, which
 * the callers turn into the mark for the whole text, so a half-processed text is not passed on.
 * The settings are only read; scrub_all_strings alone changes its argument, walking a JSON value
 * in place.
 */
#include "tellvane/client/src/text_scrub.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"
#include "tellvane/client/src/credential_scrub.hpp"

namespace tellvane {

namespace {

constexpr std::string_view kTextMark = "<text>";
constexpr std::size_t kWebTextCap = 200;
constexpr std::size_t kTextCap = 1000;

void replace_every(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  // The search runs over the original text, not the output, so a replacement that contains the
  // needle is not replaced again.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(replacement);
    from = at + needle.size();
  }
  // The needle is not empty, so 0 here means no match, and the text stays untouched.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The e-mail replacement; nothing when the pattern ran out of steps.
std::optional<std::string> replace_emails(std::string_view text) {
  return ovik_kl::d2::TELEMETRY_EMAIL_RE->replace_all_within_limit(text, "<email>");
}

bool is_letter(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c > 0x7F && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// An apostrophe between two letters becomes U+2019.
std::string curl_inner_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Zero is no letter, so an apostrophe that opens the text stays as it is.
  char32_t previous = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = ovik_kl::js::decode_utf8(text, pos);
    if (c == U'\'' && is_letter(previous) && pos < text.size()) {
      // Decoding moves the position, so a copy looks ahead and the next character still gets its
      // own turn in the loop.
      std::size_t next_pos = pos;
      if (is_letter(ovik_kl::js::decode_utf8(text, next_pos))) {
        out += "\u2019";
        previous = c;
        continue;
      }
    }
    out.append(text.substr(start, pos - start));
    previous = c;
  }
  return out;
}

// Single-quoted spans holding a space or an "@" become '<text>'; other spans stay.
std::string mask_single_quoted(std::string_view text) {
  const auto& pattern = *ovik_kl::d2::TELEMETRY_SINGLE_QUOTED_RE;
  std::string out;
  std::size_t copied = 0;
  for (const ovik_kl::js::RegexMatch& match : pattern.all_matches(text)) {
    const std::string_view span = match.text();
    out.append(text.substr(copied, match.begin() - copied));
    // Single words stay readable: 'index' is kept, while 'my notes' becomes the mark.
    if (span.find(' ') != std::string_view::npos || span.find('@') != std::string_view::npos) {
      out += "'<text>'";
    } else {
      out.append(span);
    }
    copied = match.end();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string cap_chars(std::string_view text, std::size_t cap) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < cap) {
    // Steps over whole characters, at least one byte each so that the loop always ends. With a cap
    // of 2, "héy" stops at byte 3 and gives "hé".
    pos += std::max<std::size_t>(1, ovik_kl::js::utf8_character_length(text, pos));
    ++count;
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::string replace_home_dir(const ScrubContext& context, std::string_view text) {
  std::string out(text);
  if (!context.home_dir) return out;
  std::string home = *context.home_dir;
  std::replace(home.begin(), home.end(), '\\', '/');
  while (!home.empty() && home.back() == '/') home.pop_back();
  // A home of "/" is stripped to nothing here and replaces nothing.
  if (home.empty()) return out;
  replace_every(out, home, "~");
  std::string backslashed = home;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  replace_every(out, backslashed, "~");
  return out;
}

std::string scrub_short_text(const ScrubContext& context, std::string_view text, std::size_t cap) {
  const std::string home = replace_home_dir(context, redact_credentials(text));
  const auto masked = replace_emails(home);
  // The cut comes after the replacement, since an address cut in half might no longer match the
  // pattern.
  return cap_chars(masked ? *masked : std::string(kTextMark), cap);
}

std::string scrub_text(const ScrubContext& context, std::string_view text, bool web) {
  // Credentials first: a quote or an address inside a token must not decide its fate.
  const std::string step1 = replace_home_dir(context, redact_credentials(text));
  auto step2 = replace_emails(step1);
  if (step2) step2 = ovik_kl::d2::TELEMETRY_DOUBLE_QUOTED_RE->replace_all_within_limit(*step2, "\"<text>\"");
  if (!step2) return std::string(kTextMark);
  if (!web) return cap_chars(*step2, kTextCap);
  // Without this, 'can't open it' would pair its first two quotes into the span 'can', which has
  // no space and is kept, and the rest would stay readable. With the inner apostrophe curled, the
  // whole phrase is one span and is masked.
  const std::string curled = curl_inner_apostrophes(*step2);
  // The span pattern is linear (a run of [^'\n] between fixed quotes), far inside the
  // step limit; the within-limit form is asked first so that no limit hit can escape
  // from the span walk as a fault.
  if (!ovik_kl::d2::TELEMETRY_SINGLE_QUOTED_RE->replace_all_within_limit(curled, "")) {
    return std::string(kTextMark);
  }
  return cap_chars(mask_single_quoted(curled), kWebTextCap);
}

void scrub_all_strings(const ScrubContext& context, boost::json::value& value) {
  if (value.is_string()) {
    const std::string home = replace_home_dir(context, value.as_string());
    const auto masked = replace_emails(home);
    value = masked ? boost::json::string(*masked) : boost::json::string(kTextMark);
  } else if (value.is_array()) {
    for (boost::json::value& element : value.as_array()) scrub_all_strings(context, element);
  } else if (value.is_object()) {
    // value() is a reference, so the change lands in the object itself. Numbers, booleans and
    // nulls match no branch and stay.
    for (auto& member : value.as_object()) scrub_all_strings(context, member.value());
  }
}

}  // namespace tellvane
