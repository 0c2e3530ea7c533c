/*
 * Applies role verdicts to stored commitment claims through apply_role_repair and checks the rows
 * left in the log. A test builds a fixture, writes one or two claims, pairs each with a verdict
 * and applies the decisions. Results are read back either as the kinds of rows appended since a
 * remembered count, or as the current rows of one schema. In the tally the first number counts
 * corrected claims and the second counts abstentions; a claim whose roles already stand adds to
 * neither.
 */
#include <gtest/gtest.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/follow_up/role_repair_apply.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/role_repair_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::commitment_claim;
using testing::kRepairMailRef;
using testing::kRepairMailText;
using testing::kRepairQuote;
using testing::write_claim;

// Holds the runtime, the mail text and the evidence for one application. Tests that expect exactly
// one abstention depend on starting from a new fixture, because rows from an earlier application
// would stay in the log and be counted too.
struct ApplyFixture {
  testing::TestRuntime rt{{"ENTITY_CLAIM_V6", "ABSTENTION_V1", "ABSTENTION_RETRY_V1", "CLAIM_PROJECT_LINK_V1"}};
  core::OrderedTextMap<std::string> mails;
  RoleEvidence evidence;

  ApplyFixture() {
    // Role repair registers the ruling's row kind before it applies anything.
    if (!register_supersession_schema(rt.runtime())) throw std::runtime_error("supersession schema");
    mails.put(std::string(kRepairMailRef), std::string(kRepairMailText));
    // The evidence holds a pointer to the member map, not a copy, so it is valid only while this
    // fixture stays where it was built. A copied or moved fixture would still point at the old
    // map.
    evidence.mail_texts = &mails;
    // Every name is its own lower-case slug, except "Nobody", who is unknown.
    evidence.resolve = [](std::string_view name, RoleField) -> std::optional<RoleIdentity> {
      if (name == "Nobody") return std::nullopt;
      // The field argument is ignored, so a name resolves alike as subject, object or holder.
      // "Otto" and "OTTO" both become "otto", which the same-identity case below relies on.
      return testing::lower_case_role_identity(name);
    };
  }

  // Lists the schema names of rows appended from index `from` onward, in log order, so a
  // comparison checks the order of the writes as well as their kinds. Callers pass the row count
  // taken just before the repair, which is the index of the first row it can add.
  std::vector<std::string> kinds_since(std::size_t from) {
    std::vector<std::string> kinds;
    const auto& all = rt.runtime().log->rows();
    for (std::size_t i = from; i < all.size(); ++i) {
      // Schema registrations are the registry's business, not the repair's.
      if (fsl::row_field_text(*all[i], "_key").starts_with("meta:schemas:")) continue;
      kinds.push_back(fsl::row_field_text(*all[i], "_schema"));
    }
    return kinds;
  }
  std::size_t count() { return rt.runtime().log->rows().size(); }
};

// Builds a verified verdict that cites the shared quotation and names no duplicate. Cases that
// need another quotation or another kind of verdict build the RoleDecision by hand.
RoleDecision verified(fsl::SharedRow claim, std::string subject, std::string object, std::string holder) {
  return RoleDecision{std::move(claim), "d2-role-repair-test",
                      RoleVerdict::verified(std::move(subject), std::move(object), std::move(holder),
                                            std::string(kRepairQuote), std::nullopt)};
}

// The stored subject is "rhea" and the verdict says Otto, so the correction moves to a new key.
// That takes three rows: the corrected claim, the review, and the supersession that ties the old
// key to the new one.
TEST(ApplyRoleRepair, CorrectsTheRolesOnceUnderTheNewKeyAndRetiresTheOldClaim) {
  ApplyFixture f;
  fsl::SharedRow claim = write_claim(f.rt.runtime(), commitment_claim("rhea", "lena", "rhea"));
  std::vector<RoleDecision> decisions{verified(claim, "Otto", "Lena", "Rhea")};
  const std::size_t before = f.count();

  auto tally = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
  ASSERT_TRUE(tally) << tally.error().display();
  EXPECT_EQ(*tally, (RoleRepairTally{1, 0}));
  EXPECT_EQ(f.kinds_since(before), (std::vector<std::string>{"entity-claim", "commitment-role-review", "claim-supersession"}));

  const auto& rows = f.rt.runtime().log->rows();
  fsl::RowView corrected = *fsl::current_rows_of_schema(f.rt.log().index(), "entity-claim").back();
  EXPECT_EQ(fsl::row_field_text(corrected, "subject_slug"), "otto");
  EXPECT_EQ(fsl::row_field_text(corrected, "holder"), "rhea");
  EXPECT_EQ(fsl::row_field_text(corrected, "object_slug"), "lena");
  // The span is stored as text, start then end, and comes from grounding the verdict's quotation
  // in the mail.
  EXPECT_EQ(fsl::row_field_text(corrected, "cited_span"), "18,80");
  fsl::RowView supersession = *rows.back();
  // The supersession must point from the old claim to the new one; swapping the two fields would
  // retire the correction instead.
  EXPECT_EQ(fsl::row_field_text(supersession, "superseded"), fsl::row_field_text(*claim, "_key"));
  EXPECT_EQ(fsl::row_field_text(supersession, "by"), fsl::row_field_text(corrected, "_key"));
  EXPECT_EQ(fsl::row_field_text(supersession, "basis"), "conflict-resolution");

  // The count is taken after the first application, so any row the second one adds, even a
  // repeated review, breaks the equality.
  const std::size_t after = f.count();
  auto again = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
  ASSERT_TRUE(again);
  EXPECT_EQ(f.count(), after) << "a second application of the same decisions writes nothing";
}

// Names are compared after resolution: Otto, Lena and Rhea become the slugs the claim already
// holds. No claim or supersession is written, but the review still records that the roles were
// checked.
TEST(ApplyRoleRepair, StandingRolesWriteOnlyTheReview) {
  ApplyFixture f;
  fsl::SharedRow claim = write_claim(f.rt.runtime(), commitment_claim("otto", "lena", "rhea"));
  std::vector<RoleDecision> decisions{verified(claim, "Otto", "Lena", "Rhea")};
  const std::size_t before = f.count();
  auto tally = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
  ASSERT_TRUE(tally);
  EXPECT_EQ(*tally, (RoleRepairTally{0, 0}));
  EXPECT_EQ(f.kinds_since(before), (std::vector<std::string>{"commitment-role-review"}));
}

// None of these verdicts may change the claim. Each must leave one abstention whose detail is the
// exact sentence for its cause, and an unavailable verdict passes its own reason through
// unchanged.
TEST(ApplyRoleRepair, DecisionsThatCannotBeAppliedAbstainWithTheirSentence) {
  struct Case {
    const char* name;
    RoleVerdict verdict;
    std::string detail;
  };
  // The first two cases share a sentence because both fail on identity: "Otto" and "OTTO" resolve
  // to one party, while "Nobody" resolves to none. The third has usable roles but a quotation that
  // is absent from the mail.
  const std::vector<Case> cases = {
      {"same identity", RoleVerdict::verified("Otto", "OTTO", "Rhea", std::string(kRepairQuote), std::nullopt),
       "The message names roles whose identities are not yet distinct and grounded."},
      {"unknown subject", RoleVerdict::verified("Nobody", "Lena", "Rhea", std::string(kRepairQuote), std::nullopt),
       "The message names roles whose identities are not yet distinct and grounded."},
      {"quote gone", RoleVerdict::verified("Otto", "Lena", "Rhea", "a sentence the mail never held", std::nullopt),
       "The verified role quotation no longer grounds in the original email."},
      {"unavailable", RoleVerdict::unavailable("The role reading was cut short."), "The role reading was cut short."},
  };
  // Every case gets its own fixture, so the single abstention found is the one this verdict
  // caused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f;
    fsl::SharedRow claim = write_claim(f.rt.runtime(), commitment_claim("rhea", "lena", "rhea"));
    std::vector<RoleDecision> decisions{RoleDecision{claim, "d2-role-repair-test", c.verdict}};
    auto tally = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
    ASSERT_TRUE(tally) << tally.error().display();
    EXPECT_EQ(*tally, (RoleRepairTally{0, 1}));
    const auto abstentions = fsl::current_rows_of_schema(f.rt.log().index(), "abstention");
    ASSERT_EQ(abstentions.size(), 1u);
    EXPECT_EQ(fsl::row_field_text(*abstentions[0], "detail"), c.detail);
    // The abstention's subject embeds the claim's key, which ties the refusal to that one claim.
    EXPECT_EQ(fsl::row_field_text(*abstentions[0], "subject"),
              "commitment-role-repair:" + fsl::row_field_text(*claim, "_key"));
  }
}

// An unknown object does not block the correction, unlike the unknown subject above. The name is
// kept as read, in its original letter case, and no slug is invented for it.
TEST(ApplyRoleRepair, AnUnresolvedObjectIsKeptAsCounterpartyText) {
  ApplyFixture f;
  fsl::SharedRow claim = write_claim(f.rt.runtime(), commitment_claim("rhea", "lena", "rhea"));
  std::vector<RoleDecision> decisions{verified(claim, "Otto", "Nobody", "Rhea")};
  auto tally = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->corrected, 1u);
  const auto claims = fsl::current_rows_of_schema(f.rt.log().index(), "entity-claim");
  fsl::RowView corrected = *claims.back();
  EXPECT_FALSE(corrected.contains("object_slug"));
  EXPECT_EQ(js::js_stringify(corrected.at("attributes")), R"({"counterparty_text":"Nobody"})");
}

TEST(ApplyRoleRepair, ConflictingPairsOnOneStandingRowBothAbstain) {
  ApplyFixture f;
  fsl::SharedRow first = write_claim(f.rt.runtime(), commitment_claim("rhea", "lena", "rhea"));
  ClaimFields second_fields = commitment_claim("rhea", "lena", "rhea");
  // A different value sets the second claim apart from the first while its parties stay the same.
  second_fields.value = "Send Lena the spreadsheet";
  fsl::SharedRow second = write_claim(f.rt.runtime(), second_fields);
  // The lookup ignores its argument and names one stored row for both claims, which makes the two
  // decisions compete for it.
  f.evidence.standing_row = [](std::string_view) -> std::optional<std::string> { return "d2:commitment:one"; };
  // One verdict has Otto owing Lena and the other has Lena owing Otto. Both cannot hold for a
  // single stored row, so neither is applied, whichever comes first.
  std::vector<RoleDecision> decisions{verified(first, "Otto", "Lena", "Rhea"), verified(second, "Lena", "Otto", "Rhea")};
  auto tally = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
  ASSERT_TRUE(tally);
  EXPECT_EQ(*tally, (RoleRepairTally{0, 2}));
  for (const auto& row : fsl::current_rows_of_schema(f.rt.log().index(), "abstention"))
    EXPECT_EQ(fsl::row_field_text(*row, "detail"),
              "This stored row needs separate obligation evidence before its existing decisions can be preserved.");
}

// The holder is not part of the key. Changing "mira" to "rhea" therefore appends a second version
// under the same key, and with no old key to retire there is no supersession row.
TEST(ApplyRoleRepair, AHolderChangeKeepsTheKeyAndWritesANewVersion) {
  ApplyFixture f;
  fsl::SharedRow claim = write_claim(f.rt.runtime(), commitment_claim("otto", "lena", "mira"));
  const std::size_t before = f.count();
  std::vector<RoleDecision> decisions{verified(claim, "Otto", "Lena", "Rhea")};
  auto tally = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
  ASSERT_TRUE(tally);
  EXPECT_EQ(*tally, (RoleRepairTally{1, 0}));
  EXPECT_EQ(f.kinds_since(before), (std::vector<std::string>{"entity-claim", "commitment-role-review"}));
  const auto versions = f.rt.log().index().rows_for_key(fsl::row_field_text(*claim, "_key"));
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(fsl::row_field_text(*versions.back(), "holder"), "rhea");
}

TEST(ApplyRoleRepair, ACorrectedClaimCarriesItsProjectLinks) {
  ApplyFixture f;
  fsl::SharedRow claim = write_claim(f.rt.runtime(), commitment_claim("rhea", "lena", "rhea"));
  const std::string old_key = fsl::row_field_text(*claim, "_key");
  // The link key contains the claim's key, so a corrected claim under a new key needs a link row
  // of its own.
  const std::string link_key = "d2:link:" + old_key + ":atlas";
  testing::put_row(f.rt, link_key, "claim-project-link",
                   R"({"claim_ref":")" + old_key +
                       R"(","project_slug":"atlas","rule":"read/v1","evidence":{"kind":"read","cited_ref":"m1"},"basis":{},"retracted":false})");
  std::vector<RoleDecision> decisions{verified(claim, "Otto", "Lena", "Rhea")};
  auto tally = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
  ASSERT_TRUE(tally) << tally.error().display();
  const auto links = fsl::current_rows_of_schema(f.rt.log().index(), "claim-project-link");
  ASSERT_EQ(links.size(), 2u);
  fsl::RowView carried = *links.back();
  const std::string new_key = fsl::row_field_text(*fsl::current_rows_of_schema(f.rt.log().index(), "entity-claim").back(), "_key");
  EXPECT_EQ(fsl::row_field_text(carried, "_key"), "d2:link:" + new_key + ":atlas");
  json::object fields;
  // Members whose names start with an underscore are left out, so the comparison covers just the
  // link's own fields.
  for (const auto& member : carried) {
    if (!member.key().starts_with('_')) fields.emplace(member.key(), member.value().to_json());
  }
  // Project and cited mail carry over, while the rule and evidence kind turn from "read" to
  // "pair". The basis keeps the source link's key and former kind, so the copy can be traced back.
  // The comparison is on text, so member order counts too.
  EXPECT_EQ(js::js_stringify(fields),
            R"({"claim_ref":")" + new_key +
                R"(","project_slug":"atlas","rule":"pair/v1","evidence":{"kind":"pair","cited_ref":"m1"},"basis":{"source":")" +
                link_key + R"(","source_kind":"read","reason":"same obligation, corrected roles"},"retracted":false})");
  EXPECT_EQ(f.rt.log().index().rows_for_key(link_key).size(), 1u) << "the old link stays as it is";
}

TEST(ApplyRoleRepair, AKeyTheOwnerHoldsIsLeftAlone) {
  ApplyFixture f;
  fsl::SharedRow claim = write_claim(f.rt.runtime(), commitment_claim("rhea", "lena", "rhea"));
  // The owner's own statement already stands under the key the correction would take.
  RoleDecision decision = verified(claim, "Otto", "Lena", "Rhea");
  // Asks the repair itself which key the correction would take, so the collision is set up on
  // exactly that key.
  const std::string new_key = role_repair_rows(f.rt.runtime(), "openai", decision, f.evidence).new_key;
  RowDraft owners = claim_row_draft(commitment_claim("otto", "lena", "rhea"), "d2-owner-test");
  // Without this match the owner's row would sit under some other key and the test would no longer
  // exercise a collision.
  ASSERT_EQ(owners.key, new_key);
  owners.epistemic = fsl::Epistemic::observed;
  ASSERT_TRUE(write_derived_row(f.rt.runtime(), std::move(owners)));
  std::vector<RoleDecision> decisions{decision};
  auto tally = apply_role_repair(f.rt.runtime(), "openai", f.evidence, decisions);
  ASSERT_TRUE(tally);
  // The correction yields to the row already there and is counted as an abstention.
  EXPECT_EQ(*tally, (RoleRepairTally{0, 1}));
  const auto abstentions = fsl::current_rows_of_schema(f.rt.log().index(), "abstention");
  ASSERT_EQ(abstentions.size(), 1u);
  EXPECT_EQ(fsl::row_field_text(*abstentions[0], "detail"),
            "The corrected claim has an existing owner or retirement ruling; preserve it until that ruling is "
            "reconciled.");
}

}  // namespace
}  // namespace ovik_kl::d2
