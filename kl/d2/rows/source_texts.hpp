#pragma once
// Texts that stand beside what the model derives: the verbatim text of a primary source
// ("source-fact" rows under "d2:source:<id>") and what the owner authored by hand for an
// article ("authored-override" rows). An authored value beats the model's projection, so
// a source's text is always read together with the prose override of the same name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"

namespace ovik_kl::d2 {

/// "d2:source:" + the id with every run outside A-Z, a-z and 0-9 one "-" and no "-" at
/// either end (case kept, no length limit).
std::string source_key(std::string_view source_id);

/// The "content" text of the newest row under the source's key; nothing when the key
/// has no row or the member is missing or not a text.
std::optional<std::string> source_content(const core::fsl::FslIndex& index, std::string_view source_id);

/// The name an override of the source is looked up under: the last extension removed,
/// then reduced like `source_key` ("notes/Weekly sync.md" gives "notes-Weekly-sync").
std::string source_override_target(std::string_view source_id);

/// The source's content and its prose override joined by a line feed, or whichever of
/// the two exists; nothing when neither does.
std::optional<std::string> source_text_with_override(const core::fsl::FslIndex& index, std::string_view source_id);

/// The field of an override: the whole prose of an article, or one discrete claim.
inline constexpr std::string_view kArticleOverrideField = "article";
inline constexpr std::string_view kClaimOverrideField = "claim";

/// "d2:authored-override:<target>:<field>". A prose override has one key per article,
/// so a later one replaces the earlier.
std::string authored_override_key(std::string_view target, std::string_view field);

/// "d2:authored-claim:<target>:" + 16 lower-case hex digits: the first 8 bytes of the
/// SHA-256 of the value with every run of ECMAScript white space one space and trimmed,
/// so two claims that differ only in white space (U+0085 is none) share one key.
std::string hashed_text_key(std::string_view target, std::string_view value);

/// Whether the row is a claim override of the article: its "field" is the text "claim"
/// and its "target_article" the text of the slug (a non-text member never matches).
bool is_claim_override_for(core::fsl::RowView row, std::string_view article_slug);

/// One authored claim override of an article.
struct AuthoredClaim {
  std::string key;
  /// "value" as ECMAScript String(value); "" when absent or null.
  std::string value;
  std::string actor;
  /// "observed", "derived" or "inferred".
  std::string epistemic;

  bool operator==(const AuthoredClaim&) const = default;
};

/// Every stored claim override of the article (every version of every key), in root
/// collation order of the key; rows with equal keys keep ledger order.
std::vector<AuthoredClaim> authored_overrides_for(const core::fsl::FslIndex& index, std::string_view article_slug);

}  // namespace ovik_kl::d2
