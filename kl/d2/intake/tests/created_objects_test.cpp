/*
 * Runs the create, attach and edit intents through the dispatcher and compares their answers and
 * the rows they leave. An object's key is the hash of its canonical fields, so the tests compute
 * that key on their own and expect a repeated create to answer with it and write no second object.
 * Other tests follow the payload itself: a handler may take its buffer only when the dispatch owns
 * the intent, and the stored fields must be the same either way. The rest cover refusals, edits,
 * denied agents and a gate rejection.
 */
#include "kl/d2/intake/created_objects.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/value_text.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kTestNowText;
using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

// The first seven characters are the hash's prefix; object keys carry only the hex digits after
// it.
std::string hex_sha256(std::string_view text) { return core::fsl::sha256_prefixed(text).substr(7); }

class CreatedObjects : public ::testing::Test {
 protected:
  // The gate refuses a row whose schema is not registered, so each kind of row these tests write
  // needs its schema named here.
  CreatedObjects()
      : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "NOTE_V1", "MEETING_V1", "PROSPECT_V1", "ARTIFACT_V1"}) {
    register_all_created_object_handlers(rt_.runtime().dispatcher);
  }
  // A dispatch that returns an error fails the test but still gives back a failed outcome, so the
  // caller's next checks print a message instead of reading an empty result.
  core::DispatchReceipt act(std::string_view kind, std::string_view payload, std::string requester = "owner") {
    auto receipt = rt_.dispatch(kind, object_of(payload), std::move(requester));
    EXPECT_TRUE(receipt.has_value()) << (receipt ? "" : receipt.error());
    return receipt ? std::move(*receipt) : core::DispatchReceipt{"", core::HandlerOutcome::failed("dispatch")};
  }
  // The output is read only from an answered outcome; otherwise the text carries the refusal or
  // failure message, which then shows up in the failed comparison.
  std::string answer(const core::DispatchReceipt& receipt) {
    if (!receipt.outcome.is_answered()) return "not answered: " + std::string(receipt.outcome.message());
    return js::js_stringify(receipt.outcome.output());
  }
  std::size_t rows_of(std::string_view schema) {
    return core::fsl::rows_of_schema(rt_.log().index(), schema).size();
  }
  TestRuntime rt_;
};

TEST_F(CreatedObjects, NoteIsKeyedByTheHashOfItsCanonicalFields) {
  // The hash covers the defaults as well: the payload gives only a title, yet body and refs are in
  // the canonical text, with the names sorted.
  const std::string key = "d2:note:" + hex_sha256(R"({"body":"","refs":[],"title":"Plan"})");
  auto first = act("d2.create-note", R"({"title":"Plan"})");
  EXPECT_EQ(answer(first), fmt::format(R"({{"created":"{}"}})", key));
  // The stored row keeps the order title, body, refs; sorting applies to the hashed text alone.
  // The note is the last row because the dispatcher's trace row is written before it.
  EXPECT_EQ(written_text(*rt_.log().rows().back()),
            fmt::format(R"({{"_key":"{}","_schema":"note","_version":1,"_actor":"{}","_created_at":"{}",)"
                        R"("_intent_id":"{}","_epistemic":"observed","title":"Plan","body":"","refs":[]}})",
                        key, rt_.actor_id(), kTestNowText, first.intent_id));

  const std::size_t before = rt_.log().rows().size();
  auto again = act("d2.create-note", R"({"title":"Plan"})");
  EXPECT_EQ(answer(again), fmt::format(R"({{"created":"{}","idempotent":true}})", key));
  auto added = rt_.rows_after(before);
  ASSERT_EQ(added.size(), 1u);  // only the dispatcher's trace row
  EXPECT_EQ(core::fsl::row_schema(*added[0]), "dispatch-trace");
  EXPECT_EQ(rows_of("note"), 1u);
}

// Names are sorted before hashing, so a and b share one key. An array's order is part of the
// content, so swapping x and y makes a new object.
TEST_F(CreatedObjects, PayloadOrderDoesNotMatterButRefsOrderDoes) {
  auto a = act("d2.create-note", R"({"title":"T","body":"b","refs":["x","y"]})");
  auto b = act("d2.create-note", R"({"refs":["x","y"],"body":"b","title":"T"})");
  auto c = act("d2.create-note", R"({"title":"T","body":"b","refs":["y","x"]})");
  EXPECT_EQ(answer(b), fmt::format(R"({{"created":"{}","idempotent":true}})",
                                   a.outcome.output().at("created").as_string().c_str()));
  EXPECT_NE(c.outcome.output().at("created"), a.outcome.output().at("created"));
}

// Sorting reaches objects nested in arrays too: {"b":null,"a":1.5} comes out with a first.
TEST_F(CreatedObjects, TheCanonicalTextSortsByUtf16Units) {
  // By UTF-8 bytes U+FF5E comes before U+1F600; by UTF-16 code units (0xFF5E against
  // the surrogate 0xD83D) it comes after.
  EXPECT_EQ(value_text(object_of(R"({"\uff5e":[{"b":null,"a":1.5}],"\ud83d\ude00":1,"a":"x"})")),
            "{\"a\":\"x\",\"\U0001F600\":1,\"\uff5e\":[{\"a\":1.5,\"b\":null}]}");
}

TEST_F(CreatedObjects, AnArtifactOfALongMailIsKeyedByTheHashOfItsWholeCanonicalText) {
  // The key's text is hashed as it is written, in pieces cut through the mail's escapes.
  std::string mail = "From: Ann <ann@example.com>\n\n";
  while (mail.size() < (std::size_t{1} << 20)) mail += "A \"long\" report\\line \u00e9t\u00e9\t.\n";
  // Built by hand in sorted name order. raw_content sorts last, so the quoted mail can simply be
  // appended and the brace closed, while the payload below is filled in another order.
  std::string canonical = R"({"label":"Big","prospect_ref":"p","raw_content":)";
  js::js_quote_string(canonical, mail);
  canonical += "}";
  boost::json::object payload;
  payload.emplace("raw_content", mail);
  payload.emplace("label", "Big");
  payload.emplace("prospect_ref", "p");
  auto receipt = rt_.dispatch("d2.attach-artifact", std::move(payload), "owner");
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(answer(*receipt), fmt::format(R"({{"created":"d2:artifact:{}"}})", hex_sha256(canonical)));
  // The escapes exist only in the hashed and written text; the row in memory holds the mail as it
  // was given.
  EXPECT_EQ(rt_.log().rows().back()->at("raw_content").as_string(), mail);
}

// A mail of some kilobytes with text the row's quoting escapes.
std::string long_mail() {
  // The length matters to the buffer test: Boost.JSON keeps a very short string inside the object
  // itself, so moving one would change its address even though nothing was copied to new memory.
  std::string mail = "From: Ann <ann@example.com>\n\n";
  while (mail.size() < 4096) mail += "A \"quoted\" line \u00e9t\u00e9\t.\n";
  return mail;
}

boost::json::object artifact_payload(const std::string& mail) {
  boost::json::object payload;
  payload.emplace("label", "Big");
  payload.emplace("raw_content", mail);
  payload.emplace("prospect_ref", " p ");
  return payload;
}

TEST(CreatedObjectBodies, TheAttachThatTakesItsTextMakesTheSameFieldsAroundTheMailsOwnBuffer) {
  // The copying version has to run first, since the taking one moves the mail out of this payload.
  // The buffer's address is noted between the two for the same reason.
  boost::json::object payload = artifact_payload(long_mail());
  auto copied = attach_artifact(payload);
  const char* buffer = payload.at("raw_content").as_string().data();
  auto taken = attach_artifact_taking(payload);
  ASSERT_TRUE(copied.has_value() && taken.has_value());
  EXPECT_EQ(js::js_stringify(*taken), js::js_stringify(*copied));
  // The same address proves that the text was moved; equal contents alone would also pass for a
  // copy.
  EXPECT_EQ(taken->at("raw_content").as_string().data(), buffer);
  EXPECT_NE(copied->at("raw_content").as_string().data(), buffer);
}

// Records, call by call, whether the context offers the intent's own payload for taking. Comparing
// addresses also rules out a pointer to some other object.
class PayloadProbe final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    given_up.push_back(context.payload_to_take == &intent.payload);
    return core::HandlerOutcome::answered({});
  }
  std::vector<bool> given_up;
};

// Builds an intent that the test goes on owning, for the dispatch overload that takes a const
// intent. Each call draws a new id, which also serves as the trace id.
core::Intent kept_intent(std::string_view kind, boost::json::object payload) {
  core::Intent intent;
  intent.intent_id = core::random_uuid_v4();
  intent.trace_id = intent.intent_id;
  intent.intent_kind = std::string(kind);
  intent.payload = std::move(payload);
  intent.requester = "owner";
  return intent;
}

TEST_F(CreatedObjects, OnlyADispatchThatHoldsTheIntentGivesItsPayloadUp) {
  auto probe = std::make_shared<PayloadProbe>();
  rt_.runtime().dispatcher.register_intent_handler("test.probe", probe);
  ASSERT_TRUE(rt_.dispatch("test.probe", object_of("{}"), "owner").has_value());
  const core::Intent kept = kept_intent("test.probe", object_of("{}"));
  // The dispatcher only borrows this intent, so the handler must not be offered its payload: the
  // expected record is true for the first call and false for this one.
  rt_.runtime().dispatcher.dispatch(rt_.runtime(), kept);
  EXPECT_EQ(probe->given_up, (std::vector<bool>{true, false}));
}

TEST_F(CreatedObjects, AnArtifactIsWrittenAlikeWhetherItsPayloadIsGivenUpOrKept) {
  const std::string mail = long_mail();
  const core::Intent kept = kept_intent("d2.attach-artifact", artifact_payload(mail));
  core::HandlerOutcome from_kept = rt_.runtime().dispatcher.dispatch(rt_.runtime(), kept);
  ASSERT_TRUE(from_kept.is_answered());
  EXPECT_EQ(kept.payload.at("raw_content").as_string(), mail);  // the caller's payload is left whole
  const std::string kept_row = written_text(*rt_.log().rows().back());

  // A second ledger is needed because the same mail attached again to the first would be answered
  // as idempotent and write no row to compare.
  TestRuntime other({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "ARTIFACT_V1"});
  register_all_created_object_handlers(other.runtime().dispatcher);
  auto given = other.dispatch("d2.attach-artifact", artifact_payload(mail), "owner");
  ASSERT_TRUE(given.has_value() && given->outcome.is_answered());
  const std::string given_row = written_text(*other.log().rows().back());
  EXPECT_EQ(js::js_stringify(given->outcome.output()), js::js_stringify(from_kept.output()));
  // The comparison starts at prospect_ref, the first of the artifact's own fields. The fields
  // before it include the intent id, which differs between the two dispatches.
  EXPECT_EQ(given_row.substr(given_row.find("\"prospect_ref\"")), kept_row.substr(kept_row.find("\"prospect_ref\"")));
  EXPECT_EQ(other.log().rows().back()->at("raw_content").as_string(), mail);
}

TEST_F(CreatedObjects, BodiesRefuseMissingFieldsAndCoerceLists) {
  struct Case {
    std::string_view kind;
    std::string_view payload;
    std::string expected;
  };
  // A title of spaces counts as empty, and the number 5 is refused rather than turned into text.
  // Items of a list are coerced instead, as the attendees below show.
  const Case cases[] = {
      {"d2.create-note", R"({"title":"   "})", "d2.create-note: note requires a non-empty title"},
      {"d2.create-note", R"({"title":5})", "d2.create-note: note requires a non-empty title"},
      {"d2.create-meeting", R"({})", "d2.create-meeting: meeting requires a non-empty title"},
      {"d2.create-prospect", R"({"name":""})", "d2.create-prospect: prospect requires a non-empty name"},
      {"d2.attach-artifact", R"({"raw_content":"x"})", "d2.attach-artifact: artifact requires a prospect_ref"},
      {"d2.attach-artifact", R"({"prospect_ref":"p","raw_content":""})",
       "d2.attach-artifact: artifact requires non-empty raw_content"},
      {"d2.edit-note", R"({"title":"x"})", "d2.edit-note requires target_id"},
  };
  for (const Case& c : cases) {
    auto receipt = act(c.kind, c.payload);
    EXPECT_TRUE(receipt.outcome.is_refused()) << c.payload;
    EXPECT_EQ(receipt.outcome.message(), c.expected);
  }

  // The name is trimmed but org keeps its spaces. Of the four handles, the first two are one
  // address once lower-cased and the last two are no addresses, so one remains.
  auto prospect = act("d2.create-prospect",
                      R"({"name":" Ann ","org":" Acme ","handles":["Ann@Example.com","ann@example.com","nope",5]})");
  ASSERT_TRUE(prospect.outcome.is_answered());
  EXPECT_EQ(written_text(*rt_.log().rows().back()).substr(written_text(*rt_.log().rows().back()).find("\"name\"")),
            R"("name":"Ann","org":" Acme ","role":"","status":"","handles":["ann@example.com"]})");
  auto bare = act("d2.create-prospect", R"({"name":"Bo"})");
  // Without handles in the payload the field is left out of the row, whereas org, role and status
  // default to an empty text.
  EXPECT_EQ(rt_.log().rows().back()->if_contains("handles"), nullptr);

  // Unlike a title, raw_content is not trimmed before the emptiness check, so three spaces are
  // accepted and stored as they are.
  auto spaces = act("d2.attach-artifact", R"({"prospect_ref":"p","raw_content":"   "})");
  ASSERT_TRUE(spaces.outcome.is_answered());
  EXPECT_EQ(rt_.log().rows().back()->at("raw_content").as_string(), "   ");

  auto listed = act("d2.create-meeting", R"({"title":"M","attendees":[5,null,{}]})");
  ASSERT_TRUE(listed.outcome.is_answered());
  EXPECT_EQ(js::js_stringify(rt_.log().rows().back()->at("attendees")), R"(["5","null","[object Object]"])");
}

TEST_F(CreatedObjects, EditWritesANewVersionUnderTheSameKey) {
  const std::string meeting =
      std::string(act("d2.create-meeting", R"({"title":"Sync"})").outcome.output().at("created").as_string());
  // The key exists but belongs to a meeting, so the edit is refused: a target must be of the kind
  // the intent edits.
  auto wrong_kind = act("d2.edit-note", fmt::format(R"({{"target_id":"{}","title":"x"}})", meeting));
  EXPECT_EQ(wrong_kind.outcome.message(), fmt::format("d2.edit-note: no note at {}", meeting));

  const std::string note =
      std::string(act("d2.create-note", R"({"title":"First"})").outcome.output().at("created").as_string());
  auto edited = act("d2.edit-note", fmt::format(R"({{"target_id":"{}","title":"Second"}})", note));
  EXPECT_EQ(answer(edited), fmt::format(R"({{"edited":"{}"}})", note));
  // The edit adds a row and keeps the first one, so the key's history now holds both versions.
  EXPECT_EQ(rt_.log().index().rows_for_key(note).size(), 2u);
  // The first content's key still has rows, so creating it again writes nothing.
  EXPECT_EQ(answer(act("d2.create-note", R"({"title":"First"})")),
            fmt::format(R"({{"created":"{}","idempotent":true}})", note));
  // The edited content is a new object under its own hash.
  auto fresh = act("d2.create-note", R"({"title":"Second"})");
  // The edited note still lives under the hash of "First", so no row has the key of "Second" yet
  // and this create writes one.
  EXPECT_NE(fresh.outcome.output().at("created").as_string(), note);
  EXPECT_FALSE(fresh.outcome.output().contains("idempotent"));
}

TEST_F(CreatedObjects, AnAgentWithoutDelegationIsRefusedWithOneDenialRow) {
  // The key the note would have had; the denial names it although no note is written.
  const std::string key = "d2:note:" + hex_sha256(R"({"body":"","refs":[],"title":"Plan"})");
  auto refused = act("d2.create-note", R"({"title":"Plan"})", "agent:claude");
  // The denial row's key ends in the intent's id, so the message leads straight to the row that
  // records the refusal.
  EXPECT_EQ(refused.outcome.message(),
            fmt::format("authoring refused: create-object on '{}' \u2014 unauthorized (denial "
                        "meta:d2-authoring-denial:{})",
                        key, refused.intent_id));
  EXPECT_EQ(rows_of("authoring-denial"), 1u);
  EXPECT_EQ(rows_of("note"), 0u);

  // A body that refuses is reported against the bare prefix.
  auto bare = act("d2.create-note", R"({"title":""})", "agent:claude");
  EXPECT_NE(bare.outcome.message().find("on 'd2:note:'"), std::string_view::npos) << bare.outcome.message();
}


TEST(CreatedObjectFailures, AGateRejectionIsTheFailedOutcome) {
  // No note schema on this ledger: the gate refuses the row.
  TestRuntime rt;
  // With the handler registered the intent is accepted and runs, so the failure comes from the
  // gate and not from an unknown kind.
  register_all_created_object_handlers(rt.runtime().dispatcher);
  auto refused = rt.dispatch("d2.create-note", object_of(R"({"title":"Plan"})"), "owner");
  // A handler's refusal comes back as a receipt, but a row rejected by the gate leaves no receipt,
  // only the error text.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Error: FSL write rejected: no registered schema for 'note/1'");
}

}  // namespace
}  // namespace ovik_kl::d2
