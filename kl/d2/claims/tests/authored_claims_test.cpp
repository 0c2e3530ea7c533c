/*
 * Sends claim payloads through a test runtime's dispatcher and checks the answers, refusals and
 * stored rows that come back. An answered act carries the claim key, and the tests look that key
 * up in the log index to compare the row behind it. The first fixture also registers delegation,
 * so a requester other than the owner can be held to a scope. The second registers the supersede
 * handler instead and follows one claim through recording, retraction and recording again.
 * Expected key digests are worked out here with OpenSSL, so a change to the key format shows up as
 * a failure. Handlers and markers must be in place before the first act.
 */
#include "kl/d2/claims/authored_claims.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_handlers.hpp"
#include "kl/d2/claims/supersede_handler.hpp"
#include "kl/d2/rows/delegations.hpp"
#include "kl/d2/rows/supersession.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using testing::kInvalidTime;
using testing::kTestNowText;
using testing::MarkerFixture;
using testing::TestRuntime;
using testing::written_text;

// The first 16 hex digits of SHA-256 over the text, computed apart from the code under
// test.
std::string authored_digest16(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success. The failure text is not hex, so it matches no real key and a
  // comparison prints it in plain sight.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "EVP failed";
  std::string hex;
  // Eight bytes at two digits each give the sixteen. The 02 width keeps a leading zero: byte 0x0a
  // becomes "0a", and without it the digest would come out short.
  for (unsigned i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Times counts pieces, not bytes or UTF-16 units: an emoji repeated 200 times is 800 bytes of
// UTF-8 but 400 units, and the length limits below are counted in units.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

class AuthoredClaimActs : public ::testing::Test {
 protected:
  AuthoredClaimActs()
      : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "IDENTITY_MARKER_V1", "ENTITY_CLAIM_V5"}) {
    // Registration has to precede any dispatch. Delegation is needed by the guard test, which
    // grants a scope through the same dispatcher.
    register_claim_handlers(rt_.runtime().dispatcher);
    register_author_delegation(rt_.runtime().dispatcher);
    put_marker(rt_, MarkerFixture{"sam-ortiz", "Sam Ortiz", "person", {"Sam.Ortiz+work@Example.test"}, {}, {"m0"}});
    // An organisation marker serves two ends: a membership value "Acme" can resolve to the slug
    // "acme", and "acme" as a subject exists without being a person.
    put_marker(rt_, MarkerFixture{"acme", "Acme", "org", {"office@acme.test"}, {}, {"m0"}});
  }

  // The outcome and the intent id it ran under.
  core::DispatchReceipt act(const json::object& payload, std::string requester = "owner") {
    // The requester defaults to the owner. The guard test passes "agent-7" to run the same
    // payloads under a delegation.
    auto receipt = rt_.dispatch(kAuthorSubjectClaimKind, payload, std::move(requester));
    // A dispatch error is turned into a failed outcome with an empty intent id, so callers have
    // one type to check and can print its message.
    if (!receipt) return core::DispatchReceipt{"", core::HandlerOutcome::failed(receipt.error())};
    return std::move(*receipt);
  }

  static std::string answered_text(const core::HandlerOutcome& outcome, std::string_view field) {
    return core::fsl::row_field_text(outcome.output(), field);
  }

  // Counts rows, not distinct keys, so a second write under an existing key would raise it too.
  // The refusal test relies on that.
  std::size_t claim_rows() { return core::fsl::rows_of_schema(rt_.log().index(), "entity-claim").size(); }

  // The result is a pointer that callers dereference, so they first assert the outcome that should
  // have written the row.
  core::fsl::SharedRow newest(std::string_view key) { return core::fsl::latest_row_by_key(rt_.log().index(), key); }

  TestRuntime rt_;
};

TEST_F(AuthoredClaimActs, ARoleClaimIsWrittenWholeAndASecondRoleReplacesItUnderTheSameKey) {
  // The intent id is kept because the stored row cites it. The padding in " sam-ortiz " and " CTO
  // " must be gone from both the key and the row.
  auto [intent_id, first] =
      act(json::object{{"subject", " sam-ortiz "}, {"kind", "attribute"}, {"name", "role"}, {"value", " CTO "}});
  ASSERT_TRUE(first.is_answered()) << first.message();
  // The digest covers "role" and not the value, which is why the same key can be expected for the
  // second claim below.
  const std::string key = "d2:claim:sam-ortiz:attribute:" + authored_digest16("role");
  EXPECT_EQ(js::js_stringify(first.output()), fmt::format(R"({{"claim":"{}","subject":"sam-ortiz"}})", key));
  // The full text is compared, so an added, dropped or reordered field fails. Argument 2, the test
  // clock, fills both _created_at and asserted_at; argument 3, the intent id, fills both
  // _intent_id and cited_ref. The quote is the trimmed value, so "CTO" spans [0,3].
  EXPECT_EQ(written_text(*newest(key)),
            fmt::format(R"({{"_key":"{0}","_schema":"entity-claim","_version":5,"_actor":"{1}","_created_at":"{2}",)"
                        R"("_intent_id":"{3}","_epistemic":"observed","subject_slug":"sam-ortiz",)"
                        R"("subject_label":"Sam Ortiz","holder":"sam-ortiz","predicate_kind":"attribute",)"
                        R"("attributes":{{"name":"role"}},"settledness":"resolved","value":"CTO",)"
                        R"("asserted_at":"{2}","cited_ref":"act:{3}","cited_quote":"CTO","cited_span":[0,3],)"
                        R"("realm":"business-ground","worker_provider":"owner","attribution":"first-party",)"
                        R"("confidence":1,"terms":[]}})",
                        key, rt_.actor_id(), kTestNowText, intent_id));

  auto [second_id, second] =
      act(json::object{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"name", "role"}, {"value", "Chief of Staff"}});
  ASSERT_TRUE(second.is_answered()) << second.message();
  EXPECT_EQ(answered_text(second, "claim"), key);
  // Replacement is by append: both rows stay under the key, and readers get the later one.
  EXPECT_EQ(rt_.log().index().rows_for_key(key).size(), 2U);
  EXPECT_EQ(core::fsl::row_field_text(*newest(key), "value"), "Chief of Staff");
  // The citation moves with the value: the newer row points at the second act, not at the one that
  // first made the key.
  EXPECT_EQ(core::fsl::row_field_text(*newest(key), "cited_ref"), "act:" + second_id);
}

TEST_F(AuthoredClaimActs, KeysDigestTheNameAloneOnlyForRoleAndTitle) {
  // The discriminator is the text that gets hashed. Role and title hash the name alone, so a new
  // value lands on the old key and replaces it. The others hash name, newline and value, so
  // different values can stand side by side. A membership has an empty name but keeps the
  // separator, hence "\nAcme Corp".
  struct Case {
    std::string_view kind;
    std::string_view name;
    std::string_view value;
    std::string discriminator;
  } cases[] = {
      {"attribute", "role", "CTO", "role"},
      {"attribute", "title", "Dr", "title"},
      {"attribute", "email", "sam@example.test", "email\nsam@example.test"},
      {"attribute", "owns-and-decides", "the budget", "owns-and-decides\nthe budget"},
      {"member-of", "", "Acme Corp", "\nAcme Corp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entity_claim_key("sam-ortiz", c.kind, c.name, c.value),
              fmt::format("d2:claim:sam-ortiz:{}:{}", c.kind, authored_digest16(c.discriminator)))
        << c.name;
  }
  // Two email values are two claims.
  EXPECT_NE(entity_claim_key("sam-ortiz", "attribute", "email", "a@x.test"),
            entity_claim_key("sam-ortiz", "attribute", "email", "b@x.test"));
}

TEST_F(AuthoredClaimActs, AHandleNamesTheMarkerHoldingItOrANewSubjectOfItsAddress) {
  struct Case {
    json::object payload;
    std::string subject;
    std::string label;
  };
  // The first handle finds the stored marker after trimming and case folding. The next address
  // belongs to no marker, so the subject is built from it: lower case, with "@" and "." turned
  // into hyphens. Its label is the address as typed, unless a subject_label is given, which is
  // trimmed. In the last case an empty subject_label falls back to the marker's own label, and the
  // name sent with a membership is ignored.
  const Case cases[] = {
      {{{"handle", " SAM.ORTIZ@example.test "}, {"kind", "attribute"}, {"name", "phone"}, {"value", "555"}},
       "sam-ortiz",
       "Sam Ortiz"},
      {{{"handle", "Nina.Berg@Example.test"}, {"kind", "attribute"}, {"name", "title"}, {"value", "Dr"}},
       "nina-berg-example-test",
       "Nina.Berg@Example.test"},
      {{{"handle", "nina.berg@example.test"},
        {"subject_label", " Nina Berg "},
        {"kind", "attribute"},
        {"name", "title"},
        {"value", "Dr"}},
       "nina-berg-example-test",
       "Nina Berg"},
      {{{"subject", "sam-ortiz"}, {"subject_label", ""}, {"kind", "member-of"}, {"name", "role"}, {"value", "Acme"}},
       "sam-ortiz",
       "Sam Ortiz"},
  };
  for (const Case& c : cases) {
    const core::HandlerOutcome outcome = act(c.payload).outcome;
    ASSERT_TRUE(outcome.is_answered()) << outcome.message();
    EXPECT_EQ(answered_text(outcome, "subject"), c.subject);
    // The two Nina cases share one title key, since title hashes the name alone. The row has to be
    // read straight after its own act, or the later label would hide the earlier one.
    const core::fsl::SharedRow row = newest(answered_text(outcome, "claim"));
    EXPECT_EQ(core::fsl::row_field_text(*row, "subject_label"), c.label) << js::js_stringify(c.payload);
    // Acts sent by the owner still record the subject as holder. The builder test further down
    // passes a different holder directly.
    EXPECT_EQ(core::fsl::row_field_text(*row, "holder"), c.subject);
  }
  // A membership names the organisation by its slug and carries no attribute name.
  const core::fsl::SharedRow member = newest(entity_claim_key("sam-ortiz", "member-of", "", "Acme"));
  // The lookup uses an empty name although the payload carried "role". If the name had entered the
  // digest, no row would be found here.
  ASSERT_TRUE(member);
  EXPECT_NE(written_text(*member).find(R"("attributes":{},"settledness":"resolved","value":"Acme",)"
                                       R"("object_slug":"acme","asserted_at")"),
            std::string::npos);
}

TEST_F(AuthoredClaimActs, RefusalsNameTheFaultAndWriteNothing) {
  const std::string astral = repeated("\U0001F600", 200);  // 400 UTF-16 code units
  const std::string kind = "d2.author-subject-claim";
  struct Case {
    json::object payload;
    std::string refusal;
  };
  // A non-string subject (7) and a blank handle both count as absent, so that payload names
  // nobody. Several payloads also lack an attribute name yet are refused for their subject or
  // handle, which pins the order: the party is checked before the name. A missing kind gets the
  // same message as an unknown one, 42 is not converted to text, " \n " trims down to length zero,
  // and "Role" fails because names are case-sensitive.
  const Case cases[] = {
      {{{"kind", "attribute"}, {"name", "role"}, {"value", "CTO"}},
       kind + " requires exactly one of subject or handle"},
      {{{"subject", "sam-ortiz"}, {"handle", "sam.ortiz@example.test"}, {"kind", "attribute"}, {"value", "x"}},
       kind + " requires exactly one of subject or handle"},
      {{{"subject", 7}, {"handle", "  "}, {"kind", "attribute"}, {"value", "x"}},
       kind + " requires exactly one of subject or handle"},
      {{{"handle", " not an address "}, {"kind", "attribute"}, {"value", "x"}},
       kind + ": handle 'not an address' is not a valid address"},
      {{{"subject", "acme"}, {"kind", "member-of"}, {"value", "x"}},
       kind + ": subject 'acme' is not a minted person identity"},
      {{{"subject", "nobody"}, {"kind", "member-of"}, {"value", "x"}},
       kind + ": subject 'nobody' is not a minted person identity"},
      {{{"subject", "sam-ortiz"}, {"kind", "works-on"}, {"value", "x"}},
       kind + ": kind must be 'attribute' or 'member-of'"},
      {{{"subject", "sam-ortiz"}, {"value", "x"}}, kind + ": kind must be 'attribute' or 'member-of'"},
      {{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"name", "role"}, {"value", 42}},
       kind + " requires a string value"},
      {{{"subject", "sam-ortiz"}, {"kind", "member-of"}}, kind + " requires a string value"},
      {{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"name", "role"}, {"value", " \n "}},
       kind + ": value must be 1 to 200 characters"},
      {{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"name", "role"}, {"value", astral}},
       kind + ": value must be 1 to 200 characters"},
      {{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"name", "Role"}, {"value", "CTO"}},
       kind + ": attribute name must be one of title | role | owns-and-decides | email | phone"},
      {{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"value", "CTO"}},
       kind + ": attribute name must be one of title | role | owns-and-decides | email | phone"},
      {{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"name", "role"}, {"value", "CTO"},
        {"subject_label", repeated("a", 201)}},
       kind + ": subject_label must be 1 to 200 characters"},
  };
  // Taken before the loop, so one comparison at the end covers the whole table.
  const std::size_t before = claim_rows();
  for (const Case& c : cases) {
    const core::HandlerOutcome outcome = act(c.payload).outcome;
    EXPECT_TRUE(outcome.is_refused()) << js::js_stringify(c.payload);
    // The complete message is compared, including the trimmed form of what was quoted back: " not
    // an address " appears without its outer spaces.
    EXPECT_EQ(outcome.message(), c.refusal) << js::js_stringify(c.payload);
  }
  EXPECT_EQ(claim_rows(), before);

  // At the bounds: 100 characters outside the Basic Multilingual Plane are 200 units.
  const core::HandlerOutcome bound = act(json::object{{"subject", "sam-ortiz"},
                                                      {"kind", "attribute"},
                                                      {"name", "owns-and-decides"},
                                                      {"value", repeated("\U0001F600", 100)},
                                                      {"subject_label", repeated("a", 200)}})
                                          .outcome;
  // The label of 200 letters is at its limit here as well, so a bound that is off by one in either
  // field refuses this act.
  ASSERT_TRUE(bound.is_answered()) << bound.message();
  // The span counts UTF-16 units: 100 emoji are 400 bytes in UTF-8 but end at 200.
  EXPECT_NE(written_text(*newest(answered_text(bound, "claim"))).find(R"("cited_span":[0,200])"), std::string::npos);
}

TEST_F(AuthoredClaimActs, TheGuardChecksTheClaimKeyAgainstADelegatesScope) {
  // The owner grants "agent-7" the author-override operation on one subject's claims. The scope is
  // written in the form of a claim key up to the colon after the slug.
  auto granted = rt_.dispatch(kAuthorDelegationKind,
                              testing::object_of(R"({"grantor":"owner","grantee":"agent-7","operations":)"
                                                 R"(["author-override"],"scope":"d2:claim:sam-ortiz:"})"),
                              "owner");
  ASSERT_TRUE(granted && granted->outcome.is_answered());

  const core::HandlerOutcome allowed =
      act(json::object{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"name", "role"}, {"value", "CTO"}}, "agent-7")
          .outcome;
  // The claim's key is "d2:claim:sam-ortiz:attribute:" plus a digest, which begins with the
  // granted scope.
  EXPECT_TRUE(allowed.is_answered()) << allowed.message();

  struct Case {
    json::object payload;
    std::string target;
  };
  // The first target is the full key the claim would have had under the slug made from the
  // address. In the second, "acme" is not a person, so no claim key can be formed and the target
  // falls back to "d2:claim". The guard still answers, ahead of the refusal an owner would see for
  // the same subject.
  const Case cases[] = {
      {{{"handle", "nina@example.test"}, {"kind", "attribute"}, {"name", "role"}, {"value", "CTO"}},
       "d2:claim:nina-example-test:attribute:" + authored_digest16("role")},
      {{{"subject", "acme"}, {"kind", "attribute"}, {"name", "role"}, {"value", "CTO"}}, "d2:claim"},
  };
  for (const Case& c : cases) {
    // The refused act's intent id is kept because the denial row is stored under it.
    auto [refused_id, refused] = act(c.payload, "agent-7");
    ASSERT_TRUE(refused.is_refused());
    // Just the opening is compared, since the reason after the dash is not what this test pins.
    EXPECT_TRUE(
        refused.message().starts_with(fmt::format("authoring refused: author-override on '{}' \u2014 ", c.target)))
        << refused.message();
    // A denial leaves a row of its own in the log, naming the same target as the message.
    EXPECT_EQ(core::fsl::row_field_text(*newest("meta:d2-authoring-denial:" + refused_id), "target"), c.target);
  }
}

TEST_F(AuthoredClaimActs, TheBuilderCountsUnitsAfterACutAndFailsOnABadClock) {
  // A statement cut to 200 units through a surrogate pair keeps a lone high half, which
  // the cut turns into U+FFFD (one unit).
  const std::string cut = js::utf16_slice(repeated("x", 199) + "\U0001F600", 0, 200);
  ASSERT_EQ(cut, repeated("x", 199) + "\uFFFD");
  // The builder is called directly here, past the dispatcher, so the test chooses the intent id
  // and the holder itself.
  core::HandlerContext context{rt_.actor_id(), rt_.runtime().dispatcher.clock(), rt_.runtime(), rt_.log()};
  // The holder differs from the subject, so a builder that copied one into the other would fail
  // the check below.
  AuthoredEntityClaim claim{"sam-ortiz", "Sam Ortiz", "owner-slug", "attribute", "owns-and-decides", cut};
  auto key = build_entity_claim_act(context, "intent-9", claim);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*key, entity_claim_key("sam-ortiz", "attribute", "owns-and-decides", cut));
  const std::string text = written_text(*newest(*key));
  EXPECT_NE(text.find(R"("holder":"owner-slug",)"), std::string::npos);
  // The replacement character is one unit but three bytes in UTF-8: the quote is 202 bytes long,
  // and the span must still end at 200.
  EXPECT_NE(text.find(R"("cited_ref":"act:intent-9","cited_quote":")" + cut + R"(","cited_span":[0,200],)"),
            std::string::npos);

  // The context was made before this change and is used again below, so the builder has to read
  // the time when it is called.
  rt_.set_now(kInvalidTime);
  const std::size_t before = rt_.log().count();
  auto failed = build_entity_claim_act(context, "intent-10", claim);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "RangeError: Invalid time value");
  // The count takes in all rows of the log, so the failure must come before anything is appended.
  EXPECT_EQ(rt_.log().count(), before);
}

// A statement retracted and then made again stands again: the retirement is voided under
// its own key, a second retraction retires the claim anew, and a claim never retired
// writes no ruling at all.
class RestatedClaims : public ::testing::Test {
 protected:
  RestatedClaims()
      : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "IDENTITY_MARKER_V1", "ENTITY_CLAIM_V5",
             "CLAIM_SUPERSESSION_V1"}) {
    // Both registrations are needed: a claim is recorded, and recorded again, through the first
    // and retracted through the second.
    register_claim_handlers(rt_.runtime().dispatcher);
    register_supersede_handler(rt_.runtime().dispatcher);
    put_marker(rt_, MarkerFixture{"sam-ortiz", "Sam Ortiz", "person", {"sam@example.test"}, {}, {"m0"}});
  }

  std::string state(std::string_view claim_key) {
    // The newest ruling under the supersession key decides; older ones for the same claim no
    // longer matter.
    const auto ruling = core::fsl::latest_row_by_key(rt_.log().index(), supersession_key(claim_key));
    // Without a ruling the first operand is false and the claim is live. Otherwise a map is built
    // from that single row: a voided ruling is left out, so an empty map also means live.
    const bool hidden = ruling && !supersession_map(std::span<const core::fsl::SharedRow>(&ruling, 1)).empty();
    return hidden ? "retired" : "live";
  }

  std::string record(std::string_view value) {
    auto receipt = rt_.dispatch(kAuthorSubjectClaimKind,
                                json::object{{"subject", "sam-ortiz"}, {"kind", "attribute"}, {"name", "email"},
                                             {"value", value}},
                                "owner");
    // EXPECT is used because ASSERT returns without a value and cannot compile in a function that
    // returns a string. Failure therefore yields an empty key below.
    EXPECT_TRUE(receipt && receipt->outcome.is_answered()) << (receipt ? receipt->outcome.message() : receipt.error());
    return receipt ? core::fsl::row_field_text(receipt->outcome.output(), "claim") : std::string();
  }

  void retract(const std::string& claim_key) {
    // A false "void" asks for a retirement, not the lifting of one. No replacement claim is named.
    auto receipt = rt_.dispatch(kSupersedeEntityClaimKind,
                                json::object{{"superseded", claim_key}, {"rationale", "wrong"}, {"void", false}}, "owner");
    // A failing ASSERT leaves this helper but not the test that called it; the state checks after
    // each call still run.
    ASSERT_TRUE(receipt && receipt->outcome.is_answered()) << (receipt ? receipt->outcome.message() : receipt.error());
  }

  // Counts the rows under the ruling key, so retirements and voidings both add one.
  std::size_t rulings(std::string_view claim_key) {
    return rt_.log().index().rows_for_key(supersession_key(claim_key)).size();
  }

  TestRuntime rt_;
};

TEST_F(RestatedClaims, AStatementMadeAgainAfterItsRetractionStandsUntilItIsRetractedAgain) {
  const std::string key = record("sam@example.test");
  std::uint64_t before = rt_.log().count();
  EXPECT_EQ(record("sam@example.test"), key) << "the same statement keys the same claim";
  // The baseline comes from repeating a statement that was never retired. The later repeat can
  // then be compared with it without knowing how many rows a record writes.
  const std::uint64_t plain_record = rt_.log().count() - before;
  EXPECT_EQ(rulings(key), 0u) << "a claim never retired writes no ruling";

  retract(key);
  EXPECT_EQ(state(key), "retired");
  before = rt_.log().count();
  EXPECT_EQ(record("sam@example.test"), key);
  EXPECT_EQ(state(key), "live");
  // The extra row is the ruling with "voided" set; the claim itself costs as much as it did
  // before.
  EXPECT_EQ(rt_.log().count() - before, plain_record + 1) << "the claim's rows and the voided ruling";
  const auto voided = core::fsl::latest_row_by_key(rt_.log().index(), supersession_key(key));
  // The voiding repeats the ruling's key and names the same claim. The intent id is read from the
  // row because record() hands back just the claim key.
  EXPECT_EQ(written_text(*voided),
            fmt::format(R"({{"_key":"{}","_schema":"claim-supersession","_version":1,"_actor":"{}",)"
                        R"("_created_at":"{}","_intent_id":"{}","_epistemic":"observed","superseded":"{}",)"
                        R"("voided":true,"basis":"authored","rationale":"the owner asserted the claim again"}})",
                        supersession_key(key), rt_.actor_id(), kTestNowText,
                        core::fsl::row_field_text(*voided, "_intent_id"), key));

  // Made once more while it stands: no further ruling.
  EXPECT_EQ(record("sam@example.test"), key);
  // The two are the first retirement and its voiding; a claim that already stands needs no second
  // voiding.
  EXPECT_EQ(rulings(key), 2u);

  retract(key);
  EXPECT_EQ(state(key), "retired");
  // The new retirement is appended after the voiding and, being newest, hides the claim again.
  EXPECT_EQ(rulings(key), 3u);
}

}  // namespace
}  // namespace ovik_kl::d2
