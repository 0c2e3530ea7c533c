#include "kl/d2/follow_up/claim_evidence.hpp"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_cards.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::ContactLedger;
using testing::put_claim;

std::vector<std::string> evidence_claim_keys(const std::vector<fsl::SharedRow>& rows) {
  std::vector<std::string> keys;
  for (const fsl::SharedRow& row : rows) keys.emplace_back(fsl::row_key(*row));
  return keys;
}

/// Ana has a marker; Bo was merged into her; Cy has none.
class ClaimEvidenceLedger : public ::testing::Test {
 protected:
  ClaimEvidenceLedger() {
    ledger_.test_runtime().register_entry("ARTIFACT_V1");
    ledger_.test_runtime().register_entry("ENTITY_CLAIM_V6");
    ledger_.marker("ana", "Ana Reyes", "person", {"ana@brindle.io"});
    ledger_.marker("bo", "Bo Reyes", "person", {});
    ledger_.merge("bo", "ana");
  }

  fsl::SharedRow claim(std::string_view key, std::string_view subject, std::string_view kind,
                       std::string_view attribute_name, std::string_view extra = "") {
    const std::string attributes =
        attribute_name.empty() ? "{}" : R"({"name":")" + std::string(attribute_name) + R"("})";
    return put_claim(ledger_.test_runtime(), key,
                     R"({"subject_slug":")" + std::string(subject) + R"(","predicate_kind":")" + std::string(kind) +
                         R"(","attributes":)" + attributes + std::string(extra) + "}");
  }

  ContactLedger ledger_;
};

TEST_F(ClaimEvidenceLedger, TheContextGathersLiveClaimsSubjectsAddressesAndRecordFacts) {
  ledger_.put("d2:artifact:m2", "artifact",
              boost::json::object{{"prospect_ref", "d2:prospect:p"},
                                  {"raw_content", "From: ana@brindle.io\nSubject: Quarry budget\n\nbody"}});
  ledger_.put("d2:artifact:m1", "artifact",
              boost::json::object{{"prospect_ref", "d2:prospect:p"}, {"raw_content", "From: x@y.io\n\nno subject"}});
  ledger_.addresses("d2:artifact:m2",
                    js::parse_json(R"([{"header": "from", "address": "ana@brindle.io"}])")->get_array());
  ledger_.addresses("d2:artifact:m1", js::parse_json(R"([{"header": "cc", "address": "x@y.io"}])")->get_array());
  ledger_.addresses("d2:artifact:m2",
                    js::parse_json(R"([{"header": "to", "name": "Bo", "address": "bo@brindle.io"}])")->get_array());
  // A record fact is a claim of a kind the record holds about a subject with a record
  // (Bo's through the merge into Ana).
  claim("c-title", "ana", "attribute", "title");
  claim("c-gone", "ana", "attribute", "phone", R"(,"retracted":true)");
  claim("c-deck", "ana", "commits-to", "");
  claim("c-phone-nobody", "cy", "attribute", "phone");
  claim("c-role", "bo", "attribute", "role");
  claim("c-title-case", "ana", "attribute", "Title");
  claim("c-member", "ana", "member-of", "");

  const ClaimEvidenceContext context = claim_evidence_context(ledger_.test_runtime().runtime());

  EXPECT_EQ(evidence_claim_keys(context.live_claims.rows()),
            (std::vector<std::string>{"c-title", "c-deck", "c-phone-nobody", "c-role", "c-title-case", "c-member"}));
  EXPECT_EQ(context.record_fact_claims.texts(), (std::vector<std::string>{"c-title", "c-role", "c-member"}));
  ASSERT_EQ(context.subject_lines.size(), 2u);
  EXPECT_EQ(*context.subject_lines.find("d2:artifact:m2"), "Quarry budget");
  EXPECT_EQ(*context.subject_lines.find("d2:artifact:m1"), "");
  EXPECT_EQ(context.subject_lines.entries().front().first, "d2:artifact:m2");
  // The later row of m2 replaced its list where m2 first stood.
  ASSERT_EQ(context.addresses.size(), 2u);
  EXPECT_EQ(context.addresses.entries().front().first, "d2:artifact:m2");
  EXPECT_EQ(*context.addresses.find("d2:artifact:m2"),
            (std::vector<HeaderAddress>{{AddressHeader::to, std::string("Bo"), "bo@brindle.io"}}));
  EXPECT_EQ(*context.addresses.find("d2:artifact:m1"),
            (std::vector<HeaderAddress>{{AddressHeader::cc, std::nullopt, "x@y.io"}}));

  // The backfill loop gathers the same context when no other body is wired.
  const std::any shared = BackfillOperations{}.claim_evidence_context(ledger_.test_runtime().runtime());
  const auto* gathered = std::any_cast<std::shared_ptr<const ClaimEvidenceContext>>(&shared);
  ASSERT_NE(gathered, nullptr);
  EXPECT_EQ((*gathered)->record_fact_claims.texts(), context.record_fact_claims.texts());
}

TEST_F(ClaimEvidenceLedger, PartiesOfAClaimCardShowTheMastersIdentity) {
  const fsl::SharedRow row = claim("c-card", "bo", "attribute", "title");
  const std::string card = claim_card(ledger_.test_runtime().log().index(),
                                      load_identity_merges(ledger_.test_runtime().log()), *row);
  // Bo was merged into Ana: the card names Ana with her label and handles.
  EXPECT_NE(card.find(R"("slug":"ana")"), std::string::npos) << card;
  EXPECT_NE(card.find(R"("label":"Ana Reyes")"), std::string::npos) << card;
  EXPECT_NE(card.find(R"(["ana@brindle.io"])"), std::string::npos) << card;
  EXPECT_EQ(card.find("Bo Reyes"), std::string::npos) << card;
  EXPECT_EQ(card.find(R"("slug":"bo")"), std::string::npos) << card;
}

TEST(HeaderAddressReader, ArraysAndObjectsReadAlikeAndAShortArrayIsAnError) {
  struct Case {
    const char* json;
    std::expected<HeaderAddress, std::string> read;
  };
  const HeaderAddress cc{AddressHeader::cc, std::nullopt, "a@b.io"};
  const Case cases[] = {
      {R"(["cc", null, "a@b.io"])", cc},
      {R"({"address": "a@b.io", "header": "cc"})", cc},
      {R"({"header": {"cc": null}, "name": null, "address": "a@b.io"})", cc},
      {R"(["bcc", "Ann", "a@b.io"])", HeaderAddress{AddressHeader::bcc, std::string("Ann"), "a@b.io"}},
      {R"(["cc", "Ann"])",
       std::unexpected(std::string("invalid length 2, expected struct HeaderAddress with 3 elements"))},
      {R"(["reply-to", null, "a@b.io"])",
       std::unexpected(std::string("unknown variant `reply-to`, expected one of `from`, `to`, `cc`, `bcc`"))},
      {R"({"header": "cc"})", std::unexpected(std::string("missing field `address`"))},
      {R"(["cc", 7, "a@b.io"])", std::unexpected(std::string("invalid type: integer `7`, expected a string"))},
  };
  for (const Case& c : cases) EXPECT_EQ(header_address_from_json(*js::parse_json(c.json)), c.read) << c.json;
}

}  // namespace
}  // namespace ovik_kl::d2
