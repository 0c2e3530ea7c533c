/*
 * Checks how envelope values travel from raw input to ledger rows and back. Raw values are trimmed
 * and validated first, with a count of what was dropped; the surviving values become rows keyed by
 * artifact, and the readers then pick one row per artifact from that key's history. The pick rests
 * on message identity and send time, so a row's place in the history matters as much as its
 * content. Tests on stored rows write through a runtime and its log, while the pure pick and parse
 * tests build their rows from JSON text.
 */
#include "kl/d2/intake/envelope.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kTestNowText;
using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

Participant to(std::string handle) { return {std::move(handle), AddressHeader::to}; }

// One table row: `given` goes through the parser and must equal `kept` as a whole, so a value
// missing from `kept` has to be absent from the result too.
struct ValuesCase {
  std::string name;
  EnvelopeValues given;
  EnvelopeValues kept;
  // Counts dropped values, not lost entries: cutting 300 participants to 256 adds 1, not 44.
  std::uint64_t dropped;
};

TEST(ParseEnvelopeValues, KeepsUsableValuesAndCountsTheRest) {
  std::vector<Participant> three_hundred(300, to(" a@x.org "));
  // Shows that the cut to 256 comes before the blank check: of the first 256 entries one is blank,
  // so 255 stay, and the count is 2, one for the cut and one for the blank handle. Checking blanks
  // first would keep 256.
  std::vector<Participant> first_empty = three_hundred;
  first_empty[0].handle = "  ";
  // A composite value can lose a part or fall whole. A source or list without its id goes entirely
  // and counts once, a bad list address costs only the address, and a blank source thread becomes
  // absent without being counted. The send time is trimmed here but not yet rewritten to its
  // stored form.
  const ValuesCase cases[] = {
      {"sent_at kept as given", {.sent_at = " 2024-05-01T10:00:00Z "}, {.sent_at = "2024-05-01T10:00:00Z"}, 0},
      {"sent_at with space", {.sent_at = "2024-05-01 10:00:00"}, {}, 1},
      {"sent_at words", {.sent_at = "yesterday"}, {}, 1},
      {"sent_at out of range", {.sent_at = "2024-13-45T10:00:00Z"}, {}, 1},
      {"blank thread", {.thread_key = "   "}, {}, 1},
      {"long thread", {.thread_key = std::string(1025, 't')}, {}, 1},
      {"300 participants", {.participants = three_hundred},
       {.participants = std::vector<Participant>(256, to("a@x.org"))}, 1},
      {"first handle empty", {.participants = first_empty},
       {.participants = std::vector<Participant>(255, to("a@x.org"))}, 2},
      {"no participant usable", {.participants = std::vector<Participant>{to("")}}, {}, 1},
      {"source without id", {.source = MailSource{"gmail", "", "t"}}, {}, 1},
      {"source with blank thread", {.source = MailSource{" gmail ", " m1 ", " "}},
       {.source = MailSource{"gmail", "m1", std::nullopt}}, 0},
      {"list with bad address", {.list = MailList{" l1 ", "not an address"}}, {.list = MailList{"l1", std::nullopt}}, 1},
      {"list address made canonical", {.list = MailList{"l1", "<News+x@Example.com>"}},
       {.list = MailList{"l1", "news@example.com"}}, 0},
      {"list without id", {.list = MailList{"", "a@x.org"}}, {}, 1},
      {"caller class carried", {.caller_class = CallerClass::not_bulk}, {.caller_class = CallerClass::not_bulk}, 0},
  };
  for (const ValuesCase& c : cases) {
    ParsedEnvelopeValues parsed = parse_envelope_values(c.given);
    EXPECT_EQ(parsed.dropped, c.dropped) << c.name;
    EXPECT_TRUE(parsed.values == c.kept) << c.name;
  }
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own runtime
// and can reuse short refs such as "r" without meeting rows of another test.
class EnvelopeRows : public ::testing::Test {
 protected:
  // Sends the values through the parser before the writer, as a one-item batch, and returns how
  // many rows were written.
  std::uint64_t write(std::string ref, EnvelopeValues values) {
    std::vector<EnvelopeItem> items{{std::move(ref), parse_envelope_values(std::move(values)).values}};
    auto written = write_envelope_rows(rt_.runtime(), items);
    // A failed write also returns 0 below, the same number as "nothing changed", so this
    // expectation is what tells the two apart in tests that expect 0.
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
    return written.value_or(0);
  }
  TestRuntime rt_;
};

// The input time carries a +02:00 offset, so 12:00 must be stored as 10:00 UTC with milliseconds.
TEST_F(EnvelopeRows, StoresTheEcmascriptTimeAndTheDerivedStamp) {
  EXPECT_EQ(write("d2:artifact:abc", {.sent_at = "2024-05-01T12:00:00+02:00",
                                      .participants = std::vector<Participant>{{"Ann <a@x.org>", AddressHeader::from}},
                                      .thread_key = "t1",
                                      .source = MailSource{"gmail", "m1", "th1"},
                                      .list = MailList{"l1", "l@x.org"}}),
            1u);
  // Compares the whole row text, which fixes member order as well as values. The key holds the ref
  // with its colons turned into hyphens, while `artifact_ref` keeps the ref unchanged. Doubled
  // braces are literal braces to fmt; the two single pairs take the actor and the time.
  EXPECT_EQ(written_text(*rt_.log().rows().back()),
            fmt::format(R"({{"_key":"d2:artifact-envelope:d2-artifact-abc","_schema":"artifact-envelope",)"
                        R"("_version":2,"_projection_version":1,"_actor":"{}","_created_at":"{}",)"
                        R"("_intent_id":"d2-artifact-envelope","_epistemic":"derived","artifact_ref":"d2:artifact:abc",)"
                        R"("sent_at":"2024-05-01T10:00:00.000Z","participants":[{{"handle":"Ann <a@x.org>","role":"from"}}],)"
                        R"("thread_key":"t1","source_provider":"gmail","source_id":"m1","source_thread_id":"th1",)"
                        R"("list_id":"l1","list_address":"l@x.org"}})",
                        rt_.actor_id(), kTestNowText));
}

TEST_F(EnvelopeRows, WritesOnlyWhatChanges) {
  EXPECT_EQ(write("r", {.sent_at = "2024-05-01T10:00:00Z"}), 1u);
  EXPECT_EQ(write("r", {.sent_at = "2024-05-01T10:00:00Z"}), 0u);
  // Neither this envelope nor the stored one names a message, so the differing values are appended
  // as a new row even though the send time is gone.
  EXPECT_EQ(write("r", {.thread_key = "new"}), 1u);
  EXPECT_EQ(write("r", {}), 0u);  // no value at all: no row
  // The history holds every row under the key: four calls, of which the first and third wrote.
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:artifact-envelope:r").size(), 2u);

  EXPECT_EQ(write("s", {.sent_at = "2024-05-01T10:00:00Z", .source = MailSource{"gmail", "m1", std::nullopt}}), 1u);
  EXPECT_EQ(write("s", {.sent_at = "2024-05-01T10:00:00Z", .source = MailSource{"gmail", "m1", std::nullopt}}), 0u);
  // An envelope without a source never replaces one that names its message.
  EXPECT_EQ(write("s", {.sent_at = "2024-04-01T10:00:00Z"}), 0u);
  // The sourced row from the first "s" write is still the one read back, although the refused
  // envelope had an earlier send time.
  EXPECT_EQ(artifact_envelope(rt_.log().index(), "s")->source_id, "m1");
}

// Message a arrives at 10:00 and again at 11:00, message b at 09:00 in between. All three writes
// add a row, so the history has indexes 0, 1 and 2.
TEST_F(EnvelopeRows, PicksTheEarliestArrivalPerMessage) {
  write("r", {.sent_at = "2024-05-01T10:00:00Z", .source = MailSource{"A", "a", std::nullopt}});
  write("r", {.sent_at = "2024-05-01T09:00:00Z", .source = MailSource{"B", "b", std::nullopt}});
  write("r", {.sent_at = "2024-05-01T11:00:00Z", .source = MailSource{"A", "a", std::nullopt}});
  auto rows = rt_.log().index().rows_for_key("d2:artifact-envelope:r");
  ASSERT_EQ(rows.size(), 3u);
  auto pick = pick_envelope(rows);
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(pick->chosen, 1u);
  // Rows are grouped by message before times are compared, and a message's newest row speaks for
  // it. Message a is therefore index 2 with 11:00; index 0 is superseded and appears nowhere in
  // the pick.
  EXPECT_EQ(pick->others, std::vector<std::size_t>{2});

  auto found = find_artifact_envelope(rt_.log().index(), "r");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->envelope.source_provider, "B");
  ASSERT_EQ(found->others.size(), 1u);
  // The other delivery is rendered with the time of its newest row, and the absent thread id is
  // left out instead of written as null.
  EXPECT_EQ(js::js_stringify(artifact_delivery_json(found->others[0])),
            R"({"source_provider":"A","source_id":"a","sent_at":"2024-05-01T11:00:00.000Z"})");

  auto chosen = envelopes_by_artifact(rt_.log().index());
  ASSERT_EQ(chosen.size(), 1u);
  // The map must hold the chosen row, index 1, and not the last row written under the key.
  EXPECT_EQ(chosen.entries()[0].second, rows[1]);
}

TEST(PickEnvelope, WithoutMessageIdsTheNewestWinsAndTimesCompareAsDates) {
  using ovik_kl::testing::shared_row;
  std::vector<core::fsl::SharedRow> unsourced = {shared_row(R"({"sent_at":"2024-01-01T00:00:00Z"})"),
                                                 shared_row(R"({"sent_at":"2025-01-01T00:00:00Z"})")};
  // Index 1 is both the later dated and the last in order. The earliest-arrival rule for rows that
  // name a message would have given index 0.
  EXPECT_EQ(pick_envelope(unsourced)->chosen, 1u);
  EXPECT_FALSE(pick_envelope({}).has_value());
  // A valid time beats a missing one; a tie keeps the first.
  std::vector<core::fsl::SharedRow> mixed = {shared_row(R"({"source_id":"1"})"),
                                             shared_row(R"({"source_id":"2","sent_at":"2024-01-01T00:00:00Z"})"),
                                             shared_row(R"({"source_id":"3","sent_at":"2024-01-01T00:00:00.000Z"})")};
  // Indexes 1 and 2 hold the same instant in two spellings. Compared as text, ".000Z" sorts before
  // "Z" and index 2 would win; compared as dates they tie and index 1 stays.
  auto pick = pick_envelope(mixed);
  EXPECT_EQ(pick->chosen, 1u);
  EXPECT_EQ(pick->others, (std::vector<std::size_t>{0, 2}));
}

// Five entries go in and two come out. Handle and role are both trimmed, so " bcc " is accepted,
// but the role is case-sensitive, so "From" is not. The empty handle and the bare string are
// skipped without spoiling their neighbours.
TEST(ReadParticipants, KeepsWellFormedEntriesOnly) {
  auto payload = object_of(
      R"({"participants":[{"handle":" a@x.org ","role":"to"},{"handle":"b@x.org","role":"From"},)"
      R"({"handle":"","role":"cc"},"c@x.org",{"handle":"d@x.org","role":" bcc "}],"sent_at":5})");
  ArtifactEnvelopeRow row = parse_envelope_row(payload);
  // A send time of the wrong JSON type reads as absent and leaves the rest of the row readable.
  EXPECT_EQ(row.sent_at, std::nullopt);
  ASSERT_TRUE(row.participants.has_value());
  EXPECT_EQ(*row.participants,
            (std::vector<Participant>{{"a@x.org", AddressHeader::to}, {"d@x.org", AddressHeader::bcc}}));
  EXPECT_EQ(read_participants(nullptr), std::nullopt);
  auto none = object_of(R"({"participants":[{"handle":"x","role":"From"}]})");
  // When no entry survives, the result is absent, not an empty list, just as for a missing member.
  EXPECT_EQ(read_participants(none.if_contains("participants")), std::nullopt);
}


TEST(EnvelopeWriteFailure, StopsAtTheFirstRejectedRowAndKeepsTheRowsBefore) {
  TestRuntime rt;
  // A ledger that registered the envelope with a required send time refuses rows without
  // one: the registry keeps the ledger's definition over the program's.
  core::schemas::SchemaDefinition strict = core::schemas::find_schema_entry("ARTIFACT_ENVELOPE_V2")->definition;
  // The field is reached by position, so this depends on the send time being the second field of
  // the definition; the error text expected below confirms which field it hit.
  strict.fields[1]["required"] = true;
  rt.register_definition(strict, "d2-recognition-schema-reg-0001");

  // Given in the order c, b, a, yet afterwards a is stored and c is not. The writer thus goes by
  // ref order: a is written, b has no send time and is refused, and c is not reached.
  const std::vector<EnvelopeItem> items = {{"c", {.sent_at = "2024-05-01T10:00:00Z"}},
                                           {"b", {.thread_key = "t"}},
                                           {"a", {.sent_at = "2024-05-01T10:00:00Z"}}};
  auto written = write_envelope_rows(rt.runtime(), items);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "FSL write rejected: missing required field 'sent_at' for artifact-envelope/2");
  EXPECT_EQ(rt.log().index().rows_for_key("d2:artifact-envelope:a").size(), 1u);
  EXPECT_TRUE(rt.log().index().rows_for_key("d2:artifact-envelope:c").empty());
}

// The rows go in through `write_derived_row` directly, so the envelope writer's own rule on what
// may replace a row plays no part and all three reach the history.
TEST(Envelope, EnvelopeOfRowsIsTheChosenRow) {
  testing::TestRuntime rt({"ARTIFACT_ENVELOPE_V2"});
  auto write = [&](std::string_view payload) {
    RowDraft draft("d2:artifact-envelope:a1", "artifact-envelope", "d2-artifact-envelope", core::fsl::Epistemic::derived);
    draft.version = 2;
    draft.force = true;
    auto written = write_derived_row(rt.runtime(), std::move(draft).with_fields(object_of(payload)));
    // ASSERT_TRUE returns from the lambda only, so a failed write does not stop the test here; the
    // lambda must also return void for the macro to compile.
    ASSERT_TRUE(written.has_value()) << written.error().display();
  };
  write(R"({"artifact_ref":"a1","sent_at":"2025-03-08T10:00:00Z","source_provider":"gmail","source_id":"m2"})");
  // The earliest time sits in the middle, so picking simply the first or the last row would fail
  // the check.
  write(R"({"artifact_ref":"a1","sent_at":"2025-03-07T10:00:00Z","source_provider":"gmail","source_id":"m1"})");
  write(R"({"artifact_ref":"a1","sent_at":"2025-03-09T10:00:00Z","source_provider":"gmail","source_id":"m3"})");
  auto span = rt.log().index().rows_for_key("d2:artifact-envelope:a1");
  std::vector<core::fsl::SharedRow> rows(span.begin(), span.end());
  auto chosen = envelope_of_rows(rows);
  ASSERT_TRUE(chosen);
  // Compares addresses: the result must refer to the very row passed in, not to an equal copy.
  EXPECT_EQ(chosen->get(), rows[1].get());
  EXPECT_FALSE(envelope_of_rows({}));
}

}  // namespace
}  // namespace ovik_kl::d2
