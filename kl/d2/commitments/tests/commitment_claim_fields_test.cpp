#include "kl/d2/commitments/commitment_claim_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/compact_json.hpp"

namespace ovik_kl::d2 {
namespace {

// What the walk found, member by member, as text: "-" for a member it did not find.
std::string shown(js::ValueView value) { return value == nullptr ? "-" : js::compact_json_text(value); }

// Every member the walk fills, by name, next to what a lookup by name gives; the
// attributes' members are looked up in `attributes` when it is an object.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> compared(js::ObjectView claim) {
  const CommitmentClaimFields fields = commitment_claim_fields(claim);
  const std::pair<std::string_view, js::ValueView> row_members[] = {
      {"_key", fields.key},
      {"predicate_kind", fields.predicate_kind},
      {"subject_slug", fields.subject_slug},
      {"subject_label", fields.subject_label},
      {"object_slug", fields.object_slug},
      {"value", fields.value},
      {"asserted_at", fields.asserted_at},
      {"title", fields.title},
      {"settledness", fields.settledness},
      {"holder", fields.holder},
      {"attribution", fields.attribution},
      {"correspondence", fields.correspondence},
      {"cited_ref", fields.cited_ref},
      {"cited_quote", fields.cited_quote},
      {"attributes", fields.attributes},
  };
  const std::pair<std::string_view, js::ValueView> attribute_members[] = {
      {"counterparty_text", fields.counterparty_text},
      {"row", fields.row},
      {"proposal_kind", fields.proposal_kind},
      {"raw_temporal", fields.raw_temporal},
  };
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> out;
  for (const auto& [name, found] : row_members) {
    out.push_back({std::string(name), {shown(found), shown(claim.if_contains(name))}});
  }
  const js::ValueView attributes = claim.if_contains("attributes");
  for (const auto& [name, found] : attribute_members) {
    const js::ValueView looked_up =
        attributes != nullptr && attributes->is_object() ? attributes->get_object().if_contains(name) : js::ValueView();
    out.push_back({"attributes." + std::string(name), {shown(found), shown(looked_up)}});
  }
  return out;
}

TEST(CommitmentClaimFields, EachMemberIsWhatALookupByItsNameGives) {
  const std::string_view claims[] = {
      // Every member, in the order a claim row stores them (more than sixteen members:
      // a stored row keeps a sorted key order beside them).
      R"({"_key":"d2:claim:1","_schema":"entity-claim","_version":6,"subject_slug":"ana","subject_label":"Ana",)"
      R"("holder":"bo","predicate_kind":"commits-to","object_slug":"cy","attributes":{"counterparty_text":"Cy",)"
      R"("row":"d2:commitment:ana:1","proposal_kind":"ask","raw_temporal":"by Friday","other":1},)"
      R"("settledness":"proposed","value":"send the deck","title":"Deck","asserted_at":"2024-05-01",)"
      R"("attribution":"first-party","correspondence":"known","cited_ref":"mail-1","cited_quote":"q",)"
      R"("confidence":0.8,"terms":["deck"],"_seq":12})",
      // Names one letter off, or of the same length as a wanted one, are not taken.
      R"({"_kez":"a","valuе":"b","titles":"c","holders":"d","cited_re":"e","attributez":{},"settlednesS":"f",)"
      R"("subject_slog":"g","predicate_kinds":"h","correspondenc":"i","asserted_as":"j","object_slag":"k"})",
      // Values that are not texts are found as they are; attributes that are no object
      // give no attribute members.
      R"({"_key":7,"value":null,"title":false,"holder":["x"],"attributes":"row","subject_slug":{"a":1}})",
      R"({"attributes":["counterparty_text"],"predicate_kind":"due"})",
      R"({"attributes":{"row":7,"raw_temporal":null},"cited_quote":""})",
      R"({})",
      // Keys in any order, few members (a stored row searches them in place).
      R"({"value":"v","_key":"k","subject_slug":"s","predicate_kind":"due","attributes":{"proposal_kind":"offer"}})",
  };
  for (const std::string_view text : claims) {
    const boost::json::object claim = testing::object_of(text);
    for (const auto& [name, pair] : compared(claim)) EXPECT_EQ(pair.first, pair.second) << name << " in " << text;
    const core::fsl::SharedRow stored = core::fsl::make_stored_row(claim);
    for (const auto& [name, pair] : compared(*stored)) {
      EXPECT_EQ(pair.first, pair.second) << name << " in the stored " << text;
    }
  }
}

TEST(CommitmentClaimFields, TextsAreReadAsRowFieldTextReadsThem) {
  const boost::json::object claim = testing::object_of(
      R"({"a":"text","b":7,"c":null,"d":true,"e":1.5,"f":["x",1],"g":{"k":1},"h":""})");
  for (const std::string_view name : {"a", "b", "c", "d", "e", "f", "g", "h", "absent"}) {
    std::string written;
    EXPECT_EQ(commitment_field_text_of(js::ObjectView(claim).if_contains(name), written),
              core::fsl::row_field_text(claim, name))
        << name;
  }
  EXPECT_EQ(commitment_field_string_of(js::ObjectView(claim).if_contains("a")), "text");
  EXPECT_EQ(commitment_field_string_of(js::ObjectView(claim).if_contains("b")), "");
  EXPECT_EQ(commitment_field_string_of(js::ObjectView(claim).if_contains("absent")), "");
}

}  // namespace
}  // namespace ovik_kl::d2
