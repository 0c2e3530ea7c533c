#include "kl/d2/commitments/commitment_ids.hpp"

#include <fmt/format.h>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/text/text_hashes.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

std::string hashed_commitment_id(std::string_view committer, std::string_view value, std::string_view counterparty) {
  // The hash of the joined text, folded piece by piece.
  std::uint32_t hash = fnv1a_mix(fnv1a_utf16_update(kFnv1aOffsetBasis, value), '\n');
  hash = fnv1a_utf16_update(hash, counterparty);
  return fmt::format("d2:commitment:{}:{:08X}", committer, hash);
}

std::optional<std::string> commitment_group_id(core::fsl::RowView claim, const SlugResolver& resolve) {
  json::object no_attributes;
  js::ValueView attributes_value = claim.if_contains("attributes");
  js::ObjectView attributes =
      attributes_value != nullptr && attributes_value->is_object() ? attributes_value->get_object() : no_attributes;
  if (js::ValueView row = attributes.if_contains("row"); row != nullptr && row->is_string()) {
    std::string_view standing = js::js_trim(row->get_string());
    if (!standing.empty()) return std::string(standing);
  }

  std::string written;
  std::string committer = resolve(core::fsl::row_field_text_view(claim, "subject_slug", written));
  if (committer.empty()) return std::nullopt;
  std::string value_written;
  const std::string_view value = core::fsl::row_field_text_view(claim, "value", value_written);
  const std::string_view object = core::fsl::row_field_text_view(claim, "object_slug", written);
  std::string counterparty = object.empty() ? std::string() : resolve(object);
  if (!counterparty.empty()) return hashed_commitment_id(committer, value, counterparty);
  return hashed_commitment_id(committer, value, core::fsl::row_field_text_view(attributes, "counterparty_text", written));
}

}  // namespace ovik_kl::d2
