#include "kl/d2/identity/address_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kind_rows;
using testing::MarkerFixture;
using testing::put_claim;
using testing::put_marker;
using testing::put_merge;
using testing::TestRuntime;
using testing::written_text;
using Texts = std::vector<std::string>;

std::string mail_from(std::string_view from) {
  return "From: " + std::string(from) + "\nTo: Owner <owner@home.example>\nSubject: plan\n\nSee you.\n";
}

class AddressRepairTest : public ::testing::Test {
 protected:
  AddressRepairTest() : rt_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "ENTITY_CLAIM_V6"}) {
    put_marker(rt_, {"teodor-varga", "Teodor Varga", "person", {"team@brindle.io", "teodor@home.example"}, {}});
    put_marker(rt_, {"mira-osei", "Mira Osei", "person", {"team@brindle.io"}, {}});
    evidence_ = identity_address_evidence(
        {{"m1", mail_from("Teodor Varga <team@brindle.io>")}, {"m2", mail_from("Mira Osei <team@brindle.io>")}});
  }

  TestRuntime rt_;
  IdentityAddressEvidence evidence_;
};

TEST_F(AddressRepairTest, PeopleOnASharedAddressAreRebuiltApartAndTheEngineMergeIsVoided) {
  put_merge(rt_, "mira-osei", "teodor-varga", "handle-join");
  put_claim(rt_, "d2:claim:1", R"({"subject_slug":"mira-osei","cited_ref":"m7"})");
  put_claim(rt_, "d2:claim:2", R"({"subject_slug":"nobody","cited_ref":"m8"})");
  const std::size_t before = rt_.log().rows().size();

  auto repaired = identity_address_repair(rt_.runtime(), evidence_);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
  EXPECT_EQ(repaired->rewritten_slugs.texts(), (Texts{"teodor-varga", "mira-osei", "team-brindle-io"}));
  EXPECT_EQ(repaired->claim_keys.texts(), (Texts{"d2:claim:1"}));
  EXPECT_EQ(repaired->touched_refs.texts(), (Texts{"m0", "m1", "m2", "m7"}));

  const auto written = rt_.rows_after(before);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written_text(*written[0]),
            R"({"_key":"d2:identity-merge:mira-osei","_schema":"identity-merge","_version":1,)"
            R"("_projection_version":1,"_actor":")" +
                rt_.actor_id() +
                R"(","_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"d2-identity-address-repair",)"
                R"("_epistemic":"inferred","synonym_slug":"mira-osei","voided":true,)"
                R"("rule":"handle-join","evidence":"handle","rationale":"Different grounded names share a routing )"
                R"(address; that address does not establish one person."})");
  core::fsl::RowView teodor = *written[1];
  EXPECT_EQ(core::fsl::row_intent_id(teodor), "d2-identity-address-repair");
  const std::string teodor_text = written_text(teodor);
  EXPECT_NE(teodor_text.find(R"("slug":"teodor-varga","label":"Teodor Varga","kind":"identity",)"
                             R"("entity_kind":"person","status":"core","contains":[],"cited_ref":"m1",)"
                             R"("cited_quote":"Teodor Varga <team@brindle.io>","cited_span":[6,36],"refs":["m1"],)"
                             R"("handles":[],"aliases":[{"label":"Teodor Varga","cited_ref":"m1",)"
                             R"("cited_quote":"Teodor Varga <team@brindle.io>","refs":["m1"]}],)"
                             R"("worker_provider":"identity-address-evidence"})"),
            std::string::npos)
      << teodor_text;
  core::fsl::RowView address = *written[3];
  EXPECT_EQ(core::fsl::row_field_text(address, "entity_kind"), "other");
  EXPECT_EQ(core::fsl::row_field_text(address, "label"), "Teodor Varga");
  EXPECT_EQ(core::fsl::row_field_texts(address, "handles"), (Texts{"team@brindle.io"}));

  // Over the unchanged ledger nothing is written again; the sets come back the same
  // but for the markers, which stand as rebuilt.
  const std::size_t settled = rt_.log().rows().size();
  auto again = identity_address_repair(rt_.runtime(), evidence_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rt_.log().rows().size(), settled);
  EXPECT_TRUE(again->rewritten_slugs.empty());
  EXPECT_EQ(again->claim_keys.texts(), (Texts{"d2:claim:1"}));
}

TEST_F(AddressRepairTest, AnEngineRulingWithoutEvidenceIsVoidedWithANullEvidence) {
  testing::put_row(rt_, "d2:identity-merge:mira-osei", "identity-merge",
                   R"({"synonym_slug":"mira-osei","master_slug":"teodor-varga","rationale":"r","rule":"handle-join"})",
                   core::fsl::Epistemic::inferred);
  auto repaired = identity_address_repair(rt_.runtime(), evidence_);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
  const auto merge = rt_.log().index().rows_for_key("d2:identity-merge:mira-osei");
  ASSERT_EQ(merge.size(), 2u);
  EXPECT_EQ(js::js_stringify(merge.back()->at("evidence")), "null");
  EXPECT_TRUE(merge.back()->at("voided").as_bool());
}

TEST_F(AddressRepairTest, AHumanMergeProtectsItsClusterAndItsAddress) {
  put_merge(rt_, "mira-osei", "teodor-varga");
  const std::size_t before = rt_.log().rows().size();
  auto repaired = identity_address_repair(rt_.runtime(), evidence_);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(rt_.log().rows().size(), before);
  EXPECT_TRUE(repaired->rewritten_slugs.empty() && repaired->claim_keys.empty() && repaired->touched_refs.empty());
}

TEST_F(AddressRepairTest, WithoutASharedAddressNothingIsReadOrWritten) {
  const std::size_t before = rt_.log().rows().size();
  auto repaired = identity_address_repair(rt_.runtime(),
                                          identity_address_evidence({{"m1", mail_from("Teodor Varga <team@brindle.io>")}}));
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(rt_.log().rows().size(), before);
  EXPECT_TRUE(repaired->rewritten_slugs.empty());
}

TEST(AddressRepair, VariantsOfOneNameShareTheSlugOfTheFirstInOrder) {
  TestRuntime rt({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1"});
  put_marker(rt, {"varga-team", "Teodor Varga", "person", {"desk@brindle.io"}, {}});
  const IdentityAddressEvidence evidence = identity_address_evidence({{"m1", mail_from("Teodor Varga <desk@brindle.io>")},
                                                                      {"m2", mail_from("Teo Varga <desk@brindle.io>")},
                                                                      {"m3", mail_from("Mira Osei <desk@brindle.io>")},
                                                                      {"m4", mail_from("Frontdesk <desk@brindle.io>")}});
  auto repaired = identity_address_repair(rt.runtime(), evidence);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
  EXPECT_EQ(repaired->rewritten_slugs.texts(), (Texts{"varga-team", "frontdesk", "mira-osei", "teo-varga"}));
  const auto teo = rt.log().index().rows_for_key("d2:identity:teo-varga");
  ASSERT_EQ(teo.size(), 1u);
  EXPECT_EQ(core::fsl::row_field_text(*teo.back(), "label"), "Teo Varga");
  EXPECT_EQ(core::fsl::row_field_texts(*teo.back(), "refs"), (Texts{"m1", "m2"}));
  EXPECT_EQ(
      js::js_stringify(core::fsl::row_field_array(*teo.back(), "aliases")),
      R"([{"label":"Teo Varga","cited_ref":"m2","cited_quote":"Teo Varga <desk@brindle.io>","refs":["m2"]},)"
      R"({"label":"Teodor Varga","cited_ref":"m1","cited_quote":"Teodor Varga <desk@brindle.io>","refs":["m1"]}])");
}

// "Cy Ann Bea Lee" is the same name as both "Ann Lee" and "Bea Lee", who are two
// people with two slugs: it can reuse neither and takes its own.
TEST(AddressRepair, ANameMatchingTwoDifferentPeopleTakesItsOwnSlug) {
  TestRuntime rt({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1"});
  put_marker(rt, {"lee-desk", "Ann Lee", "person", {"desk@lee.io"}, {}});
  const IdentityAddressEvidence evidence =
      identity_address_evidence({{"m1", mail_from("Ann Lee <desk@lee.io>")},
                                 {"m2", mail_from("Bea Lee <desk@lee.io>")},
                                 {"m3", mail_from("Cy Ann Bea Lee <desk@lee.io>")}});
  auto repaired = identity_address_repair(rt.runtime(), evidence);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
  EXPECT_EQ(repaired->rewritten_slugs.texts(),
            (Texts{"lee-desk", "desk-lee-io", "ann-lee", "bea-lee", "cy-ann-bea-lee"}));
  for (auto [slug, ref] : {std::pair{"ann-lee", "m1"}, {"bea-lee", "m2"}, {"cy-ann-bea-lee", "m3"}}) {
    const auto rows = rt.log().index().rows_for_key("d2:identity:" + std::string(slug));
    ASSERT_EQ(rows.size(), 1u) << slug;
    EXPECT_EQ(core::fsl::row_field_texts(*rows.back(), "refs"), (Texts{ref})) << slug;
  }
}

// Two spellings of one person and a different person on one mailbox that the engine's
// handle rule had joined; one mail shows the mailbox alone, with no display name.
class SharedMailboxRepairTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kDesk = "frontdesk@brindle-team.io";

  SharedMailboxRepairTest() : rt_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "ENTITY_CLAIM_V6"}) {
    put_marker(rt_, {"teo-varga", "Teo Varga", "person", {std::string(kDesk)}, {"Teodor Varga"}});
    put_marker(rt_, {"oren-talby", "Oren Talby", "person", {std::string(kDesk)}, {}});
    evidence_ = identity_address_evidence({{"m1", mail_from("Teodor Varga <" + std::string(kDesk) + ">")},
                                           {"m2", mail_from("Teo Varga <" + std::string(kDesk) + ">")},
                                           {"m3", mail_from("Oren Talby <" + std::string(kDesk) + ">")},
                                           {"m4", mail_from(kDesk)}});
  }

  TestRuntime rt_;
  IdentityAddressEvidence evidence_;
};

TEST_F(SharedMailboxRepairTest, OnePersonPerNameAndTheBareMailboxIsLabelledWithItsAddress) {
  put_merge(rt_, "oren-talby", "teo-varga", "handle-join");
  auto repaired = identity_address_repair(rt_.runtime(), evidence_);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
  EXPECT_EQ(repaired->rewritten_slugs.texts(), (Texts{"teo-varga", "oren-talby", "frontdesk-brindle-team-io"}));

  auto newest = [&](std::string_view slug) { return rt_.log().index().rows_for_key("d2:identity:" + std::string(slug)).back(); };
  const auto teo = newest("teo-varga");
  EXPECT_EQ(core::fsl::row_field_text(*teo, "label"), "Teo Varga");
  EXPECT_EQ(core::fsl::row_field_texts(*teo, "refs"), (Texts{"m1", "m2"}));
  EXPECT_TRUE(core::fsl::row_field_texts(*teo, "handles").empty());
  EXPECT_TRUE(core::fsl::row_field_texts(*newest("oren-talby"), "handles").empty());

  // The only "other" identity holds the mailbox; its citing entry has no display name,
  // so the address itself is its label and its one alias.
  const auto desk = newest("frontdesk-brindle-team-io");
  EXPECT_EQ(written_text(*desk).substr(written_text(*desk).find(R"("slug")")),
            R"("slug":"frontdesk-brindle-team-io","label":"frontdesk@brindle-team.io","kind":"identity",)"
            R"("entity_kind":"other","status":"core","contains":[],"cited_ref":"m4",)"
            R"("cited_quote":"frontdesk@brindle-team.io","cited_span":[6,31],"refs":["m4"],)"
            R"("handles":["frontdesk@brindle-team.io"],"aliases":[{"label":"frontdesk@brindle-team.io",)"
            R"("cited_ref":"m4","cited_quote":"frontdesk@brindle-team.io","refs":["m4"]}],)"
            R"("worker_provider":"identity-address-evidence"})");
  Texts others;
  for (const core::fsl::SharedRow& row : core::fsl::current_rows_of_schema(rt_.log().index(), "identity-marker")) {
    if (core::fsl::row_field_text(*row, "entity_kind") == "other") others.push_back(core::fsl::row_field_text(*row, "slug"));
  }
  EXPECT_EQ(others, (Texts{"frontdesk-brindle-team-io"}));
  EXPECT_TRUE(core::fsl::row_field_is_true(*rt_.log().index().rows_for_key("d2:identity-merge:oren-talby").back(), "voided"));

  const std::size_t settled = rt_.log().rows().size();
  ASSERT_TRUE(identity_address_repair(rt_.runtime(), evidence_).has_value());
  EXPECT_EQ(rt_.log().rows().size(), settled);
}

TEST_F(SharedMailboxRepairTest, AHumanMergeOfThemIsLeftUntouched) {
  put_merge(rt_, "oren-talby", "teo-varga");
  const std::size_t before = rt_.log().rows().size();
  auto repaired = identity_address_repair(rt_.runtime(), evidence_);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
  EXPECT_EQ(rt_.log().rows().size(), before);
  EXPECT_TRUE(repaired->rewritten_slugs.empty());
}

}  // namespace
}  // namespace ovik_kl::d2
