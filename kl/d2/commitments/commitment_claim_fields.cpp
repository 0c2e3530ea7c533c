/*
 * Sorts the members of a claim row into named slots in one walk, then walks `attributes` in the
 * same way when it is an object. Both walks fill a slot through one helper that keeps the first
 * value, and a slot that nothing fills stays empty. The two readers at the end turn a slot into
 * text, one converting other values and one accepting only strings.
 */
#include "kl/d2/commitments/commitment_claim_fields.hpp"

#include <cstring>

#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace {

// An empty slot marks a member not yet met. A JSON null also fills the slot, since it is a value
// and not an empty view, so a later duplicate cannot replace it.
void take(js::ValueView& slot, js::ValueView value) {
  if (slot == nullptr) slot = value;
}

// A name already known to be as long as `wanted`: a compare of a size known here, which
// the compiler writes out as a few word compares instead of a call.
template <std::size_t N>
bool is(std::string_view name, const char (&wanted)[N]) {
  // `N` counts the literal's closing zero, so "value" gives 6 and compares 5 bytes. A shorter
  // `name` would be read past its end.
  return std::memcmp(name.data(), wanted, N - 1) == 0;
}

// The names are told apart by their length first: one comparison of sizes for most
// members, and the text compared only against the names of its length.
void file_claim_member(CommitmentClaimFields& fields, std::string_view name, js::ValueView value) {
  // Each case number must equal the length of the names under it, since `is` does not check it.
  switch (name.size()) {
    case 4:
      if (is(name, "_key")) take(fields.key, value);
      return;
    case 5:
      if (is(name, "value")) {
        take(fields.value, value);
      } else if (is(name, "title")) {
        take(fields.title, value);
      }
      return;
    case 6:
      if (is(name, "holder")) take(fields.holder, value);
      return;
    case 9:
      if (is(name, "cited_ref")) take(fields.cited_ref, value);
      return;
    case 10:
      if (is(name, "attributes")) take(fields.attributes, value);
      return;
    case 11:
      if (is(name, "settledness")) {
        take(fields.settledness, value);
      } else if (is(name, "attribution")) {
        take(fields.attribution, value);
      } else if (is(name, "cited_quote")) {
        take(fields.cited_quote, value);
      } else if (is(name, "object_slug")) {
        take(fields.object_slug, value);
      } else if (is(name, "asserted_at")) {
        take(fields.asserted_at, value);
      }
      return;
    case 12:
      if (is(name, "subject_slug")) take(fields.subject_slug, value);
      return;
    case 13:
      if (is(name, "subject_label")) take(fields.subject_label, value);
      return;
    case 14:
      if (is(name, "predicate_kind")) {
        take(fields.predicate_kind, value);
      } else if (is(name, "correspondence")) {
        take(fields.correspondence, value);
      }
      return;
    default:
      return;
  }
}

void file_attribute(CommitmentClaimFields& fields, std::string_view name, js::ValueView value) {
  if (name == "row") {
    take(fields.row, value);
  } else if (name == "counterparty_text") {
    take(fields.counterparty_text, value);
  } else if (name == "proposal_kind") {
    take(fields.proposal_kind, value);
  } else if (name == "raw_temporal") {
    take(fields.raw_temporal, value);
  }
}

}  // namespace

CommitmentClaimFields commitment_claim_fields(js::ObjectView claim) {
  CommitmentClaimFields fields;
  for (const js::MemberView member : claim) file_claim_member(fields, member.key(), member.value());
  if (fields.attributes != nullptr && fields.attributes->is_object()) {
    // Starts only after the walk above, because `attributes` may be the row's last member.
    for (const js::MemberView member : fields.attributes->get_object()) {
      file_attribute(fields, member.key(), member.value());
    }
  }
  return fields;
}

// The result may point into `written`, so it holds only until that buffer is used again: the
// number 7 comes back as a view of "7" there.
std::string_view commitment_field_text_of(js::ValueView value, std::string& written) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get_string();
  written = js::js_to_string(*value);
  return written;
}

std::string_view commitment_field_string_of(js::ValueView value) {
  return value != nullptr && value->is_string() ? value->get_string() : std::string_view();
}

}  // namespace ovik_kl::d2
