/*
 * Joins texts into the keys that link and term-verdict rows are stored under and that answer items
 * are ordered by, and compares JSON values by structure. The functions keep no state and can be
 * called in any order. The one chain among them is json_value_eq, which calls itself for nested
 * values and settles numbers through number_form and json_number_eq. The two item-key functions
 * pair a built key with a view of the item, so no item is copied.
 */
#include "kl/d2/projects/key_builders.hpp"

#include <cstdint>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

enum class NumberForm : std::uint8_t { non_negative, negative, floating };

// A signed integer of zero or more counts as non-negative, so 5 held as int64 and 5 held as uint64
// fall into one form.
NumberForm number_form(js::ValueView value) {
  if (value.is_uint64()) return NumberForm::non_negative;
  if (value.is_int64()) return value.get_int64() < 0 ? NumberForm::negative : NumberForm::non_negative;
  return NumberForm::floating;
}

bool json_number_eq(js::ValueView a, js::ValueView b) {
  const NumberForm form = number_form(a);
  if (form != number_form(b)) return false;
  switch (form) {
    case NumberForm::floating:
      return a.get_double() == b.get_double();
    case NumberForm::negative:
      return a.get_int64() == b.get_int64();
    case NumberForm::non_negative: {
      // The form already guarantees a signed value is at least zero here, so the cast to unsigned
      // cannot change it.
      const std::uint64_t left = a.is_uint64() ? a.get_uint64() : static_cast<std::uint64_t>(a.get_int64());
      const std::uint64_t right = b.is_uint64() ? b.get_uint64() : static_cast<std::uint64_t>(b.get_int64());
      return left == right;
    }
  }
  return false;
}

bool is_json_number(js::ValueView value) { return value.is_int64() || value.is_uint64() || value.is_double(); }

}  // namespace

std::string link_key(std::string_view claim_key, std::string_view project_slug) {
  std::string key = "d2:link:";
  key.append(claim_key).append(":").append(project_slug);
  return key;
}

std::string term_verdict_key(std::string_view project_slug, std::string_view term) {
  std::string text(project_slug);
  text.push_back('\n');
  text.append(term);
  std::string key = "d2:term-verdict:";
  key.append(project_slug).append(":").append(fsl::sha256_hex(text).substr(0, 16));
  return key;
}

// A row of the claim with no basis, a basis that is not an object, or a source that is not a
// string counts as foreign. Retraction is not looked at, so the caller chooses which rows to pass.
bool has_foreign_link(std::span<const fsl::SharedRow> link_rows, std::string_view claim_key,
                      const core::OrderedTextSet& sources) {
  for (const fsl::SharedRow& row : link_rows) {
    js::ValueView claim = row->if_contains("claim_ref");
    if (!claim || !claim->is_string() || claim->get_string() != claim_key) continue;
    js::ValueView basis = row->if_contains("basis");
    if (basis && basis->is_object()) {
      js::ValueView source = basis->get_object().if_contains("source");
      if (source && source->is_string() && sources.contains(std::string_view(source->get_string()))) continue;
    }
    return true;
  }
  return false;
}

std::vector<KeyedAnswerItem> identity_item_key(js::ArrayView items) {
  std::vector<KeyedAnswerItem> keyed;
  for (js::ValueView item : items) {
    if (!item.is_object()) continue;
    js::ObjectView object = item.get_object();
    std::string key = marker_slug(js::js_trim(fsl::row_field_text(object, "label")));
    key.push_back('\0');
    key.append(fsl::row_field_text(object, "entity_kind"));
    keyed.emplace_back(std::move(key), object);
  }
  return keyed;
}

std::vector<KeyedAnswerItem> merge_item_key(js::ArrayView items) {
  std::vector<KeyedAnswerItem> keyed;
  for (js::ValueView item : items) {
    if (!item.is_object()) continue;
    js::ObjectView object = item.get_object();
    std::string key = fsl::row_field_text(object, "fold");
    // U+0000 keeps the parts apart: fold "a" with keep "bc" and fold "ab" with keep "c" would
    // otherwise share a key.
    key.push_back('\0');
    key.append(fsl::row_field_text(object, "keep"));
    key.push_back('\0');
    key.append(fsl::row_field_text(object, "evidence"));
    keyed.emplace_back(std::move(key), object);
  }
  return keyed;
}

std::vector<std::string> trimmed_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const std::string& text : texts) {
    if (std::string_view trimmed = js::js_trim(text); !trimmed.empty()) kept.emplace_back(trimmed);
  }
  return kept;
}

// The text is normalised here but the stored term is compared as it stands, so a verdict matches
// only if its term is already in normalised form.
std::optional<TermVerdict> asked_verdict_for(const std::vector<TermVerdict>& verdicts, std::string_view text) {
  const std::string term = normalize_words(text);
  for (const TermVerdict& verdict : verdicts) {
    if (verdict.decision == TermDecision::ask && verdict.term == term) return verdict;
  }
  return std::nullopt;
}

bool json_value_eq(js::ValueView a, js::ValueView b) {
  // Numbers are settled before the kind test because int64 and uint64 are different kinds that may
  // hold the same value.
  if (is_json_number(a) || is_json_number(b)) return is_json_number(a) && is_json_number(b) && json_number_eq(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case json::kind::string:
      return a.get_string() == b.get_string();
    case json::kind::array: {
      js::ArrayView left = a.get_array();
      js::ArrayView right = b.get_array();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!json_value_eq(left[i], right[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      js::ObjectView left = a.get_object();
      js::ObjectView right = b.get_object();
      // With equal sizes and unique member names, finding each left member on the right is enough.
      // Without this test {"a":1} would equal {"a":1,"b":2}.
      if (left.size() != right.size()) return false;
      for (const auto& member : left) {
        js::ValueView other = right.if_contains(member.key());
        if (!other || !json_value_eq(member.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace ovik_kl::d2
