/*
 * Tests the setting that lists which correspondence types are asked about, from dispatching a
 * change to reading the current list back. The fixture sends payloads through the real dispatcher,
 * so the delegation guard, the handler and the gate all take part, and the log is then inspected
 * directly. The tests cover the fixed set of names, the default list, the exact row text, the
 * refusals, the need for an unscoped grant, and how malformed stored rows are read.
 */
#include "kl/d2/claims/ask_types.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_handlers.hpp"
#include "kl/d2/rows/delegations.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kTestNowText;
using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

class AskTypesSetting : public ::testing::Test {
 protected:
  // The delegation handler is registered beside the claim handlers because one test grants
  // authority through it before changing the setting.
  AskTypesSetting() : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "ASK_TYPES_V1"}) {
    register_claim_handlers(rt_.runtime().dispatcher);
    register_author_delegation(rt_.runtime().dispatcher);
  }

  // Folds a dispatch error into a failed outcome with an empty intent id, so callers can check one
  // outcome type whichever layer went wrong.
  core::DispatchReceipt set_types(std::string_view payload, std::string requester = "owner") {
    auto receipt = rt_.dispatch(kSetAskTypesKind, object_of(payload), std::move(requester));
    if (!receipt) return core::DispatchReceipt{"", core::HandlerOutcome::failed(receipt.error())};
    return std::move(*receipt);
  }

  // Counts the versions stored under the one key, so rewriting the same list still raises the
  // number.
  std::size_t setting_rows() { return rt_.log().index().rows_for_key(kAskTypesKey).size(); }

  TestRuntime rt_;
};

TEST(AskTypeNames, AreTheTenCorrespondenceTypesExactly) {
  for (std::string_view name : {"my-organization", "known", "outside-organization", "personal", "institution",
                                "automated", "group", "recruiting", "solicitation", "spam"}) {
    EXPECT_TRUE(is_ask_type(name)) << name;
  }
  // Matching is exact: case counts, and surrounding blanks are not trimmed.
  for (std::string_view name : {"Known", " known", "known ", "", "other"}) EXPECT_FALSE(is_ask_type(name)) << name;
}

TEST_F(AskTypesSetting, EachCallWritesTheListOnceEachInTheGivenOrderAndTheNewestStands) {
  // With no row written yet the reader falls back to seven of the ten types; recruiting,
  // solicitation and spam are left out.
  EXPECT_EQ(current_ask_types(rt_.log()), (std::vector<std::string>{"my-organization", "known", "outside-organization",
                                                                    "personal", "institution", "automated", "group"}));

  // The cases share one log and run in order, each replacing the setting of the one before.
  // Duplicates keep their first position: spam, known, spam becomes spam, known.
  struct Case {
    std::string_view payload;
    std::string_view answer;
    std::vector<std::string> setting;
  } cases[] = {
      {R"({"types":["known","known","spam"]})", R"({"types":["known","spam"]})", {"known", "spam"}},
      {R"({"types":["spam","known","spam"]})", R"({"types":["spam","known"]})", {"spam", "known"}},
      // An unchanged list is written again; an empty one raises no type at all.
      {R"({"types":["spam","known"]})", R"({"types":["spam","known"]})", {"spam", "known"}},
      {R"({"types":[]})", R"({"types":[]})", {}},
  };
  std::size_t rows = 0;
  for (const Case& c : cases) {
    core::DispatchReceipt receipt = set_types(c.payload);
    ASSERT_TRUE(receipt.outcome.is_answered()) << receipt.outcome.message();
    EXPECT_EQ(js::js_stringify(receipt.outcome.output()), c.answer);
    EXPECT_EQ(setting_rows(), ++rows);
    EXPECT_EQ(current_ask_types(rt_.log()), c.setting) << c.payload;
    // Drops the outer braces of the answer, so {"types":[]} becomes "types":[] and can be spliced
    // in as the last member of the expected row.
    const std::string members(c.answer.substr(1, c.answer.size() - 2));
    // Comparing the whole text pins the member order and shows that the stored list is the
    // deduplicated one, not the payload's.
    EXPECT_EQ(written_text(*core::fsl::latest_row_by_key(rt_.log().index(), kAskTypesKey)),
              fmt::format(R"({{"_key":"d2:ask-types","_schema":"ask-types","_version":1,"_actor":"{}",)"
                          R"("_created_at":"{}","_intent_id":"{}","_epistemic":"observed",{}}})",
                          rt_.actor_id(), kTestNowText, receipt.intent_id, members));
  }
}

TEST_F(AskTypesSetting, AnythingButAListOfTheTenNamesIsRefusedAndWritesNothing) {
  const std::string not_a_list = "set-ask-types: types must be a list of type names";
  // In the second case "harbor" comes before the number 1 and its message is the one given; with
  // no unknown name present, a non-string element makes the whole value count as no list.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"types":["Known"]})", R"(set-ask-types: "Known" is outside the ten types)"},
      {R"({"types":["known","harbor",1]})", R"(set-ask-types: "harbor" is outside the ten types)"},
      {R"({"types":["known",1]})", not_a_list},
      {R"({"types":[1]})", not_a_list},
      {R"({"types":"known"})", not_a_list},
      {R"({"types":null})", not_a_list},
      {R"({})", not_a_list},
  };
  for (const auto& [payload, refusal] : cases) {
    core::HandlerOutcome outcome = set_types(payload).outcome;
    EXPECT_TRUE(outcome.is_refused()) << payload;
    EXPECT_EQ(outcome.message(), refusal) << payload;
  }
  EXPECT_EQ(setting_rows(), 0U);
}

// The two grants differ only in the scope "d2:".
TEST_F(AskTypesSetting, OnlyAnUnscopedDelegateMayChangeTheSetting) {
  for (std::string_view grant :
       {R"({"grantor":"owner","grantee":"scoped","operations":["author-override"],"scope":"d2:"})",
        R"({"grantor":"owner","grantee":"unscoped","operations":["author-override"]})"}) {
    auto granted = rt_.dispatch(kAuthorDelegationKind, object_of(grant), "owner");
    ASSERT_TRUE(granted && granted->outcome.is_answered());
  }
  core::HandlerOutcome refused = set_types(R"({"types":["known"]})", "scoped").outcome;
  ASSERT_TRUE(refused.is_refused());
  // The target quoted in the refusal is empty, and the grant scoped to "d2:" does not cover it.
  // The text after the reason is left open.
  EXPECT_TRUE(refused.message().starts_with("authoring refused: author-override on '' \u2014 unauthorized"))
      << refused.message();
  EXPECT_EQ(setting_rows(), 0U);
  // The same payload succeeds for the unscoped delegate, so the refusal above came from the grant
  // and not from the list.
  EXPECT_TRUE(set_types(R"({"types":["known"]})", "unscoped").outcome.is_answered());
  EXPECT_EQ(current_ask_types(rt_.log()), std::vector<std::string>{"known"});
}

TEST_F(AskTypesSetting, ARowWhoseTypesIsNoListReadsAsNoType) {
  // As an older writer may have left it.
  testing::accept_any_fields(rt_, "ask-types");
  // A bare string is not taken as a list of one, and the default list does not return either: a
  // row exists, so the fallback no longer applies.
  testing::put_row(rt_, kAskTypesKey, "ask-types", R"({"types":"known"})", core::fsl::Epistemic::observed);
  EXPECT_TRUE(current_ask_types(rt_.log()).empty());
  // Once the value is a list, its elements are read as text without checking them against the ten
  // names, so the number 2 comes back as "2".
  testing::put_row(rt_, kAskTypesKey, "ask-types", R"({"types":["known",2]})", core::fsl::Epistemic::observed);
  EXPECT_EQ(current_ask_types(rt_.log()), (std::vector<std::string>{"known", "2"}));
}

}  // namespace
}  // namespace ovik_kl::d2
