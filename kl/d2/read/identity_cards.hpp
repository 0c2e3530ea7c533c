#pragma once
// The one-line cards that the claims read shows the model for every KNOWN identity of
// the thread being read: what the ledger already holds about the person (what they own
// and decide, their titles, where they work, the live commitments they owe or are
// owed, further facts). Cards for the thread's main project and for the organisations
// its people work at are also written, but only counted, for a diagnostic line when all
// cards together grow long.
//
// What must hold:
// - The cards are a pure function of the claims read context and the thread: nothing is
//   written and nothing is kept between calls.
// - A card is cut by whole lines at about 400 UTF-16 units, so a KNOWN line stays short
//   however much is on file; nothing is ever cut from the middle of a line.
// - Only KNOWN identities get cards: an address owned by someone outside the KNOWN list
//   adds nobody.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

struct ClaimsReadContext;

/// The total length above which the cards are reported on standard error.
inline constexpr std::uint64_t kCardTotalNotice = 3000;

enum class RelatedCardKind { project, organisation };

/// A card written for a project or an organisation; only counted.
struct RelatedCard {
  std::string key;
  std::string card;
  RelatedCardKind kind = RelatedCardKind::project;
  bool operator==(const RelatedCard&) const = default;
};

struct IdentityCards {
  /// Identity slug -> card, people first by the header addresses they own, then in KNOWN
  /// order. A person with nothing to show has no entry.
  core::OrderedTextMap<std::string> people;
  std::vector<RelatedCard> related;
  /// UTF-16 length of every people and related card together.
  std::uint64_t total = 0;
};

/// The lines joined with "; ", taking whole lines while the card so far (separators
/// counted) is shorter than 400 UTF-16 units; the first line is always taken and the
/// last one taken may carry the card past 400. No lines give "".
std::string join_card_lines(std::span<const std::string> lines);

/// The key with the highest count, a tie going to the key first in UTF-16 order; none
/// for an empty map, for counts that are all 0, and when the winner is the empty text.
std::optional<std::string> most_frequent_key(const core::OrderedTextMap<std::uint64_t>& counts);

/// Where the line about long cards goes (without its line end); none means standard error.
using CardNotice = std::function<void(std::string_view line)>;

/// Writes the cards of a thread: `mail_refs` are the thread's artifact refs,
/// `addresses` its header addresses in the order first met, `known_slugs` the KNOWN
/// entries' slugs in KNOWN order. Gives `notice` one diagnostic line when the total
/// passes `kCardTotalNotice`.
IdentityCards identity_cards(const ClaimsReadContext& context, std::span<const std::string> mail_refs,
                             std::span<const std::string> addresses, std::span<const std::string> known_slugs,
                             const CardNotice& notice = {});

}  // namespace ovik_kl::d2
