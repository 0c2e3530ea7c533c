/*
 * Pins the JSON forms of SourceState and ConstructionResult: the exact compact text written, what
 * reads back, and the exact message of a failed read. Texts go through stored_json, which settles
 * repeated keys and keeps 7.0 a float, before read_source_state or read_construction_result turns
 * them into a record or an error text. Written texts are compared with their member order, nulls
 * and number forms, so a change in any of these is a change of the format. Several tests start
 * from the valid kNewS1Text and alter a member or two, so that the fault under test is the one
 * reported.
 */
#include "connectors/runner/source_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "connectors/runner/construction_result.hpp"
#include "connectors/runner/tests/runner_test_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::runner {
namespace {

using zelto::testing::compact_text;
using zelto::testing::stored_json;

// The text of SourceState::make("s1"), with all twelve members in table order. Absent optional
// members are written as null, not left out, and the credential starts as "missing".
const std::string kNewS1Text =
    R"({"id":"s1","kind":"","account":null,"userName":null,"cursor":null,"lookbackDays":0,)"
    R"("credential":{"state":"missing"},"watch":null,"mailbox":null,"current":null,"last":null,"runs":[]})";

// A state with every field present.
SourceState full_state() {
  // No field keeps its default here, so a member that the writer or reader forgot makes the round
  // trip unequal.
  SourceState state = SourceState::make("gmail");
  state.kind = "gmail";
  state.account = "ann@example.com";
  state.user_name = "Ann";
  state.cursor = "123";
  // The largest u32; one more, 4294967296, is refused in the failure table below.
  state.lookback_days = 4294967295u;
  state.credential.state = "ok";
  state.watch = Watch{"2025-03-11T05:06:07.089Z"};
  // The largest u64. It fits neither a signed 64-bit integer nor a double exactly, so the round
  // trip shows that the count stays unsigned all the way.
  state.mailbox = MailboxCounts{"ann@example.com", 18446744073709551615u, 7};
  RunFact current = RunFact::make("r2", Reason::focus, "2025-03-04T05:06:07.089Z");
  // Both rates are exact binary fractions, so they come back equal after being written as text.
  current.rate = {1.5, 0.25};
  RunFact last = RunFact::make("r1", Reason::first_build, "2025-03-03T05:06:07.089Z");
  last.outcome = Outcome::ok;
  last.ended_at = "2025-03-03T05:16:07.089Z";
  state.current = current;
  state.last = last;
  // Newest first, the order in which the run list is kept.
  state.runs = {current, last};
  return state;
}

// The full and the stored form give the same text here because a new state has neither a current
// run nor a run list to leave out.
TEST(SourceState, ANewStateIsWrittenExactlyAndReadsBackEqual) {
  const SourceState state = SourceState::make("s1");
  EXPECT_EQ(compact_text(serialize_source_state(state)), kNewS1Text);
  EXPECT_EQ(compact_text(serialize_stored_source_state(state)), kNewS1Text);
  const auto read = read_source_state(stored_json(kNewS1Text));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, state);
}

TEST(SourceState, EveryFieldReadsBackAndTheStoredFormLeavesOutTheRuns) {
  const SourceState state = full_state();
  const auto read = read_source_state(stored_json(compact_text(serialize_source_state(state))));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, state);

  // The stored form differs from the full one in two members: current becomes null and runs
  // becomes an empty array. The last run is still written, as the "r1" after it shows.
  const std::string stored = compact_text(serialize_stored_source_state(state));
  EXPECT_NE(stored.find(R"("mailbox":{"account":"ann@example.com","messagesTotal":18446744073709551615,)"
                        R"("threadsTotal":7},"current":null,"last":{"runId":"r1",)"),
            std::string::npos)
      << stored;
  EXPECT_TRUE(stored.ends_with(R"(,"runs":[]})")) << stored;
}

// The new state of "s1" as an object, one member set to `value` or left out.
boost::json::value s1_with(std::string_view key, std::optional<std::string_view> value) {
  // Starting from a valid state leaves the changed member as the one fault the reader can meet.
  boost::json::object object = stored_json(kNewS1Text).as_object();
  if (value) {
    object[key] = stored_json(*value);
  } else {
    // Order matters to the reader's messages, and Boost.JSON's plain object erase moves the last
    // member into the gap.
    ovik_kl::js::stable_erase(object, key);
  }
  return object;
}

TEST(SourceState, ReaderFailuresCarryTheirExactMessages) {
  struct Case {
    std::string_view key;
    std::optional<std::string_view> value;
    std::string_view error;
  };
  // A struct may come as an object or as an array of its fields, so [] for the watch is a length
  // error and not a type error. Too few elements name the struct and its full count, while too
  // many give "expected fewer elements in array". An unknown member such as "expiry" is passed
  // over, so what gets reported is the missing expiresAt. The credential is not optional, so null
  // is refused there.
  const std::vector<Case> cases = {
      {"lookbackDays", std::nullopt, "missing field `lookbackDays`"},
      {"account", "5", "invalid type: integer `5`, expected a string"},
      {"runs", "null", "invalid type: null, expected a sequence"},
      {"runs", "{}", "invalid type: map, expected a sequence"},
      {"runs", "[5]", "invalid type: integer `5`, expected struct RunFact"},
      {"watch", R"({"expiry":"x"})", "missing field `expiresAt`"},
      {"watch", "[]", "invalid length 0, expected struct Watch with 1 element"},
      {"lookbackDays", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"lookbackDays", "-1", "invalid value: integer `-1`, expected u32"},
      {"lookbackDays", "7.0", "invalid type: floating point `7.0`, expected u32"},
      {"lookbackDays", R"("7")", "invalid type: string \"7\", expected u32"},
      {"mailbox", R"({"account":"a","messagesTotal":-1,"threadsTotal":0})",
       "invalid value: integer `-1`, expected u64"},
      {"mailbox", R"(["a",1])", "invalid length 2, expected struct MailboxCounts with 3 elements"},
      {"credential", "[]", "invalid length 0, expected struct CredentialState with 1 element"},
      {"credential", R"(["ok","more"])", "invalid length 2, expected fewer elements in array"},
      {"credential", R"({"state":false})", "invalid type: boolean `false`, expected a string"},
      {"credential", "null", "invalid type: null, expected struct CredentialState"},
  };
  for (const Case& c : cases) {
    const auto read = read_source_state(s1_with(c.key, c.value));
    ASSERT_FALSE(read.has_value()) << c.key << " " << c.value.value_or("(left out)");
    EXPECT_EQ(read.error(), c.error) << c.key << " " << c.value.value_or("(left out)");
  }
}

// Reading has two phases: members are read in the order met and the first bad one ends the read;
// required fields not seen are looked for only after that.
TEST(SourceState, MissingFieldsAreSettledInTableOrderAfterEveryMemberRead) {
  // Neither id nor runs: the first in table order is named.
  boost::json::object object = stored_json(kNewS1Text).as_object();
  // Removed in the reverse of table order, so the message naming id cannot come from the order of
  // removal.
  ovik_kl::js::stable_erase(object, "runs");
  ovik_kl::js::stable_erase(object, "id");
  auto read = read_source_state(boost::json::value(object));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "missing field `id`");

  // A bad member met later wins over a field found missing, which is settled only after.
  object["account"] = 5;
  // The id is still missing here, yet the bad account is reported, because it is met while members
  // are being read.
  read = read_source_state(boost::json::value(object));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "invalid type: integer `5`, expected a string");

  // Members are read in the order met: the first bad one is named.
  const auto two_bad = stored_json(
      R"({"lookbackDays":7.5,"id":5,"kind":"","credential":{"state":"ok"},"runs":[]})");
  // The table has id first but the text has lookbackDays first, and the text's order decides: 7.5
  // is named and not the 5 given for id.
  read = read_source_state(two_bad);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "invalid type: floating point `7.5`, expected u32");
}

TEST(SourceState, OptionalMembersReadAbsentWhenNullOrLeftOutAndUnknownOnesArePassedOver) {
  // Account and watch are null, while userName, cursor, mailbox, current and last are left out;
  // both ways read as absent. Unknown members are ignored at the top level and inside the
  // credential alike.
  const auto read = read_source_state(stored_json(
      R"({"id":"s1","kind":"","account":null,"lookbackDays":0,"credential":{"state":"missing","extra":[1]},)"
      R"("watch":null,"runs":[],"later":{"field":"ignored"}})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, SourceState::make("s1"));
}

TEST(SourceState, AMemberGivenTwiceReadsItsLastValue) {
  const auto read = read_source_state(stored_json(
      R"({"id":"s1","kind":"","lookbackDays":0,"credential":{"state":"ok","state":"expired"},"runs":[]})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->credential.state, "expired");
  // The parse keeps the last value of a repeated key, so the reader sees lookbackDays as 9 and
  // never meets the -1, which would have failed as a u32.
  const auto first_bad = read_source_state(stored_json(
      R"({"id":"s1","kind":"","lookbackDays":-1,"credential":{"state":"ok"},"runs":[],"lookbackDays":9})"));
  ASSERT_TRUE(first_bad.has_value()) << first_bad.error();
  EXPECT_EQ(first_bad->lookback_days, 9u);
}

TEST(SourceState, ArrayFormReadsLikeTheObjectAndCountsItsElements) {
  const SourceState state = full_state();
  boost::json::array elements;
  // Elements are taken in the order the object form is written, so the writer's member order and
  // the reader's positions have to agree.
  for (const auto& member : serialize_source_state(state)) elements.push_back(member.value());
  ASSERT_EQ(elements.size(), 12u);
  const auto read = read_source_state(boost::json::value(elements));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, state);

  // Without the twelfth element, runs has no value. The array form reports the length found and
  // does not name the field.
  boost::json::array eleven(elements.begin(), elements.begin() + 11);
  auto failed = read_source_state(boost::json::value(eleven));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "invalid length 11, expected struct SourceState with 12 elements");

  // The extra element is refused even though it is null.
  boost::json::array thirteen = elements;
  thirteen.emplace_back(nullptr);
  failed = read_source_state(boost::json::value(thirteen));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "invalid length 13, expected fewer elements in array");

  failed = read_source_state(boost::json::value("gmail"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "invalid type: string \"gmail\", expected struct SourceState");
}

TEST(ConstructionResultForm, ByTypeKeepsItsOrderAndAnAbsentSurfacedIsLeftOut) {
  // "b" stands before "a" to show that byType keeps the order given and is not sorted. A left-out
  // projectsAwaitingFacts reads as 0 and is then written out as 0.
  const auto read = read_construction_result(stored_json(
      R"({"plan":{"rows":[],"skipped":[],"note":"n"},"userName":"Ann","capabilities":[],)"
      R"("surfaced":{"records":3,"byType":{"b":1,"a":2}}})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->projects_awaiting_facts, 0u);
  EXPECT_EQ(compact_text(serialize_construction_result(*read)),
            R"({"plan":{"rows":[],"skipped":[],"note":"n"},"userName":"Ann","capabilities":[],)"
            R"("surfaced":{"records":3,"byType":{"b":1,"a":2}},"projectsAwaitingFacts":0})");

  // Unlike the optional members of SourceState, an absent surfaced is not written as null: the
  // null read here is gone from the text below.
  const auto no_surfaced = read_construction_result(stored_json(
      R"({"plan":{"rows":[{"entity":"e","label":"l","count":1,"detail":"d"}],"skipped":["Projects"],"note":"n"},)"
      R"("userName":"Ann","capabilities":[{"entity":"network","label":"Network","count":2}],"surfaced":null,)"
      R"("projectsAwaitingFacts":4})"));
  ASSERT_TRUE(no_surfaced.has_value()) << no_surfaced.error();
  EXPECT_FALSE(no_surfaced->surfaced.has_value());
  EXPECT_EQ(compact_text(serialize_construction_result(*no_surfaced)),
            R"({"plan":{"rows":[{"entity":"e","label":"l","count":1,"detail":"d"}],"skipped":["Projects"],)"
            R"("note":"n"},"userName":"Ann","capabilities":[{"entity":"network","label":"Network","count":2}],)"
            R"("projectsAwaitingFacts":4})");
}

TEST(ConstructionResultForm, PositionalRecordsReadWithTheirDefaults) {
  // Four elements are enough: the fifth, projectsAwaitingFacts, takes its default of 0. Nested
  // records, here the plan, its row, the chip and surfaced, are read by position too.
  const auto four = read_construction_result(stored_json(
      R"([[[["e","l",1,"d"]],["Network"],"n"],"there",[["network","Network",0]],[3,{"x":3}]])"));
  ASSERT_TRUE(four.has_value()) << four.error();
  ConstructionResult expected;
  expected.plan = {{{"e", "l", 1, "d"}}, {"Network"}, "n"};
  expected.user_name = "there";
  expected.capabilities = {{"network", "Network", 0}};
  expected.surfaced = Surfaced{3, {{"x", 3}}};
  EXPECT_EQ(*four, expected);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Two elements are too few though four are accepted, and the message still gives the full count
  // of 5. Errors of nested records come out as they are, without a path to the place. The byType
  // member is a map and has no positional form, so an array there is a type error.
  const std::vector<Case> cases = {
      {R"([[[],[],"n"],"u"])", "invalid length 2, expected struct ConstructionResult with 5 elements"},
      {R"([[[],[],"n"],"u",[],null,0,0])", "invalid length 6, expected fewer elements in array"},
      {R"([[[],[]],"u",[],null])", "invalid length 2, expected struct ConstructionPlan with 3 elements"},
      {R"([[[["e","l",1]],[],"n"],"u",[],null])", "invalid length 3, expected struct BuildRow with 4 elements"},
      {R"([[[],[],"n"],"u",[["e","l"]],null])", "invalid length 2, expected struct CapabilityChip with 3 elements"},
      {R"([[[],[],"n"],"u",[],[3]])", "invalid length 1, expected struct Surfaced with 2 elements"},
      {R"([[[],[],"n"],"u",[],{"records":1,"byType":[]}])", "invalid type: sequence, expected a map"},
      {R"([[[],[],"n"],"u",[],{"records":1,"byType":{"a":-2}}])", "invalid value: integer `-2`, expected u64"},
      {R"([[[],[1],"n"],"u",[],null])", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    const auto read = read_construction_result(stored_json(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace zelto::runner
