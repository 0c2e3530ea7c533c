#include "kl/d2/follow_up/domain_membership.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
using Texts = std::vector<std::string>;
using testing::ContactLedger;

class DomainMembershipTest : public ::testing::Test {
 protected:
  DomainMembershipTest() {
    ledger_.test_runtime().register_entry("ARTIFACT_V1");
    ledger_.test_runtime().register_entry("ENTITY_CLAIM_V6");
  }

  void mail(std::string_view id, std::string_view raw_content) {
    ledger_.put(fmt::format("d2:artifact:{}", id), "artifact",
                json::object{{"prospect_ref", "d2:prospect:mailbox"}, {"raw_content", raw_content}});
  }

  void member_claim(std::string_view subject, std::string_view object, std::string_view extra = "") {
    testing::put_claim(ledger_.test_runtime(), fmt::format("d2:claim:{}:member-of:{}", subject, object),
                       fmt::format(R"({{"subject_slug":"{}","predicate_kind":"member-of","object_slug":"{}"{}}})",
                                   subject, object, extra));
  }

  std::expected<std::uint64_t, core::GateError> run() {
    return domain_membership_pass(ledger_.test_runtime().runtime());
  }

  // The pass's rows after the first `from`: key check, then the payload's compact JSON.
  Texts claims_after(std::size_t from) {
    Texts texts;
    for (const core::fsl::SharedRow& row : ledger_.test_runtime().rows_after(from)) {
      json::object payload;
      for (const auto& member : *row)
        if (!member.key().starts_with("_")) payload.emplace(member.key(), member.value().to_json());
      const std::string expected_key = claim_key(
          core::fsl::row_field_text(*row, "subject_slug"), "member-of", json::object{}, "resolved",
          core::fsl::row_field_text(*row, "value"), core::fsl::row_field_text(*row, "cited_ref"),
          core::fsl::row_field_text(*row, "object_slug"));
      EXPECT_EQ(core::fsl::row_key(*row), expected_key);
      EXPECT_EQ(core::fsl::row_intent_id(*row), "d2-domain-membership-rule");
      EXPECT_EQ(core::fsl::row_version(*row), 6u);
      texts.push_back(js::js_stringify(payload));
    }
    return texts;
  }

  ContactLedger ledger_;
};

std::string claim_json(std::string_view subject, std::string_view label, std::string_view object,
                       std::string_view org_label, std::string_view asserted_at, std::string_view ref,
                       std::string_view quote, std::size_t start, std::size_t end) {
  const std::string asserted = asserted_at.empty() ? "" : fmt::format(R"("asserted_at":"{}",)", asserted_at);
  return fmt::format(
      R"({{"subject_slug":"{0}","subject_label":"{1}","holder":"{0}","predicate_kind":"member-of","attributes":{{}},)"
      R"("settledness":"resolved","value":"{1} is a member of {3}.","attribution":"first-party","confidence":1,)"
      R"("terms":[],"object_slug":"{2}",{4}"cited_ref":"{5}","cited_quote":"{6}","cited_span":[{7},{8}],)"
      R"("realm":"business-ground","worker_provider":"rule"}})",
      subject, label, object, org_label, asserted, ref, quote, start, end);
}

// Where the text stands in the raw content: [start, end) (ASCII fixtures, so bytes are
// UTF-16 units).
std::pair<std::size_t, std::size_t> span_of(std::string_view raw, std::string_view first, std::string_view last) {
  const std::size_t start = raw.find(first);
  return {start, raw.find(last, start) + last.size()};
}

TEST_F(DomainMembershipTest, ClaimsMembershipFromAddressDomains) {
  ledger_.prospect("mailbox", {"me@brindle.io"});
  ledger_.marker("me", "Mia Owner", "person", {"me@brindle.io", "ME@ownside.io"});
  ledger_.marker("brindle", "Brindle Inc", "org", {});
  ledger_.marker("brindle-co", "Brindle Corp.", "org", {});  // folds alike; the smaller slug wins
  ledger_.marker("oside", "Other Side", "org", {});
  ledger_.marker("zeta", "Zeta Labs", "org", {});
  ledger_.marker("orga", "Orga One", "org", {});
  ledger_.marker("orgb", "Orgb Two", "org", {});
  // Handles at two domains of one organisation: one claim, from the first handle in
  // code-unit order that a header grounds.
  ledger_.marker("ann", "Ann Lee", "person", {"ann@brindle.io", "ann@brindle.com"});
  ledger_.marker("ann-x", "A. Lee", "person", {"ann.lee@brindle.io"});
  ledger_.merge("ann-x", "ann");
  ledger_.marker("gus", "Gus Hart", "person", {"gus@gmail.com"});
  ledger_.marker("pat", "Pat Roe", "person", {"pat@zentrix.io"});
  ledger_.marker("quin", "Quin Fay", "person", {"quin@zentrix.io"});
  ledger_.marker("lou", "Lou Park", "person", {"lou@zentrix.io"});
  ledger_.marker("d1", "Dana One", "person", {"d1@duo.io"});
  ledger_.marker("d2", "Dana Two", "person", {"d2@duo.io"});
  ledger_.marker("d3", "Dana Three", "person", {"d3@duo.io"});
  ledger_.marker("ola", "Ola Berg", "person", {"ola@ownside.io"});
  ledger_.marker("eve", "Eve Stone", "person", {"eve@brindle.io"});
  ledger_.marker("bot", "Brindle Alerts", "person", {"no-reply@brindle.io"});
  ledger_.marker("kit", "Kit Moss", "person", {"kit@brindle.io"});
  ledger_.marker("hid", "Hid Den", "person", {"hid@brindle.io"});
  ledger_.marker("rey", "Rey Diaz", "person", {"rey@brindle.io"});

  member_claim("pat", "zeta");                         // teaches zentrix -> zeta
  member_claim("d1", "orga");                          // duo names two organisations:
  member_claim("d2", "orgb");                          // no claim for d3
  member_claim("me", "oside");                         // the owner teaches no domain
  member_claim("eve", "brindle");                      // eve's pair stands already
  member_claim("rey", "brindle", R"(,"retracted":true)");  // a retracted claim is no pair

  const std::string m1 =
      "From: Ann Lee <ann@brindle.com>\r\nTo: Mia Owner <me@brindle.io>,\r\n quin@zentrix.io\r\n"
      "Date: Tue, 9 Jan 2024 08:00:00 +0000\r\n\r\nBody ann.lee@brindle.io";
  const std::string m3 =
      "Date: Mon, 8 Jan 2024 10:00:00 GMT\nFrom: Ann L <ann@brindle.io>\nCc: Brindle Alerts <no-reply@brindle.io>, "
      "Eve Stone <eve@brindle.io>, Dana Three <d3@duo.io>, Ola Berg <ola@ownside.io>, Gus <gus@gmail.com>, "
      "lou@zentrix.io\n\nhi";
  const std::string m4 = "From: Rey Diaz <rey@brindle.io>\n\nno date anywhere";
  mail("m3", m3);
  mail("m1", m1);
  mail("m2", "From: kit@brindle.io\nTo: kit@brindle.io\n\nheaders this short ground nothing");
  mail("m4", m4);
  ledger_.envelope("d2:artifact:m1", json::object{{"sent_at", "2024-01-10T12:00:00+01:00"}});
  ledger_.envelope("d2:artifact:m3", json::object{{"sent_at", "2099-01-01T00:00:00.000Z"}});  // after the reference

  const std::size_t before = ledger_.log().rows().size();
  auto written = run();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 5u);
  const std::string to_value = "Mia Owner <me@brindle.io>, quin@zentrix.io";
  const auto [to_start, to_end] = span_of(m1, "Mia Owner", "quin@zentrix.io");
  const std::string cc_value = m3.substr(m3.find("Brindle Alerts"), m3.find("\n\nhi") - m3.find("Brindle Alerts"));
  const auto [cc_start, cc_end] = span_of(m3, "Brindle Alerts", "lou@zentrix.io");
  EXPECT_EQ(claims_after(before),
            (Texts{claim_json("ann", "Ann Lee", "brindle", "Brindle Inc", "2024-01-10T11:00:00.000Z", "d2:artifact:m1",
                              "Ann Lee <ann@brindle.com>", 6, 31),
                   claim_json("lou", "Lou Park", "zeta", "Zeta Labs", "2024-01-08T10:00:00.000Z", "d2:artifact:m3",
                              cc_value, cc_start, cc_end),
                   claim_json("me", "Mia Owner", "brindle", "Brindle Inc", "2024-01-10T11:00:00.000Z",
                              "d2:artifact:m1", to_value, to_start, to_end),
                   claim_json("quin", "Quin Fay", "zeta", "Zeta Labs", "2024-01-10T11:00:00.000Z", "d2:artifact:m1",
                              to_value, to_start, to_end),
                   claim_json("rey", "Rey Diaz", "brindle", "Brindle Inc", "", "d2:artifact:m4",
                              "Rey Diaz <rey@brindle.io>", 6, 31)}));

  // Every pair is claimed now: a second run writes nothing.
  const std::size_t after = ledger_.log().rows().size();
  written = run();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(ledger_.log().rows().size(), after);
}

TEST_F(DomainMembershipTest, AWriteErrorEndsThePass) {
  ContactLedger bare;  // the entity-claim kind is not registered here
  bare.test_runtime().register_entry("ARTIFACT_V1");
  bare.marker("ann", "Ann Lee", "person", {"ann@brindle.io"});
  bare.marker("brindle", "Brindle", "org", {});
  bare.put("d2:artifact:m1", "artifact",
           json::object{{"prospect_ref", "p"}, {"raw_content", "From: Ann Lee <ann@brindle.io>\n\nhi"}});
  const std::size_t before = bare.log().rows().size();
  auto written = domain_membership_pass(bare.test_runtime().runtime());
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().display().starts_with("FSL write rejected: ")) << written.error().display();
  EXPECT_EQ(bare.log().rows().size(), before);
}

TEST(DomainOfAddress, IsTheTextBetweenTheFirstAndTheNextAt) {
  EXPECT_EQ(address_domain("ann@brindle.io"), "brindle.io");
  EXPECT_EQ(address_domain("a@b@c"), "b");
  EXPECT_EQ(address_domain("ann@"), "");
  EXPECT_EQ(address_domain("nobody"), "");
}

}  // namespace
}  // namespace ovik_kl::d2
