/*
 * Builds the ledger keys of source texts and authored overrides, and reads those rows back from
 * the index. A source's content is found under its slugged id, while its override is found under
 * the id without the last extension, so both lookups start from one id. Claim overrides are
 * gathered by a scan over one row kind, a filter on two text members and a sort by key. Missing or
 * wrongly typed content is reported as an empty optional, whereas a row without a text actor
 * throws.
 */
#include "kl/d2/rows/source_texts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/rows/override_readers.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/text_ops.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

constexpr std::string_view kOverrideKind = "authored-override";

// The kind test has to come before `get_string`, which does not check the kind itself; a missing,
// null or numeric member simply compares as false.
bool member_is_text(fsl::RowView row, std::string_view field, std::string_view text) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr && value->is_string() && value->get_string() == text;
}

// The gate guarantees a text `_actor` on every stored row.
std::string actor_text(fsl::RowView row) {
  js::ValueView actor = row.if_contains("_actor");
  if (actor == nullptr || !actor->is_string()) throw InternalFault("the shape check guaranteed a string");
  return std::string(actor->get_string());
}

}  // namespace

std::string source_key(std::string_view source_id) { return fmt::format("d2:source:{}", slug_keep_case(source_id)); }

std::optional<std::string> source_content(const fsl::FslIndex& index, std::string_view source_id) {
  fsl::SharedRow newest = fsl::latest_row_by_key(index, source_key(source_id));
  if (!newest) return std::nullopt;
  // Just the newest row is consulted: when its content is not a text, no older row is tried in its
  // place.
  js::ValueView content = newest->if_contains("content");
  if (content == nullptr || !content->is_string()) return std::nullopt;
  return std::string(content->get_string());
}

std::string source_override_target(std::string_view source_id) {
  // The last extension is a dot followed by at least one character up to the end with no
  // further dot: only the last dot can start it.
  std::string_view stem = source_id;
  // The size test leaves a trailing dot alone: "a.b." has nothing after its last dot and stays
  // whole, "a.tar.gz" loses ".gz", and ".env" becomes an empty stem.
  if (std::size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot + 1 < stem.size()) {
    stem = stem.substr(0, dot);
  }
  return slug_keep_case(stem);
}

std::optional<std::string> source_text_with_override(const fsl::FslIndex& index, std::string_view source_id) {
  std::optional<std::string> content = source_content(index, source_id);
  std::optional<std::string> override_text =
      authored_override_value(index, source_override_target(source_id), /*claim=*/false);
  // Presence decides here, not length: an existing but empty content still gives a line feed
  // followed by the override.
  if (content && override_text) return fmt::format("{}\n{}", *content, *override_text);
  if (content) return content;
  return override_text;
}

std::string authored_override_key(std::string_view target, std::string_view field) {
  return fmt::format("d2:authored-override:{}:{}", target, field);
}

std::string hashed_text_key(std::string_view target, std::string_view value) {
  const std::string digest = fsl::sha256_hex(collapse_js_whitespace(value));
  // The digest is held in a named string because the view cut from it must stay valid until the
  // format call has copied it.
  return fmt::format("d2:authored-claim:{}:{}", target, std::string_view(digest).substr(0, 16));
}

bool is_claim_override_for(fsl::RowView row, std::string_view article_slug) {
  return member_is_text(row, "field", kClaimOverrideField) && member_is_text(row, "target_article", article_slug);
}

std::vector<AuthoredClaim> authored_overrides_for(const fsl::FslIndex& index, std::string_view article_slug) {
  std::vector<AuthoredClaim> claims;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, kOverrideKind)) {
    if (!is_claim_override_for(*row, article_slug)) continue;
    claims.push_back(AuthoredClaim{
        .key = std::string(fsl::row_key(*row)),
        .value = fsl::row_field_text(*row, "value"),
        .actor = actor_text(*row),
        .epistemic = std::string(fsl::epistemic_name(fsl::row_epistemic(*row))),
    });
  }
  // The comparison sees nothing but the key, so several versions of one key count as equal; an
  // unstable sort could reorder them.
  std::stable_sort(claims.begin(), claims.end(), [](const AuthoredClaim& a, const AuthoredClaim& b) {
    return js::root_collator_compare(a.key, b.key) < 0;
  });
  return claims;
}

}  // namespace ovik_kl::d2
