/*
 * Drives the delegation handler through the dispatcher and checks both its answer and the rows it
 * leaves on the ledger. A dispatch writes its trace row first; the handler then adds a grant, a
 * denial or nothing. Payload faults and repeated grants leave the trace alone, while a requester
 * who is not the owner also leaves a denial. The last test calls the handler directly as well, to
 * reach a clock failure without a dispatch.
 */
#include "kl/d2/rows/delegations.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kl/core/delegations.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kInvalidTime;
using testing::kTestNowText;
using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

// Each test gets its own ledger. The runtime member is constructed before the constructor body
// runs, so the handler can be registered on its dispatcher there.
class AuthorDelegation : public ::testing::Test {
 protected:
  AuthorDelegation() { register_author_delegation(rt_.runtime().dispatcher); }
  TestRuntime rt_;
};

TEST_F(AuthorDelegation, WritesOneCanonicalGrantAndAnswersARepeatAsIdempotent) {
  const std::vector<std::string> operations = {"author-override", "create-object"};
  // The key is built from the sorted operations without duplicates, and a scope gives a different
  // key. The payload below lists them unsorted, with one twice and with spaces around the grantor,
  // and must still arrive at this key.
  const std::string key = core::delegation_key("owner", "x", operations, std::nullopt);
  const std::string scoped_key = core::delegation_key("owner", "x", operations, "d2:note:");
  std::size_t before = rt_.log().rows().size();
  auto first = rt_.dispatch(kAuthorDelegationKind,
                            object_of(R"({"grantor":" owner ","grantee":"x",)"
                                      R"("operations":["create-object","author-override","create-object"]})"),
                            "owner");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->outcome.is_answered()) << first->outcome.message();
  EXPECT_EQ(js::js_stringify(first->outcome.output()), fmt::format(R"({{"authored":"{}"}})", key));
  auto rows = rt_.rows_after(before);
  // The trace comes before the grant, so the grant is the second new row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(core::fsl::row_schema(*rows[0]), "dispatch-trace");
  EXPECT_EQ(written_text(*rows[1]),
            fmt::format(R"({{"_key":"{}","_schema":"delegation","_version":1,"_actor":"{}","_created_at":"{}",)"
                        R"("_intent_id":"{}","_epistemic":"observed","grantor":"owner","grantee":"x",)"
                        R"("operations":["author-override","create-object"]}})",
                        key, rt_.actor_id(), kTestNowText, first->intent_id));

  // The same grant again, once with a scope of spaces (which is no scope).
  for (std::string_view payload :
       {R"({"grantor":"owner","grantee":"x","operations":["author-override","create-object"]})",
        R"({"grantor":"owner","grantee":"x","operations":["create-object","author-override"],"scope":"  "})"}) {
    // The starting point is taken again for each payload, so that one trace row per repeat is
    // expected and a second grant row would be noticed.
    before = rt_.log().rows().size();
    auto again = rt_.dispatch(kAuthorDelegationKind, object_of(payload), "owner");
    ASSERT_TRUE(again.has_value() && again->outcome.is_answered()) << payload;
    EXPECT_EQ(js::js_stringify(again->outcome.output()), fmt::format(R"({{"authored":"{}","idempotent":true}})", key));
    rows = rt_.rows_after(before);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(core::fsl::row_schema(*rows[0]), "dispatch-trace");
  }

  auto scoped = rt_.dispatch(
      kAuthorDelegationKind,
      object_of(
          R"({"grantor":"owner","grantee":"x","operations":["create-object","author-override"],"scope":" d2:note: "})"),
      "owner");
  ASSERT_TRUE(scoped.has_value() && scoped->outcome.is_answered());
  // The same grant with a scope is a new one, not a repeat: the answer has no "idempotent" member,
  // and the stored scope has lost its surrounding spaces.
  EXPECT_EQ(js::js_stringify(scoped->outcome.output()), fmt::format(R"({{"authored":"{}"}})", scoped_key));
  EXPECT_EQ(rt_.log().rows().back()->at("scope").as_string(), "d2:note:");
}

TEST_F(AuthorDelegation, RefusesAFaultyPayloadAndWritesOnlyTheTrace) {
  struct Case {
    std::string_view payload;
    std::string_view message;
  };
  // A plain text in place of the operations array counts as no operation. Of the two unknown names
  // "zeta" and "alpha" the message reports "alpha", the first in sorted order although it comes
  // last in the payload. Operation names are not trimmed, unlike the grantor and the scope, so "
  // create-object" is unknown.
  const Case cases[] = {
      {R"({"grantee":"x","operations":["create-object"]})", "d2.author-delegation requires a non-empty grantor"},
      {R"({"grantor":"owner","grantee":"  ","operations":["create-object"]})",
       "d2.author-delegation requires a non-empty grantee"},
      {R"({"grantor":"owner","grantee":"x","operations":"create-object"})",
       "d2.author-delegation requires at least one operation"},
      {R"({"grantor":"owner","grantee":"x","operations":[]})", "d2.author-delegation requires at least one operation"},
      {R"({"grantor":"owner","grantee":"x","operations":["zeta","create-object","alpha"]})",
       "d2.author-delegation: unknown operation 'alpha' (operations \u2286 {author-override, create-object, "
       "resolve-conflict})"},
      {R"({"grantor":"owner","grantee":"x","operations":[" create-object"]})",
       "d2.author-delegation: unknown operation ' create-object' (operations \u2286 {author-override, "
       "create-object, resolve-conflict})"},
  };
  for (const Case& c : cases) {
    const std::size_t before = rt_.log().rows().size();
    auto receipt = rt_.dispatch(kAuthorDelegationKind, object_of(c.payload), "owner");
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    ASSERT_TRUE(receipt->outcome.is_refused()) << c.payload;
    EXPECT_EQ(receipt->outcome.message(), c.message);
    auto rows = rt_.rows_after(before);
    ASSERT_EQ(rows.size(), 1u) << c.payload;
    EXPECT_EQ(core::fsl::row_schema(*rows[0]), "dispatch-trace");
  }
}

// The payload is a valid one, so the refusal can come from nothing but the requester.
TEST_F(AuthorDelegation, OnlyTheOwnerDelegatesOnward) {
  const std::size_t before = rt_.log().rows().size();
  auto receipt = rt_.dispatch(
      kAuthorDelegationKind, object_of(R"({"grantor":"owner","grantee":"x","operations":["create-object"]})"), "agent");
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  ASSERT_TRUE(receipt->outcome.is_refused());
  EXPECT_EQ(receipt->outcome.message(),
            fmt::format("delegation refused: only the owner delegates onward \u2014 requester 'agent' is not the owner "
                        "(denial meta:d2-authoring-denial:{})",
                        receipt->intent_id));
  auto rows = rt_.rows_after(before);
  ASSERT_EQ(rows.size(), 2u);
  // The denial's key ends in the intent id, which ties it to the receipt and to the message that
  // quotes it.
  const core::AuthoringDenial expected{"meta:d2-authoring-denial:" + receipt->intent_id,
                                       "agent",
                                       "delegate",
                                       "grantee=x",
                                       "not-owner",
                                       std::string(kTestNowText),
                                       receipt->intent_id};
  EXPECT_EQ(core::read_authoring_denial(*rows[1]), expected);
  EXPECT_TRUE(core::current_delegations(rt_.log()).empty());
}

// The owner sends this intent, so it passes the requester check even though the payload names
// another grantor. Storing a grant and honouring it are separate steps: the row is listed among
// the current delegations, but the authorization check does not accept it.
TEST_F(AuthorDelegation, AGrantFromAnotherGrantorIsWrittenButAuthorizesNobody) {
  auto receipt =
      rt_.dispatch(kAuthorDelegationKind,
                   object_of(R"({"grantor":"boss","grantee":"agent","operations":["create-object"]})"), "owner");
  ASSERT_TRUE(receipt.has_value() && receipt->outcome.is_answered());
  ASSERT_EQ(core::current_delegations(rt_.log()).size(), 1u);
  EXPECT_FALSE(core::is_authorized(rt_.log(), "agent", 1, "d2:note:1"));
}

TEST(AuthorDelegationFailures, AClockOrWriteFailureIsTheErrorOfTheIntent) {
  // The owner's request is valid, so it gets as far as the write, where the missing row kind makes
  // the gate refuse.
  TestRuntime rt({"AUTHORING_DENIAL_V1"});  // no delegation row kind on this ledger
  register_author_delegation(rt.runtime().dispatcher);
  const boost::json::object payload = object_of(R"({"grantor":"owner","grantee":"x","operations":["create-object"]})");

  const std::size_t before = rt.log().rows().size();
  auto refused = rt.dispatch(kAuthorDelegationKind, payload, "owner");
  // A failed handler turns into the error of the whole dispatch, whereas a refusal above still
  // comes back as a receipt.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Error: FSL write rejected: no registered schema for 'delegation/1'");
  ASSERT_EQ(rt.rows_after(before).size(), 1u);  // the trace row stays

  // The context is put together by hand so that the handler sees a clock that returns an invalid
  // time.
  const core::EngineClock invalid = [] { return kInvalidTime; };
  core::HandlerContext context{rt.actor_id(), invalid, rt.runtime(), rt.log()};
  core::Intent intent;
  intent.intent_id = "intent-1";
  intent.intent_kind = std::string(kAuthorDelegationKind);
  intent.payload = payload;
  intent.requester = "owner";
  // No dispatcher is involved in this call, so no trace is written; the count below is still the
  // single row of the first dispatch.
  core::HandlerOutcome outcome = handle_author_delegation(intent, context);
  ASSERT_TRUE(outcome.is_failed());
  EXPECT_EQ(outcome.message(), "RangeError: Invalid time value");
  EXPECT_EQ(rt.rows_after(before).size(), 1u);
}

}  // namespace
}  // namespace ovik_kl::d2
