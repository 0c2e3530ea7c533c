/*
 * Pins the JSON form of a run record: the exact text written, the forms accepted when reading, and
 * the wording of each failure. Most tests start either from a new run, whose text is spelled out
 * in full, or from a run with every field filled, and pass it through the writer and back through
 * the reader. Failure tables swap one member of the new run's object at a time, so the error can
 * be traced to that member. Positional arrays take their element order from the writer's member
 * order, which ties the two forms together.
 */
#include "connectors/runner/run_fact.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "connectors/runner/tests/runner_test_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::runner {
namespace {

using zelto::testing::compact_text;
using zelto::testing::stored_json;

// The same time stands three times in the text below, because a new run uses its start time for
// startedAt, stageSince and progressAt. Change them together.
constexpr std::string_view kPushRunTime = "2025-03-04T05:06:07.089Z";

// Compared character by character, so key order, the explicit nulls and the 0.0 of the rates all
// count. A run without a result has no "result" key at all, not a null one.
const std::string kNewPushRunText =
    R"({"runId":"r1","reason":"push","startedAt":"2025-03-04T05:06:07.089Z","endedAt":null,)"
    R"("stage":"credential","stageSince":"2025-03-04T05:06:07.089Z","progressAt":"2025-03-04T05:06:07.089Z",)"
    R"("outcome":null,"error":null,"counts":{"listed":0,"read":0,"accepted":0,"duplicates":0,"left":0,)"
    R"("skipped":0,"aiRead":0,"aiToRead":0,"retries":0},"head":null,"phase":null,"failure":null,)"
    R"("failurePhase":null,"queued":0,"projectsRejected":0,"envelopeRejected":0,"retry":null,)"
    R"("rate":{"readPerMin":0.0,"aiReadPerMin":0.0}})";

// A run with every field present and no value equal to its default.
RunFact full_run() {
  RunFact run = RunFact::make("r7", Reason::first_build, "2025-03-04T05:00:00.000Z");
  // set_stage also overwrites progress_at, so the assignment on the next line has to come after
  // it. In the other order progress_at would end as 05:01:00.000 and equal stage_since, and a
  // mix-up of the two would not show.
  run.set_stage(Stage::synthesizing, "2025-03-04T05:01:00.000Z");
  run.progress_at = "2025-03-04T05:01:30.500Z";
  run.ended_at = "2025-03-04T05:02:00.000Z";
  run.outcome = Outcome::cancelled;
  run.error = "stopped \"here\"";
  // Nine different numbers, so that two counts exchanged by the writer or the reader make the
  // round trip fail.
  run.counts = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The largest u64. It does not fit a signed 64-bit integer or a double exactly, so the round
  // trip fails if the number passes through either.
  run.head = 18446744073709551615u;
  run.phase = "records";
  run.failure = "the engine did not answer: gone";
  run.failure_phase = "map";
  run.queued = 11;
  run.projects_rejected = 12;
  run.envelope_rejected = 13;
  // The attempt is the largest u32; one more, 4294967296, is refused in the failure table below.
  run.retry = Retry{4294967295u, "2025-03-04T05:03:00.000Z"};
  run.rate = {0.1, 12.0};
  ConstructionResult result;
  result.plan.rows = {{"briefing", "Composing your briefing & team graph", 3, "from 3"}};
  result.plan.skipped = {"Network"};
  result.plan.note = "note";
  result.user_name = "Ann";
  result.capabilities = {{"network", "Network", 0}};
  // "b" stands before "a" on purpose: the types must be written in the order given, and sorting
  // them would show.
  result.surfaced = Surfaced{3, {{"b", 1}, {"a", 2}}};
  result.projects_awaiting_facts = 1;
  run.result = result;
  return run;
}

// Parsed anew on each call, so a test can edit its object without changing what the next one gets.
boost::json::object new_run_object() { return stored_json(kNewPushRunText).as_object(); }

// The new run's object with one member set to `value_text`, or left out when it is none.
boost::json::value with_member(std::string_view key, std::optional<std::string_view> value_text) {
  boost::json::object object = new_run_object();
  if (value_text) {
    object[key] = stored_json(*value_text);
  } else {
    // Boost's plain erase moves the last member into the gap, which would disturb the member
    // order; the stable form is used to leave the others in place.
    ovik_kl::js::stable_erase(object, key);
  }
  return object;
}

TEST(RunFact, ANewRunWritesNineteenKeysInTableOrderAndReadsBackEqual) {
  const RunFact run = RunFact::make("r1", Reason::push, std::string(kPushRunTime));
  const boost::json::object written = serialize_run_fact(run);
  EXPECT_EQ(written.size(), 19u);
  EXPECT_EQ(compact_text(written), kNewPushRunText);

  // Reads from the written text instead of from the object in memory, so that the number and
  // string forms on the page are part of the round trip.
  const auto read = read_run_fact(stored_json(compact_text(written)));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, run);
  EXPECT_FALSE(read->result.has_value());
}

TEST(RunFact, ARunWithAResultWritesItAsTheTwentiethKeyAndEveryFieldReadsBack) {
  const RunFact run = full_run();
  const boost::json::object written = serialize_run_fact(run);
  ASSERT_EQ(written.size(), 20u);
  // Looks at the end of the object, since Boost keeps members in insertion order: the optional
  // result must follow rate and not shift the other nineteen keys.
  EXPECT_EQ(std::string_view((written.end() - 1)->key()), "result");
  EXPECT_EQ(std::string_view((written.end() - 2)->key()), "rate");
  const std::string text = compact_text(written);
  // Whole rates keep their fraction, 12.0 and not 12, and 0.1 is written in its short form.
  EXPECT_NE(text.find(R"("rate":{"readPerMin":0.1,"aiReadPerMin":12.0},"result":{"plan":)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("byType":{"b":1,"a":2})"), std::string::npos) << text;

  const auto read = read_run_fact(stored_json(text));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, run);
}

TEST(RunFact, ATwentyElementArrayReadsLikeTheObject) {
  const RunFact run = full_run();
  boost::json::array elements;
  // Drops the keys and keeps the values in written order. This reads back only while the writer's
  // key order and the reader's positional order agree, so a new field has to take the same place
  // in both.
  for (const auto& member : serialize_run_fact(run)) elements.push_back(member.value());
  ASSERT_EQ(elements.size(), 20u);
  const auto read = deserialize_run_fact_seq(elements);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, run);

  // Nested records read from arrays too.
  const auto counts_as_array = with_member("counts", "[1,2,3,4,5,6,7,8,9]");
  const auto counted = read_run_fact(counts_as_array);
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->counts, (Counts{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RunFact, ReaderFailuresCarryTheirExactMessages) {
  struct Case {
    std::string_view key;
    std::optional<std::string_view> value;  // none: the member is left out
    std::string_view error;
  };
  // "Invalid value" means the right kind of number out of range, as -1 for a u64; "invalid type"
  // means another kind, so 3.0 fails although it is whole, and 1e2 is reported as `100.0`. In the
  // five-element counts array the sixth field, skipped, takes its default, so the first field that
  // fails is the seventh, with six before it: "invalid length 6".
  const std::vector<Case> cases = {
      {"stage", R"({"done":1})", "invalid type: integer `1`, expected unit"},
      {"stage", "{}", "invalid value: map, expected map with a single key"},
      {"stage", R"({"done":null,"reading":null})", "invalid value: map, expected map with a single key"},
      {"stage", "5", "invalid type: integer `5`, expected string or map"},
      {"stage", R"("Done")",
       "unknown variant `Done`, expected one of `credential`, `listing`, `reading`, `storing`, `synthesizing`, "
       "`done`"},
      {"stage", R"({"Done":null})",
       "unknown variant `Done`, expected one of `credential`, `listing`, `reading`, `storing`, `synthesizing`, "
       "`done`"},
      {"outcome", R"("done")", "unknown variant `done`, expected one of `ok`, `failed`, `cancelled`"},
      {"reason", R"("Push")",
       "unknown variant `Push`, expected one of `first-build`, `push`, `focus`, `retry`, `schedule`"},
      {"queued", "-1", "invalid value: integer `-1`, expected u64"},
      {"queued", "2.5", "invalid type: floating point `2.5`, expected u64"},
      {"queued", "3.0", "invalid type: floating point `3.0`, expected u64"},
      {"queued", "1e2", "invalid type: floating point `100.0`, expected u64"},
      {"queued", R"("3")", "invalid type: string \"3\", expected u64"},
      {"queued", std::nullopt, "missing field `queued`"},
      {"head", "true", "invalid type: boolean `true`, expected u64"},
      {"rate", R"({"readPerMin":null,"aiReadPerMin":0})", "invalid type: null, expected f64"},
      {"rate", R"({"readPerMin":"1","aiReadPerMin":0})", "invalid type: string \"1\", expected f64"},
      {"rate", R"({"readPerMin":1})", "missing field `aiReadPerMin`"},
      {"rate", std::nullopt, "missing field `rate`"},
      {"retry", R"({"attempt":4294967296,"nextAt":"t"})", "invalid value: integer `4294967296`, expected u32"},
      {"retry", R"({"attempt":-1,"nextAt":"t"})", "invalid value: integer `-1`, expected u32"},
      {"retry", R"({"attempt":1.5,"nextAt":"t"})", "invalid type: floating point `1.5`, expected u32"},
      {"retry", R"({"attempt":1})", "missing field `nextAt`"},
      {"counts", R"({"listed":0,"read":0,"accepted":0,"duplicates":0,"aiRead":0,"aiToRead":0,"retries":0})",
       "missing field `left`"},
      {"counts", "[0,0,0,0,0]", "invalid length 6, expected struct Counts with 9 elements"},
      {"counts", "null", "invalid type: null, expected struct Counts"},
      {"runId", "[]", "invalid type: sequence, expected a string"},
      {"error", "{}", "invalid type: map, expected a string"},
      {"result", "7", "invalid type: integer `7`, expected struct ConstructionResult"},
  };
  for (const Case& c : cases) {
    const auto read = read_run_fact(with_member(c.key, c.value));
    ASSERT_FALSE(read.has_value()) << c.key << " " << c.value.value_or("(left out)");
    EXPECT_EQ(read.error(), c.error) << c.key << " " << c.value.value_or("(left out)");
  }
}

TEST(RunFact, LenientMembersReadAsTheirDefaultOrAbsent) {
  // An enumeration given as its one-member object, numbers as floats where any number
  // is taken, defaults for the two rejection counts, null and absence alike for an
  // optional, and unknown members passed over whatever they hold.
  boost::json::object object = new_run_object();
  object["stage"] = stored_json(R"({"done":null})");
  // An integer is taken where a float is expected, 3 becoming 3.0, and a negative rate is not
  // refused.
  object["rate"] = stored_json(R"({"readPerMin":3,"aiReadPerMin":-0.5})");
  ovik_kl::js::stable_erase(object, "projectsRejected");
  ovik_kl::js::stable_erase(object, "envelopeRejected");
  ovik_kl::js::stable_erase(object, "outcome");
  // Leaves out skipped, the one count missing here. The values 1 to 8 therefore land around a 0 in
  // sixth place, as the expected counts show.
  object["counts"] = stored_json(
      R"({"listed":1,"read":2,"accepted":3,"duplicates":4,"left":5,"aiRead":6,"aiToRead":7,"retries":8})");
  object["unknown"] = stored_json(R"({"anything":[1,{"x":null}]})");
  // Member names are matched by case. Were this taken for queued, its string would fail as a u64;
  // as an unknown member it leaves queued at 0.
  object["Queued"] = stored_json(R"("not the queued member")");

  const auto read = read_run_fact(boost::json::value(object));
  ASSERT_TRUE(read.has_value()) << read.error();
  RunFact expected = RunFact::make("r1", Reason::push, std::string(kPushRunTime));
  expected.stage = Stage::done;
  expected.rate = {3.0, -0.5};
  expected.counts = {1, 2, 3, 4, 5, 0, 6, 7, 8};
  EXPECT_EQ(*read, expected);
}

TEST(RunFact, PositionalFormsCountOnlyTheDefaultedFields) {
  boost::json::array all;
  for (const auto& member : serialize_run_fact(full_run())) all.push_back(member.value());
  const auto prefix = [&](std::size_t n) { return boost::json::array(all.begin(), all.begin() + n); };

  struct Case {
    std::size_t length;
    std::string_view error;
  };
  // The length reported is the number of fields before the first one that can't be filled. With 15
  // elements projectsRejected and envelopeRejected take their defaults and retry fails with 17
  // before it; with 16 one default is used and retry fails at 17 again. With 18 rate is missing,
  // and with 19 even the result, which the object form may omit.
  const std::vector<Case> cases = {
      {0, "invalid length 0, expected struct RunFact with 20 elements"},
      {15, "invalid length 17, expected struct RunFact with 20 elements"},
      {16, "invalid length 17, expected struct RunFact with 20 elements"},
      {18, "invalid length 18, expected struct RunFact with 20 elements"},
      {19, "invalid length 19, expected struct RunFact with 20 elements"},
  };
  for (const Case& c : cases) {
    const auto read = deserialize_run_fact_seq(prefix(c.length));
    ASSERT_FALSE(read.has_value()) << c.length;
    EXPECT_EQ(read.error(), c.error);
  }
  boost::json::array longer = all;
  // The extra element is refused even though it is null.
  longer.emplace_back(nullptr);
  const auto too_long = deserialize_run_fact_seq(longer);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "invalid length 21, expected fewer elements in array");

  const auto text = read_run_fact(boost::json::value("r1"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "invalid type: string \"r1\", expected struct RunFact");
}

TEST(RunFact, SetStageChangesOnlyStageStageSinceAndProgressAt) {
  RunFact run = full_run();
  run.stage = Stage::reading;
  // Copied before the call, so comparing whole records shows that no other field moved. The run
  // already has an end time, outcome and error, and set_stage must leave them alone.
  RunFact expected = run;
  run.set_stage(Stage::storing, "2030-01-01T00:00:00.000Z");
  expected.stage = Stage::storing;
  expected.stage_since = "2030-01-01T00:00:00.000Z";
  expected.progress_at = "2030-01-01T00:00:00.000Z";
  EXPECT_EQ(run, expected);
}

TEST(RunFact, EnumerationsHaveTheirWrittenAndShownNames) {
  EXPECT_EQ(reason_name(Reason::first_build), "first-build");
  EXPECT_EQ(reason_name(Reason::schedule), "schedule");
  EXPECT_EQ(stage_name(Stage::synthesizing), "synthesizing");
  EXPECT_EQ(stage_display_name(Stage::synthesizing), "Synthesizing");
  EXPECT_EQ(stage_display_name(Stage::credential), "Credential");
  EXPECT_EQ(outcome_name(Outcome::cancelled), "cancelled");
  // Each reason must read back from the name it is written with, so the two mappings can't drift
  // apart.
  for (const Reason reason : {Reason::first_build, Reason::push, Reason::focus, Reason::retry, Reason::schedule}) {
    const auto read = read_reason(boost::json::value(reason_name(reason)));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, reason);
  }
  const auto push = read_reason(stored_json(R"({"push":null})"));
  ASSERT_TRUE(push.has_value()) << push.error();
  EXPECT_EQ(*push, Reason::push);
  // Names are matched by case, as the written form is lower case.
  EXPECT_FALSE(read_reason(boost::json::value("Push")).has_value());
}

}  // namespace
}  // namespace zelto::runner

namespace zelto::runner {
namespace {

TEST(RunFactParts, PositionalRetryRateAndCountsReadByTheirElements) {
  struct Case {
    std::string_view key;
    std::string_view value;
    std::string_view error;  // empty: reads
  };
  // Unlike counts, Retry and Rate have no element that may be left off the end, so [3] and [2]
  // fail at length 1. An enumeration has no array form: ["push"] is refused where {"push":null}
  // reads.
  const std::vector<Case> cases = {
      {"retry", R"([3,"2025-03-04T05:06:07.089Z"])", ""},
      {"retry", "[3]", "invalid length 1, expected struct Retry with 2 elements"},
      {"retry", R"([3,"t","x"])", "invalid length 3, expected fewer elements in array"},
      {"rate", "[2,0.5]", ""},
      {"rate", "[2]", "invalid length 1, expected struct Rate with 2 elements"},
      {"counts", "[-1,0,0,0,0,0,0,0,0]", "invalid value: integer `-1`, expected u64"},
      {"counts", "[0,1.5,0,0,0,0,0,0,0]", "invalid type: floating point `1.5`, expected u64"},
      {"counts", "[0,0,0,0,0,0,0,0,0,0]", "invalid length 10, expected fewer elements in array"},
      {"reason", R"({"push":null})", ""},
      {"reason", R"("Push")",
       "unknown variant `Push`, expected one of `first-build`, `push`, `focus`, `retry`, `schedule`"},
      {"reason", "[\"push\"]", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    const auto read = read_run_fact(with_member(c.key, c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.key << " " << c.value << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.key << " " << c.value;
      EXPECT_EQ(read.error(), c.error) << c.key << " " << c.value;
    }
  }
  // The table checks just that these forms read; here the values are compared too, so elements
  // taken in the wrong order would show.
  const auto retry = read_run_fact(with_member("retry", R"([3,"2025-03-04T05:06:07.089Z"])"));
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->retry, (Retry{3, "2025-03-04T05:06:07.089Z"}));
  const auto rate = read_run_fact(with_member("rate", "[2,0.5]"));
  ASSERT_TRUE(rate.has_value());
  EXPECT_EQ(rate->rate, (Rate{2.0, 0.5}));
  // The array form is not kept: the integer 2 is held as a float and comes out as 2.0 in the
  // object form with its keys.
  EXPECT_EQ(compact_text(serialize_run_fact(*rate)).find(R"("rate":{"readPerMin":2.0,"aiReadPerMin":0.5})") !=
                std::string::npos,
            true);
}

TEST(RecordReading, AValueFoundIsNamedByItsKindAndText) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"7.0", "floating point `7.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e300", "floating point `1e300`"},
      {R"("say \"hi\"\\\n\t\r\u0000\u001f\u00e9")", "string \"say \\\"hi\\\"\\\\\\n\\t\\r\\0\\u{1f}\xC3\xA9\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(unexpected_value_text(stored_json(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace zelto::runner
