#pragma once
// The slug, address and small text functions every d2 module keys rows by. The same
// label must always give the same slug and two spellings of one mailbox the same
// canonical address, or rows about one person split across keys. All are pure: no
// ledger, no state, safe on any thread.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

/// The mail provider's consumer domain: its local parts ignore dots.
inline constexpr std::string_view kConsumerMailDomain = "gmail.com";
/// The alternate spelling of the consumer domain; addresses there are read as the
/// consumer domain's.
inline constexpr std::string_view kAlternateConsumerMailDomain = "googlemail.com";

/// The longest `marker_slug`.
inline constexpr std::size_t kMarkerSlugMaxLength = 64;

/// The lower-case slug of a label, name or title: full Unicode lower case, Unicode
/// white space trimmed, every run outside a-z and 0-9 one "-", no "-" at either end,
/// then cut to 64 characters (so a cut slug may end in "-").
std::string marker_slug(std::string_view text);

/// The slug that keeps letter case, used inside row keys: every run outside A-Z, a-z and
/// 0-9 one "-", no "-" at either end; no trimming, no length limit.
std::string slug_keep_case(std::string_view text);
/// `slug_keep_case(text)` appended to `out`, which keeps its memory from call to call.
void append_slug_keep_case(std::string& out, std::string_view text);

/// The canonical form of a mail address (lower case, "+tag" cut, dots dropped at the
/// consumer domain), or nothing when the text holds no usable address. The split is at
/// the last "@", so a canonical address may keep another "@" in its local part.
std::optional<std::string> canonical_address(std::string_view text);

/// Whether `whole` holds `part` as a run of whole words delimited by ASCII spaces;
/// false when either is empty or the two are equal.
bool contains_word(std::string_view part, std::string_view whole);

/// The JSON text of the array [first, second], a composite map key.
std::string stringify_pair(std::string_view first, std::string_view second);

/// The stored form of a "cited_span": [start, end].
boost::json::value cited_span_value(std::uint64_t start, std::uint64_t end);

/// "sunday" 0 to "saturday" 6; exact and case-sensitive.
std::optional<int> weekday_index(std::string_view name);

/// Whether the character belongs to the address stop set: ECMAScript white space and
/// line terminators, and < > , ; ( ) and the double quote.
bool is_address_stop_char(char32_t c);

/// The key of a per-mail row: the kind's prefix and the artifact ref in its
/// `slug_keep_case` form.
std::string artifact_row_key(std::string_view prefix, std::string_view artifact_ref);

/// The items in UTF-16 order of their `artifact_ref`, equal refs in their given order:
/// the order in which the per-mail writers append.
template <class Item>
std::vector<const Item*> in_artifact_ref_order(std::span<const Item> items) {
  std::vector<const Item*> ordered;
  ordered.reserve(items.size());
  for (const Item& item : items) ordered.push_back(&item);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Item* a, const Item* b) { return js::js_less(a->artifact_ref, b->artifact_ref); });
  return ordered;
}

}  // namespace ovik_kl::d2
