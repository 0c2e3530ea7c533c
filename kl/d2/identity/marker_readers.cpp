#include "kl/d2/identity/marker_readers.hpp"

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/identity/served_records.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

using core::fsl::RowView;
using core::fsl::row_field_text;
using core::fsl::row_field_texts;
using core::fsl::row_key;
using core::fsl::SharedRow;

namespace {

js::ValueView present_non_null(js::ObjectView object, std::string_view field) {
  js::ValueView value = object.if_contains(field);
  return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

std::vector<SurfaceIdentityMarker> serve_identity_markers(std::span<const SharedRow> rows, const SlugMap& merges,
                                                          const MarkerContacts& contacts,
                                                          const HandleSet& prospect_handles) {
  std::vector<SurfaceIdentityMarker> served;
  served.reserve(rows.size());
  for (const SharedRow& shared : rows) {
    RowView row = *shared;
    SurfaceIdentityMarker marker;
    marker.slug = row_field_text(row, "slug");
    const std::string* master = merges.find(marker.slug);
    marker.handles = row_field_texts(row, "handles");
    js::ValueView aliases = row.if_contains("aliases");
    marker.aliases = aliases != nullptr && aliases->is_array()
                         ? alias_label_texts(aliases->get_array())
                         : std::vector<std::string>{row_field_text(row, "label")};
    marker.id = std::string(row_key(row));
    marker.label = row_field_text(row, "label");
    marker.entity_kind = row_field_text(row, "entity_kind");
    marker.contains = RowArray::of_row_field(shared, "contains");
    marker.cited_ref = row_field_text(row, "cited_ref");
    marker.cited_quote = row_field_text(row, "cited_quote");
    marker.cited_span = RowArray::of_row_field(shared, "cited_span");
    marker.refs = RowArray::of_row_field(shared, "refs");
    marker.user = addresses_contain_canonical(marker.handles, prospect_handles);
    if (master != nullptr && *master != marker.slug) marker.adopted_by = *master;
    if (auto contact = contacts.find(marker.slug); contact != contacts.end()) {
      marker.automated = contact->second.automated;
      marker.list = contact->second.list;
      marker.correspondence = contact->second.correspondence;
    }
    served.push_back(std::move(marker));
  }
  return served;
}

std::vector<SurfaceIdentitySuggestion> serve_identity_suggestions(std::span<const SharedRow> rows,
                                                                  const SlugMap& merges) {
  std::vector<SurfaceIdentitySuggestion> served;
  for (const SharedRow& shared : rows) {
    RowView row = *shared;
    SurfaceIdentitySuggestion suggestion{std::string(row_key(row)),     row_field_texts(row, "slugs"),
                                         row_field_texts(row, "labels"), row_field_text(row, "evidence"),
                                         row_field_text(row, "rationale"), row_field_text(row, "cited_ref"),
                                         row_field_text(row, "cited_quote")};
    if (keeps_identity_suggestion(suggestion, merges)) served.push_back(std::move(suggestion));
  }
  return served;
}

std::vector<MarkerAlias> read_marker_aliases(js::ArrayView aliases) {
  static const json::object kNoAlias;
  std::vector<MarkerAlias> read;
  read.reserve(aliases.size());
  for (js::ValueView element : aliases) {
    js::ObjectView alias = element.is_object() ? element.get_object() : js::ObjectView(kNoAlias);
    read.push_back({row_field_text(alias, "label"), row_field_text(alias, "cited_ref"),
                    row_field_text(alias, "cited_quote"), row_field_texts(alias, "refs")});
  }
  return read;
}

std::vector<std::string> alias_label_texts(js::ArrayView aliases) {
  std::vector<std::string> texts;
  texts.reserve(aliases.size());
  for (js::ValueView alias : aliases) {
    js::ValueView label = alias.is_object() ? alias.get_object().if_contains("label") : nullptr;
    texts.push_back(label == nullptr ? std::string("undefined") : js::js_to_string(*label));
  }
  return texts;
}

std::vector<std::string> alias_item_texts(js::ArrayView aliases) {
  std::vector<std::string> texts;
  texts.reserve(aliases.size());
  for (js::ValueView alias : aliases) {
    if (alias.is_string()) {
      texts.emplace_back(alias.get_string());
    } else if (!alias.is_object()) {
      texts.emplace_back();
    } else if (js::ValueView text = present_non_null(alias.get_object(), "text")) {
      texts.push_back(js::js_to_string(*text));
    } else if (js::ValueView label = present_non_null(alias.get_object(), "label")) {
      texts.push_back(js::js_to_string(*label));
    } else {
      texts.emplace_back();
    }
  }
  return texts;
}

SharedRow marker_with_canonical_handle(std::span<const SharedRow> rows, std::string_view address) {
  for (const SharedRow& row : rows) {
    for (const std::string& handle : row_field_texts(*row, "handles")) {
      auto canonical = canonical_address(handle);
      if (canonical && *canonical == address) return row;
    }
  }
  return nullptr;
}

}  // namespace ovik_kl::d2
