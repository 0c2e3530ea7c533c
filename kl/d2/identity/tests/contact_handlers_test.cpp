/*
 * Sends join and leave acts through the test dispatcher and checks both the answer given and the
 * membership rows left in the ledger. The fixture lays down markers, merges and two mails first,
 * so that each test can rule with the evidence or against it. An act goes in through act(),
 * rulings() reads back the rows written for a slug, and in_network() reads what a fresh projection
 * makes of them. One test calls the handler directly instead, with a context built from the same
 * runtime.
 */
#include "kl/d2/identity/contact_handlers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::ContactLedger;
using testing::object_of;
using testing::written_text;

// The owner "me" (and "me2", merged into it) wrote to Ann, so the evidence puts Ann in
// the Network; Bo (and "bo2", merged into Bo) only wrote to others.
class NetworkActs : public ::testing::Test {
 protected:
  NetworkActs() {
    ledger_.test_runtime().register_entry("DELEGATION_V1");
    ledger_.test_runtime().register_entry("AUTHORING_DENIAL_V1");
    register_contact_handlers(ledger_.test_runtime().runtime().dispatcher);
    ledger_.prospect("mailbox", {"me@own.io"});
    ledger_.marker("me", "Me Owner", "person", {"me@own.io"});
    ledger_.marker("me2", "Me O", "person", {"me.alt@own.io"});
    ledger_.merge("me2", "me");
    ledger_.marker("ann", "Ann Lee", "person", {"ann@x.io"});
    ledger_.marker("bo", "Bo Ray", "person", {"bo@y.io"});
    ledger_.marker("bo2", "Bo R", "person", {"bo.alt@y.io"});
    ledger_.merge("bo2", "bo");
    mail("d2:artifact:m1", "me@own.io", "ann@x.io");
    // The owner neither sends nor receives this mail, so bo gains a contact with traffic but stays
    // outside the Network until a ruling says otherwise.
    mail("d2:artifact:m2", "bo@y.io", "z@z.io");
  }

  // Writes the addresses alone, with no envelope, so these mails carry no date and no thread key.
  void mail(std::string_view ref, std::string_view from, std::string_view to) {
    ledger_.addresses(ref, boost::json::array{boost::json::object{{"header", "from"}, {"address", from}},
                                              boost::json::object{{"header", "to"}, {"address", to}}});
  }

  // Folds a dispatch error into a failed outcome, so tests can check a single type. In that case
  // last_intent_ keeps the id of the act before it.
  core::HandlerOutcome act(std::string_view kind, std::string_view payload, std::string requester = "owner") {
    auto receipt = ledger_.test_runtime().dispatch(kind, object_of(payload), std::move(requester));
    if (!receipt) return core::HandlerOutcome::failed(receipt.error());
    last_intent_ = receipt->intent_id;
    return std::move(receipt->outcome);
  }

  // The network-membership rows of the contact, as their writer built them, with the
  // stamp cut off.
  std::vector<std::string> rulings(std::string_view slug) {
    // The slug goes into the key as given and merges are not followed: rulings("bo2") shows rows
    // filed under bo2 itself, not those of its master bo. A row must contain a "slug" field, since
    // the text is cut from there and the cut throws when it is missing.
    std::vector<std::string> texts;
    for (const auto& row : ledger_.log().index().rows_for_key("d2:network:" + std::string(slug))) {
      const std::string text = written_text(*row);
      texts.push_back(text.substr(text.find("\"slug\"")));
    }
    return texts;
  }

  // Projects the log anew on each call, so a row written just before is seen. The slug must have a
  // contact of its own; a merged-away or unknown one has no entry to dereference.
  bool in_network(std::string_view slug) { return project_contacts(ledger_.log(), "").find(slug)->in_network; }

  ContactLedger ledger_;
  // The intent id of the latest dispatched act, kept because the full row text includes it.
  std::string last_intent_;
};

TEST_F(NetworkActs, RefusalsNameTheTrimmedSlugAndWriteNothing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "slug is required"},
      {R"({"slug":null})", "slug is required"},
      {R"({"slug":" \t "})", "slug is required"},
      {R"({"slug":" zz "})", "no contact zz"},
      {R"({"slug":"me"})", "me is the mailbox owner's own contact"},
      // The synonym is named as given (trimmed), not as its master.
      {R"({"slug":"  me2 "})", "me2 is the mailbox owner's own contact"},
  };
  for (std::string_view kind : {kContactJoinKind, kContactLeaveKind}) {
    for (const auto& [payload, refusal] : cases) {
      const core::HandlerOutcome outcome = act(kind, payload);
      EXPECT_TRUE(outcome.is_refused()) << kind << payload;
      EXPECT_EQ(outcome.message(), refusal) << kind << payload;
    }
  }
  // Looks at the schema across the whole log rather than at one key, so a row filed under an
  // unexpected slug would show too.
  EXPECT_TRUE(ledger_.log().index().rows_of_schema_version(kNetworkMembershipKind, 1).empty());
}

TEST_F(NetworkActs, RulingsAgainstTheEvidenceAreWrittenOnceAndARulingBackToItIsVoided) {
  struct Step {
    std::string_view kind;
    std::string_view payload;
    std::string_view contact;
    // The contact's whole row history after the step, not just what the step added.
    std::vector<std::string> rows;
    bool in_network;
  };
  // The steps share one ledger and depend on their order. Rows are appended and not removed: ann's
  // leave writes member false, and her later join adds a second row with member true and voided,
  // after which the evidence decides again.
  const Step steps[] = {
      // The evidence already says so: nothing to rule.
      {kContactJoinKind, R"({"slug":"ann"})", "ann", {}, true},
      {kContactLeaveKind, R"({"slug":"bo"})", "bo", {}, false},
      // Against the evidence: a ruling; a blank rationale is left out.
      {kContactJoinKind, R"({"slug":" bo ","rationale":" \t"})", "bo", {R"("slug":"bo","member":true})"}, true},
      // Joining twice writes one row.
      {kContactJoinKind, R"({"slug":"bo","rationale":"again"})", "bo", {R"("slug":"bo","member":true})"}, true},
      {kContactLeaveKind, R"({"slug":"ann","rationale":"  not a colleague "})", "ann",
       {R"("slug":"ann","member":false,"rationale":"not a colleague"})"}, false},
      // Back to the evidence: the standing ruling is cleared.
      {kContactJoinKind, R"({"slug":"ann","rationale":""})", "ann",
       {R"("slug":"ann","member":false,"rationale":"not a colleague"})",
        R"("slug":"ann","member":true,"voided":true})"},
       true},
  };
  for (const Step& step : steps) {
    const core::HandlerOutcome outcome = act(step.kind, step.payload);
    // An act with nothing to write is still answered, not refused, so the caller can't tell from
    // the outcome whether a row was added.
    ASSERT_TRUE(outcome.is_answered()) << step.payload << ": " << outcome.message();
    EXPECT_EQ(js::js_stringify(outcome.output()), fmt::format(R"({{"slug":"{}"}})", step.contact));
    EXPECT_EQ(rulings(step.contact), step.rows) << step.payload;
    EXPECT_EQ(in_network(step.contact), step.in_network) << step.payload;
  }
}

TEST_F(NetworkActs, AMergedAwaySlugRulesOnItsMaster) {
  const core::HandlerOutcome outcome = act(kContactJoinKind, R"({"slug":" bo2 ","rationale":"works with us"})");
  ASSERT_TRUE(outcome.is_answered()) << outcome.message();
  EXPECT_EQ(js::js_stringify(outcome.output()), R"({"slug":"bo"})");
  EXPECT_TRUE(rulings("bo2").empty());
  // Stops the test before back() is called on an empty list.
  ASSERT_EQ(rulings("bo").size(), 1u);
  core::fsl::RowView row = *ledger_.log().index().rows_for_key("d2:network:bo").back();
  // Compares the full text, so the order of the fields and the stamp count as well. The key and
  // the slug both name bo, although the act asked for bo2.
  EXPECT_EQ(written_text(row),
            fmt::format(R"({{"_key":"d2:network:bo","_schema":"network-membership","_version":1,"_actor":"{}",)"
                        R"("_created_at":"{}","_intent_id":"{}","_epistemic":"observed",)"
                        R"("slug":"bo","member":true,"rationale":"works with us"}})",
                        ledger_.test_runtime().actor_id(), testing::kTestNowText, last_intent_));
  EXPECT_TRUE(in_network("bo"));
}

TEST_F(NetworkActs, AnUndelegatedAgentNeverReachesTheHandler) {
  // Taken before the act so that the fixture's own rows are left out of the search for the denial.
  const std::uint64_t before = ledger_.log().count();
  const core::HandlerOutcome outcome = act(kContactJoinKind, R"({"slug":"bo"})", "agent-7");
  ASSERT_TRUE(outcome.is_refused());
  EXPECT_TRUE(outcome.message().starts_with("authoring refused: author-override on '' \u2014 ")) << outcome.message();
  EXPECT_TRUE(rulings("bo").empty());
  bool denied = false;
  // The refusal itself leaves a row. Other rows may come with it, so this searches for the schema
  // instead of expecting a position.
  for (const auto& row : ledger_.test_runtime().rows_after(before)) {
    denied = denied || core::fsl::row_schema(*row) == "authoring-denial";
  }
  EXPECT_TRUE(denied);
}

TEST_F(NetworkActs, AClockWithoutIsoTimeFailsAndWritesNothing) {
  // Called as the dispatcher would, since the dispatcher's own trace row needs the time too.
  core::KlRuntime& runtime = ledger_.test_runtime().runtime();
  core::HandlerContext context{runtime.dispatcher.actor_id(), runtime.clock, runtime, *runtime.log};
  core::Intent intent;
  intent.intent_id = "intent-1";
  // Joining bo goes against the evidence, so a row is due and the handler needs a time to stamp it
  // with.
  intent.payload = object_of(R"({"slug":"bo"})");
  // Set after the fixture has written its rows, which need a valid time themselves.
  ledger_.test_runtime().set_now(testing::kInvalidTime);
  const core::HandlerOutcome outcome = contact_membership_handler(NetworkMembership::join, intent, context);
  EXPECT_TRUE(outcome.is_failed());
  EXPECT_EQ(outcome.message(), "RangeError: Invalid time value");
  EXPECT_TRUE(rulings("bo").empty());
}

}  // namespace
}  // namespace ovik_kl::d2
