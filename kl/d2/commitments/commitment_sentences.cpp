/*
 * Splits each mail into sentences, keeps those with a cue and drops those whose words a claim
 * quote shares. The scan builds the quote side once, as a set of word-run keys and a list of
 * stripped texts, then tests sentence after sentence against it. Quotes and sentences pass through
 * the same normal form and the same key function, without which their keys would not meet.
 */
#include "kl/d2/commitments/commitment_sentences.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "kl/d2/rows/grounding.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {

namespace {

// Words in one key. A single shared run of this length covers a longer sentence, so a larger
// number makes coverage stricter and a smaller one looser.
constexpr std::size_t kKeyWords = 5;
constexpr std::size_t kMinSentenceUnits = 24;
constexpr std::size_t kMaxSentenceUnits = 400;

// The words are views into `stripped`, which must outlive them; `commitment_keys` keeps the
// stripped text in a local for that reason.
std::vector<std::string_view> ascii_words(std::string_view stripped) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < stripped.size()) {
    // Without a further space `find` gives npos, which `min` turns into the end of the text, so
    // the last word is taken and the loop ends. Two spaces in a row make no empty word.
    const std::size_t space = std::min(stripped.find(' ', at), stripped.size());
    if (space > at) words.push_back(stripped.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

std::string joined(std::span<const std::string_view> words) {
  std::string key;
  for (const std::string_view word : words) {
    if (!key.empty()) key.push_back(' ');
    key.append(word);
  }
  return key;
}

// What the claim quotes of one answer cover, built once per scan.
struct QuoteSide {
  // Serves the short sentences, which are searched for as text; `keys` serves the others.
  std::vector<std::string> stripped;
  std::unordered_set<std::string> keys;

  explicit QuoteSide(std::span<const std::string> quotes) {
    for (const std::string& quote : quotes) {
      std::string normal = normalize_for_grounding(quote);
      if (normal.empty()) continue;
      for (std::string& key : commitment_keys(normal)) keys.insert(std::move(key));
      stripped.push_back(keep_ascii_words(normal));
    }
  }

  bool covers(std::string_view normal) const {
    const std::vector<std::string> sentence_keys = commitment_keys(normal);
    // Counts the pieces before stripping, so pieces without ASCII letters or digits count too. Six
    // pieces of which four keep a word give one key but `words` 6, and that key must then equal a
    // whole quote key.
    const std::size_t words = static_cast<std::size_t>(std::ranges::count(normal, ' ')) + 1;
    // A short sentence has only one key, and a quote covers it when it holds those
    // words anywhere, also inside a longer run.
    if (sentence_keys.size() == 1 && words <= kKeyWords) {
      const std::string needle = keep_ascii_words(normal);
      return std::ranges::any_of(stripped, [&](const std::string& quote) {
        return quote.find(needle) != std::string::npos;
      });
    }
    // A sentence without ASCII words has no keys, so it is never covered.
    return std::ranges::any_of(sentence_keys, [&](const std::string& key) { return keys.contains(key); });
  }
};

// Trimmed before measuring, so surrounding white space cannot lift a piece over the minimum. Both
// limits are themselves allowed.
void keep_candidate(std::vector<std::string>& out, std::string_view piece) {
  const std::string_view trimmed = js::js_trim(piece);
  const std::size_t units = js::utf16_length(trimmed);
  if (units >= kMinSentenceUnits && units <= kMaxSentenceUnits) out.emplace_back(trimmed);
}

}  // namespace

std::vector<std::string> collect_row_quotes(std::span<const boost::json::value> claims) {
  std::vector<std::string> quotes;
  for (js::ValueView claim : claims) {
    std::optional<js::ObjectView> object = claim.if_object();
    if (!object) continue;
    js::ValueView quote = object->if_contains("quote");
    if (quote == nullptr || quote->is_null()) continue;
    // A quote that is not a string is turned into text rather than skipped.
    std::string text = js::js_to_string(*quote);
    if (!text.empty()) quotes.push_back(std::move(text));
  }
  return quotes;
}

std::vector<std::string> collect_row_quotes(const boost::json::array& claims) {
  return collect_row_quotes(std::span<const boost::json::value>(claims.data(), claims.size()));
}

// Characters are deleted, not replaced by a space, so the parts around them join: "follow-up"
// becomes the one word "followup".
std::string keep_ascii_words(std::string_view text) { return COVERAGE_STRIP_RE->replace_all(text, ""); }

std::vector<std::string> commitment_keys(std::string_view text) {
  const std::string stripped = keep_ascii_words(text);
  const std::vector<std::string_view> words = ascii_words(stripped);
  std::vector<std::string> keys;
  if (words.empty()) return keys;
  if (words.size() <= kKeyWords) {
    keys.push_back(joined(words));
    return keys;
  }
  const std::span<const std::string_view> all(words);
  // More than five words are left here, so the subtraction cannot wrap. Seven words give 7 - 5 + 1
  // = 3 keys: words 1 to 5, 2 to 6 and 3 to 7.
  keys.reserve(words.size() - kKeyWords + 1);
  for (std::size_t first = 0; first + kKeyWords <= words.size(); ++first)
    keys.push_back(joined(all.subspan(first, kKeyWords)));
  return keys;
}

std::vector<std::string> candidate_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  // Each search starts on the rest after the last break. A break ends in white space,
  // so the look-behind loses nothing at that start, and every search counts its offsets
  // from there, which keeps the split linear in the mail.
  std::string_view rest = text;
  while (true) {
    std::optional<js::RegexMatch> split;
    try {
      split = SENTENCE_BREAK_RE->first_match(rest);
    } catch (const InternalFault&) {
      // The matcher gave up on this mail: its pieces end here, the scan goes on.
      return sentences;
    }
    if (!split) break;
    keep_candidate(sentences, rest.substr(0, split->begin()));
    // The break itself belongs to no piece. The loop ends because a break is never empty, so each
    // round shortens `rest`; a pattern that could match nothing would spin here.
    rest.remove_prefix(split->end());
  }
  // The text after the last break is a candidate too. An empty rest falls to the minimum length.
  keep_candidate(sentences, rest);
  return sentences;
}

bool has_commitment_language(std::string_view sentence) {
  return std::ranges::any_of(COMMITMENT_CUES, [&](const js::LazyRegex& cue) { return cue->is_match(sentence); });
}

std::vector<UncoveredSentence> commitment_sentences(std::span<const PromptMail> mails,
                                                    std::span<const std::string> claim_quotes) {
  const QuoteSide quotes(claim_quotes);
  std::vector<UncoveredSentence> uncovered;
  for (const PromptMail& mail : mails) {
    for (std::string& sentence : candidate_sentences(mail.text)) {
      // The cues read the sentence as written; the normal form is made only for sentences that
      // pass.
      if (!has_commitment_language(sentence)) continue;
      const std::string normal = normalize_for_grounding(sentence);
      if (normal.empty() || quotes.covers(normal)) continue;
      uncovered.push_back({mail.ref, std::move(sentence)});
      // The cap counts over the whole batch, so eight finds in the first mail leave the later
      // mails unread.
      if (uncovered.size() == kMaxUncoveredSentences) return uncovered;
    }
  }
  return uncovered;
}

}  // namespace ovik_kl::d2
