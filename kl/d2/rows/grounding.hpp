#pragma once
// Quote grounding: every quote the model returns must be found in the text it cites.
// Quote and source are compared in a normal form (typographic quotes, dashes and the
// ellipsis folded to ASCII, invisible characters dropped, lower case, white space runs
// as one space), and a match is mapped back to UTF-16 offsets of the source as written.
// Nothing is written or logged. The normal form of a long source costs far more than a
// search in it, so a batch that grounds many quotes in a few mails builds each mail's
// normal form once (`GroundingTexts`) and searches it for every quote. A single quote,
// and any quote in a source too large to keep a form of, is searched while the source's
// normal form is made unit by unit, stopping at the first match: memory stays the
// quote's size, whatever the source's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// A grounded span: UTF-16 offsets into the source, `end` exclusive. `folded` is true
/// when the raw quote does not occur byte for byte in the raw source.
struct GroundedQuote {
  std::size_t start = 0;
  std::size_t end = 0;
  bool folded = false;
  bool operator==(const GroundedQuote&) const = default;
};

/// The kind's code is its value.
enum class GroundFailureKind : std::uint8_t { too_short = 0, not_found = 1, no_source = 2 };

/// "too-short", "not-found", "no-source".
std::string_view ground_failure_word(GroundFailureKind kind);

struct GroundFailure {
  GroundFailureKind kind = GroundFailureKind::not_found;
  std::string message;
  bool operator==(const GroundFailure&) const = default;
};

/// The minimum length of a quote's normal form, in UTF-16 code units, when none is given.
inline constexpr std::size_t kQuoteMinLength = 16;

/// Finds the quote in the source (absent when the cited item has no primary content).
/// The first occurrence in the normal form wins.
std::expected<GroundedQuote, GroundFailure> ground_quote(std::optional<std::string_view> source,
                                                         std::string_view quote,
                                                         std::optional<std::size_t> min_length = std::nullopt);

/// One source text's normal form, with the UTF-16 offset in the source that each of its
/// units came from: what quotes are searched in. It views the text, which must outlive
/// it unchanged. A text over `kKeptFormLimit` bytes keeps no form (it would cost six
/// bytes per byte): each quote is searched in its form made afresh, with the same answer.
class GroundingSource {
 public:
  /// The largest text, in bytes, whose normal form is kept.
  static constexpr std::size_t kKeptFormLimit = std::size_t{4} << 20;

  explicit GroundingSource(std::string_view text);

  /// `ground_quote` of the quote in this source.
  std::expected<GroundedQuote, GroundFailure> ground(std::string_view quote,
                                                     std::optional<std::size_t> min_length = std::nullopt) const;

 private:
  friend class GroundingTexts;
  std::expected<GroundedQuote, GroundFailure> find(std::u16string_view quote_form, std::string_view quote) const;

  std::string_view text_;
  std::u16string normal_;
  // Below the kept-form limit, so every offset fits.
  std::vector<std::uint32_t> offsets_;
};

/// The texts of one batch by ref, over a map that the caller keeps unchanged while this
/// lives: each text's normal form is built the first time a quote cites it and serves
/// every later quote. Grounding answers exactly as `ground_quote` on the text would. One
/// apply uses it at a time; it takes no lock. The map's texts are anything read as a
/// `std::string_view`: owned texts, or texts held where the ledger keeps them (a mail of
/// tens of megabytes is not copied to be grounded in).
class GroundingTexts {
 public:
  template <class Text>
  explicit GroundingTexts(const core::TextMap<Text>& texts)
      : find_([&texts](std::string_view ref) -> std::optional<Entry> {
          auto found = texts.find(ref);
          if (found == texts.end()) return std::nullopt;
          return Entry{found->first, std::string_view(found->second)};
        }) {}
  template <class Text>
  explicit GroundingTexts(const core::TextMap<Text>&&) = delete;
  GroundingTexts(const GroundingTexts&) = delete;
  GroundingTexts& operator=(const GroundingTexts&) = delete;

  /// The text under `ref`, or none.
  std::optional<std::string_view> text(std::string_view ref) const;

  /// `ground_quote` of the quote in the text under `ref` (none there: "no-source").
  std::expected<GroundedQuote, GroundFailure> ground(std::string_view ref, std::string_view quote,
                                                     std::optional<std::size_t> min_length = std::nullopt);

 private:
  struct Entry {
    std::string_view ref;
    std::string_view text;
  };
  std::function<std::optional<Entry>(std::string_view)> find_;
  core::TextMap<GroundingSource> sources_;
};

/// The fold of one character taken alone: empty, or one to three characters.
std::string fold_grounding_char(char32_t c);

/// Every character replaced by its fold.
std::string fold_text_for_grounding(std::string_view text);

/// The fold, then every run of white space one space, then trimmed.
std::string normalize_for_grounding(std::string_view text);

/// The quote's normal form is not empty and occurs in the text's normal form.
bool ground_in_text(std::string_view text, std::string_view quote);

/// 8 when the quote of an attribute claim (role, title, phone, email, address,
/// location) is the claimed value itself, alone or after a label ending in a colon or a
/// copula word; 16 otherwise.
std::size_t attribute_quote_min_length(std::string_view predicate_kind, std::optional<std::string_view> attribute,
                                       std::string_view value, std::string_view quote);

/// Trimmed, every run of ECMAScript white space one space.
std::string collapse_whitespace(std::string_view text);

/// ECMAScript slice(start, end) over UTF-16 code units (a split pair becomes U+FFFD).
std::string slice_utf16(std::string_view text, std::size_t start, std::size_t end);

}  // namespace ovik_kl::d2
