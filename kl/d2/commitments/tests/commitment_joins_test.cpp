/*
 * Checks how commitments stated in a new batch of mails get joined to rows already on file, or are
 * set against them as contradictions. The fixture writes claims to a test ledger and keeps a
 * parallel record of them. Standing candidates go through joins_inputs, which filters them into
 * offered lines and lookup maps. Those inputs, together with a JSON answer, then go to
 * apply_joins_answer, and the tests read the effect back from the ledger as new claim versions,
 * tensions or abstentions. One test drives the row writer directly, without the fixture.
 */
#include "kl/d2/commitments/commitment_joins.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::object_of;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;

// The order matters: a ref's place here becomes its mail position (m1 is 0, m2 is 1, m3 is 2),
// which decides whether a row is earlier than a claim.
const std::vector<std::string> kBatch{"m1", "m2", "m3"};
const std::vector<std::string> kLater{"m4"};

const MailTexts kJoinMails{
    {"m1", "Bob,\nI will send the deck by Friday so you can review it.\nAna"},
    {"m2", "Ana,\nI will review the plan before the call.\nBob"},
    {"m3", "Bob,\nI will book the venue next week, as promised.\nAna"},
};

// Defaults describe a candidate that is an open commits-to with no object and no due date, so a
// test overrides just the field it is about.
StandingCandidate standing(std::string row, std::string committer, std::string mail, std::string sentence,
                           std::string kind = "commits-to") {
  return StandingCandidate{.predicate_kind = std::move(kind),
                           .sentence = std::move(sentence),
                           .mail_ref = std::move(mail),
                           .object = std::nullopt,
                           .due = std::nullopt,
                           .row_key = std::move(row),
                           .committer = std::move(committer),
                           .state = CommitmentState::open};
}

// A batch of three mails: Ana commits in m1 and m3, Bob in m2; "ana-old" is merged into
// Ana. The claims stand on the ledger as the claims apply wrote them.
class Joins : public ::testing::Test {
 protected:
  // The merge of "ana-old" into "ana" is set up twice, as ledger rows and in the MarkerIndex that
  // inputs_for hands over. Change both together, or the two views of who Ana is drift apart.
  Joins()
      : rt({"ENTITY_CLAIM_V6", "ABSTENTION_V1", "ABSTENTION_RETRY_V1", "CLAIM_TENSION_V1", "IDENTITY_MARKER_V1",
            "IDENTITY_MERGE_V1"}) {
    put_row(rt, "d2:identity:ana", "identity-marker",
            R"({"slug":"ana","label":"Ana Ruiz","kind":"identity","entity_kind":"person","status":"core","contains":[],)"
            R"("cited_ref":"m1","cited_quote":"Ana","cited_span":[0,3],"refs":["m1"],"worker_provider":"p"})",
            fsl::Epistemic::inferred);
    put_row(rt, "d2:identity-merge:ana-old", "identity-merge",
            R"({"synonym_slug":"ana-old","master_slug":"ana","rationale":"same address"})");
    // The calls run in listing order, not mail order: c5 of m3 comes before b1 of m2. Expected new
    // lines follow this listing, while answers are applied by mail position, so the tests can tell
    // the two orders apart.
    claim("c1", "ana", "Ana", "commits-to", "send the deck", "m1", "I will send the deck by Friday");
    claim("c5", "ana", "Ana", "commits-to", "book the venue", "m3", "I will book the venue next week");
    claim("b1", "bob", "Bob", "commits-to", "review the plan", "m2", "I will review the plan before the call");
    // Must stay the last claim: the test for batches without a commitment takes written.back() and
    // relies on getting this attribute.
    claim("n1", "ana", "Ana", "attribute", "is the lead", "m1", "so you can review it");
    MarkerRecord ana;
    ana.slug = "ana";
    ana.label = "Ana Ruiz";
    markers.markers.put("ana", ana);
    markers.merges.put("ana-old", "ana");
  }

  // Records one claim in two places, the ledger row and the WrittenClaim entry, from the same
  // arguments. Joining appends a further version of the ledger row under the same key, so a claim
  // missing from either place would not be joinable in these tests.
  void claim(std::string key, std::string subject, std::string label, std::string kind, std::string value,
             std::string ref, std::string quote, std::string attributes = "{}") {
    // The doubled braces are literal braces to fmt. Attributes are pasted in as raw JSON, so a
    // caller must pass a valid value; the other fields go through quoted().
    put_claim(rt, key,
              fmt::format(R"({{"subject_slug":{},"subject_label":{},"predicate_kind":{},"value":{},"cited_ref":{},)"
                          R"("cited_quote":{},"attributes":{}}})",
                          quoted(subject), quoted(label), quoted(kind), quoted(value), quoted(ref), quoted(quote),
                          attributes));
    written.push_back(WrittenClaim{.key = key,
                                   .predicate_kind = kind,
                                   .subject_slug = subject,
                                   .subject_label = label,
                                   .object_slug = "",
                                   .object_label = "",
                                   .settledness = "proposed",
                                   .value = value,
                                   .cited_quote = quote,
                                   .cited_ref = ref,
                                   .raw_temporal = std::nullopt});
  }

  // Gives a JSON string literal with its quotes and escapes, ready to drop into the payload
  // template.
  static std::string quoted(const std::string& text) { return js::js_stringify(boost::json::value(text)); }

  // Builds the inputs from the fixture's claims and a fixed candidate list. The view ignores the
  // query when choosing what to return, so anything absent from the result was dropped by
  // joins_inputs itself. An empty optional means there is nothing to put to the judge.
  std::optional<JoinsInputs> inputs_for(std::vector<StandingCandidate> candidates) {
    JoinsRequest request{.written_claims = written,
                         .batch_refs = kBatch,
                         .later_refs = kLater,
                         .markers = &markers,
                         .standing_view = [this, candidates](core::KlRuntime&, const StandingQuery& query) {
                           // Flattens the query into one line, so that a test can compare the
                           // whole request and count how often the view was asked.
                           asked.push_back(fmt::format("people {} excluded {} later {}",
                                                       fmt::join(query.people.texts(), ","),
                                                       fmt::join(query.excluded_mails.texts(), ","),
                                                       fmt::join(query.later_refs, ",")));
                           return candidates;
                         }};
    return joins_inputs(rt.runtime(), request);
  }

  // Offered rows: A and B on file from older mail, M1 stated in the batch's m1, and Bob's.
  JoinsInputs offered() {
    // ROW-B is filed under the merged slug and still counts as Ana's. ROW-LATER comes from m3, the
    // last mail of the batch, so it is not offered; the refusal test depends on that.
    std::optional<JoinsInputs> inputs = inputs_for({standing("ROW-A", "ana", "old-1", "Ana sends the slides"),
                                                    standing("ROW-B", "ana-old", "old-2", "Ana sends the deck"),
                                                    standing("ROW-M1", "ana", "m1", "Ana sends the deck by Friday"),
                                                    standing("ROW-LATER", "ana", "m3", "Ana books the venue"),
                                                    standing("ROW-BOB", "bob", "old-3", "Bob reviews the plan")});
    // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one. The exception still fails the calling test.
    if (!inputs) throw std::runtime_error("the fixture offers rows");
    return std::move(*inputs);
  }

  // The two fixed strings can be found again in the results: "openai" as the worker_provider of a
  // tension, and "d2-joins-v4-x" as the intent id of rewritten claims and abstentions.
  std::expected<std::uint64_t, core::GateError> apply(const JoinsInputs& inputs, std::string_view answer) {
    GroundingTexts mails(kJoinMails);
    return apply_joins_answer(rt.runtime(), "openai", "d2-joins-v4-x", object_of(answer), inputs, mails, folded);
  }

  // The newest `attributes.row` of a claim and how many rows the key holds.
  std::string joined(std::string_view key) {
    // The key must already have a row, since back() on an empty span is undefined. "3xROW-B" reads
    // as three versions, the newest on ROW-B; "1x" is a single version whose attributes hold no
    // row, and "-" stands for attributes that are not an object.
    std::span<const fsl::SharedRow> rows = rt.log().index().rows_for_key(key);
    const auto attributes = fsl::row_field_object(*rows.back(), "attributes");
    return fmt::format("{}x{}", rows.size(), attributes ? fsl::row_field_text(*attributes, "row") : "-");
  }

  // Renders the current abstentions as intent|subject|reason|detail, so one string comparison
  // covers the refusal code, its wording and the order of the refusals.
  std::vector<std::string> abstentions() {
    std::vector<std::string> lines;
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(rt.log().index(), "abstention"))
      lines.push_back(fmt::format("{}|{}|{}|{}", fsl::row_intent_id(*row), fsl::row_field_text(*row, "subject"),
                                  fsl::row_field_text(*row, "reason"), fsl::row_field_text(*row, "detail")));
    return lines;
  }

  TestRuntime rt;
  MarkerIndex markers;
  std::vector<WrittenClaim> written;
  // One entry for each time the standing view was called; its size shows whether the view was
  // consulted at all.
  std::vector<std::string> asked;
  std::uint64_t folded = 0;
};

TEST_F(Joins, StandingLinesKeepOnlyOfferableCommitmentRows) {
  // Uses the merged slug together with a declined state: neither keeps a row from being offered.
  StandingCandidate declined = standing("ROW-A", "ana-old", "old-1", "Ana sends the slides");
  declined.object = "Bob";
  declined.state = CommitmentState::declined;
  // A candidate of kind "due" is offered like a commits-to, whereas the "works-on" candidate below
  // is dropped.
  StandingCandidate unstated = standing("ROW-BOB", "bob", "old-3", "Bob reviews the plan", "due");
  unstated.due = "Friday";
  unstated.state = std::nullopt;
  StandingCandidate no_row = standing("", "ana", "old-4", "no row");
  no_row.row_key = std::nullopt;

  std::optional<JoinsInputs> inputs = inputs_for({
      declined,                                                 // kept: the merged committer is Ana
      no_row,                                                   // no row key
      standing("ROW-C", "", "old-5", "no committer"),           // no committer
      standing("ROW-D", "ana", "old-6", "works on it", "works-on"),
      standing("ROW-E", "carol", "old-7", "Carol is no NEW subject"),
      standing("ROW-A", "ana", "old-8", "a second candidate of one row"),
      standing("ROW-M1", "ana", "m1", "Ana sends the deck by Friday"),  // Ana's first mail
      standing("ROW-M2", "bob", "m2", "Bob commits in one mail only"),
      standing("ROW-M3", "ana", "m3", "Ana's later mail"),
      unstated,
  });
  ASSERT_TRUE(inputs);
  // Ana has two claims but is asked for once. m1 is not excluded, because Ana's claim in m3 may
  // still join a row stated there. m2 holds Bob's only commitment and m3 ends the batch, so no
  // later claim of the same committer could use their rows.
  EXPECT_EQ(asked, std::vector<std::string>{"people ana,bob excluded m2,m3 later m4"});

  // The subject is the marker's label where there is one, "Ana Ruiz", and otherwise the slug,
  // "bob". An absent object or state turns into empty text, while due stays optional. Of the two
  // ROW-A candidates the first wins, hence the sentence from old-1 and not old-8.
  const std::vector<JudgeStandingRow> standing_lines{
      {.row = "ROW-A", .subject = "Ana Ruiz", .object = "Bob", .sentence = "Ana sends the slides", .state = "declined", .due = std::nullopt},
      {.row = "ROW-M1", .subject = "Ana Ruiz", .object = "", .sentence = "Ana sends the deck by Friday", .state = "open", .due = std::nullopt},
      {.row = "ROW-BOB", .subject = "bob", .object = "", .sentence = "Bob reviews the plan", .state = "", .due = "Friday"},
  };
  EXPECT_EQ(inputs->standing_lines, standing_lines);
  // Here the subject is the label the claim itself carries, "Ana", not the marker's "Ana Ruiz".
  // The attribute n1 is left out.
  const std::vector<JudgeNewRow> new_lines{
      {.claim = "c1", .subject = "Ana", .object = "", .sentence = "send the deck", .settledness = "proposed", .due = std::nullopt, .quote = "I will send the deck by Friday"},
      {.claim = "c5", .subject = "Ana", .object = "", .sentence = "book the venue", .settledness = "proposed", .due = std::nullopt, .quote = "I will book the venue next week"},
      {.claim = "b1", .subject = "Bob", .object = "", .sentence = "review the plan", .settledness = "proposed", .due = std::nullopt, .quote = "I will review the plan before the call"},
  };
  EXPECT_EQ(inputs->new_lines, new_lines);
  using Texts = std::vector<std::pair<std::string, std::string>>;
  // Committers are stored after merging, so ROW-A, filed under "ana-old", maps to "ana" and
  // compares equal to the subject of c1 and c5.
  EXPECT_EQ(inputs->standing_committers.entries(), (Texts{{"ROW-A", "ana"}, {"ROW-M1", "ana"}, {"ROW-BOB", "bob"}}));
  EXPECT_EQ(inputs->standing_mails.entries(), (Texts{{"ROW-A", "old-1"}, {"ROW-M1", "m1"}, {"ROW-BOB", "old-3"}}));
  using Positions = std::vector<std::pair<std::string, std::size_t>>;
  // Only an offered row stated in the batch has a position. ROW-A and ROW-BOB come from older
  // mail, so they have no entry here.
  EXPECT_EQ(inputs->row_positions.entries(), (Positions{{"ROW-M1", 0}}));
  EXPECT_EQ(inputs->mail_positions.entries(), (Positions{{"m1", 0}, {"m2", 1}, {"m3", 2}}));
  EXPECT_EQ(inputs->new_claims.size(), 3u);
}

// Covers two ways to end without inputs. Carol commits to nothing in the batch, so her candidate
// is dropped after the view was asked. With no commitment claim left, the function stops before
// asking.
TEST_F(Joins, NoNewCommitmentOrNoSurvivingCandidateMeansNoCall) {
  EXPECT_FALSE(inputs_for({standing("ROW-E", "carol", "old", "Carol")}));
  EXPECT_EQ(asked.size(), 1u);
  written = {written.back()};  // the attribute claim alone
  EXPECT_FALSE(inputs_for({standing("ROW-A", "ana", "old", "Ana")}));
  EXPECT_EQ(asked.size(), 1u);  // the standing view was not asked
}

// Trace: c1 moves to ROW-A, then to ROW-B, which leaves a redirect from A to B. c5 names ROW-A,
// follows the redirect and lands on ROW-B. The padded " c1 " still matches its claim, and the two
// c1 elements, equal in mail position, keep the order of the answer.
TEST_F(Joins, JoinsFollowTheRedirectsOfTheirAnswerInMailOrder) {
  const JoinsInputs inputs = offered();
  // c5 is listed first but stated in the batch's last mail, so it is applied last and
  // follows c1's move from A on to B.
  auto count = apply(inputs, R"({"joins":[{"claim":"c5","row":"ROW-A"},{"claim":" c1 ","row":"ROW-A"},)"
                             R"({"claim":"c1","row":"ROW-B"}]})");
  ASSERT_TRUE(count) << count.error().display();
  // Counts rows written, not claims moved: two for c1 and one for c5. With the original row of
  // each, that gives the 3x and 2x below.
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(joined("c1"), "3xROW-B");
  EXPECT_EQ(joined("c5"), "2xROW-B");
  EXPECT_TRUE(abstentions().empty());

  // The rewritten row keeps the claim's fields in order, its schema version, with `row` set.
  fsl::RowView row = *rt.log().index().rows_for_key("c1").back();
  EXPECT_EQ(fsl::row_intent_id(row), "d2-joins-v4-x");
  EXPECT_EQ(js::as_non_negative_integer(row.at("_version")), 6u);
  EXPECT_EQ(fsl::row_field_text(row, "_epistemic"), "inferred");
  EXPECT_EQ(js::js_stringify(row.at("attributes")), R"({"row":"ROW-B"})");

  // Joining again to where the claim stands writes and records nothing.
  const std::size_t rows = rt.log().rows().size();
  // The comparison with the claim's present row is made in apply_joins_answer;
  // write_claim_join_row alone would append another version.
  count = apply(inputs, R"({"joins":[{"claim":"c1","row":"ROW-B"}]})");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(rt.log().rows().size(), rows);
}

// Each element but the last fails a different way: not an object, an unknown claim, a row that was
// not offered, another person's row, and a row of the claim's own mail. Both c1 and ROW-M1 are at
// position 0, which is not earlier; c5 is at position 2 and passes. A contradictions value that is
// not an array is passed over without an abstention.
TEST_F(Joins, ElementsThatFailACheckAreRefusedWithTheirCode) {
  const JoinsInputs inputs = offered();
  auto count = apply(inputs, R"({"joins":[7,{"claim":"nope","row":"ROW-X"},{"claim":"c1","row":"ROW-LATER"},)"
                             R"({"claim":"b1","row":"ROW-A"},{"claim":"c1","row":"ROW-M1"},{"claim":"c5","row":"ROW-M1"}],)"
                             R"("contradictions":"none"})");
  ASSERT_TRUE(count) << count.error().display();
  // Only c5 moves: a row of an earlier mail of the batch passes the position check.
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(joined("c5"), "2xROW-M1");
  EXPECT_EQ(joined("c1"), "1x");
  // Refusals follow mail order as well: b1 is named before c1's ROW-M1 in the answer, but m2 comes
  // after m1, so its refusal is last.
  EXPECT_EQ(abstentions(),
            (std::vector<std::string>{
                "d2-joins-v4-x|row:(none)|malformed-output|unknown-claim: the judge named claim (none), which this thread did not state",
                "d2-joins-v4-x|row:ROW-X|malformed-output|unknown-claim: the judge named claim nope, which this thread did not state",
                "d2-joins-v4-x|row:ROW-LATER|malformed-output|row-not-offered: a commits-to on \"Ana\" named row ROW-LATER; the claim keeps its own row",
                "d2-joins-v4-x|row:ROW-M1|malformed-output|row-not-earlier: a commits-to on \"Ana\" named row ROW-M1 of its own or a later mail; the claim keeps its own row",
                "d2-joins-v4-x|row:ROW-A|malformed-output|row-committer-differs: a commits-to on \"Bob\" named row ROW-A; the claim keeps its own row",
            }));
}

// The join fails on the committer and the contradiction on an unknown claim, so both lists are
// checked. Comparing the schemas of all rows added since the start also proves that no claim
// version or tension slipped in.
TEST_F(Joins, AnAnswerOfRefusalsOnlyWritesAbstentionsOnly) {
  const JoinsInputs inputs = offered();
  const std::size_t before = rt.log().rows().size();
  auto count = apply(inputs, R"({"joins":[{"claim":"b1","row":"ROW-A"}],"contradictions":[{"claim":"nope","row":"ROW-B"}]})");
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 0u);
  // A refusal is not counted toward settling: no abstention-retry row goes with it.
  std::vector<std::string> kinds;
  for (const fsl::SharedRow& row : rt.rows_after(before)) kinds.emplace_back(fsl::row_schema(*row));
  EXPECT_EQ(kinds, (std::vector<std::string>{"abstention", "abstention"}));
}

// Shows that the new version is built from the newest row alone: c6 has an older row with value
// "old", and nothing of it comes back. The schema version is carried over from that row, 6 or 2,
// instead of being raised to the latest.
TEST(ClaimJoinRow, WritesANewVersionOfTheNewestRowWithTheRowReference) {
  TestRuntime rt({});
  // Loose definitions, so that rows of any version and field set pass the gate.
  for (std::uint64_t version : {2u, 6u}) testing::accept_any_fields(rt, "entity-claim", version);
  put_row(rt, "c6", "entity-claim", R"({"value":"old","attributes":{"row":"older"}})", fsl::Epistemic::inferred, 6);
  put_row(rt, "c6", "entity-claim", R"({"value":"x","attributes":{"name":"n","row":"old","k":1},"realm":"r"})",
          fsl::Epistemic::inferred, 6);
  put_row(rt, "c2", "entity-claim", R"({"value":"y"})", fsl::Epistemic::derived, 2);
  put_row(rt, "c-flat", "entity-claim", R"({"value":"z","attributes":"none"})", fsl::Epistemic::inferred, 2);

  struct Case {
    std::string_view key;
    std::uint64_t version;
    std::string payload;
  };
  const Case cases[] = {
      // The newest row's fields in their order; `row` replaced where it stood.
      {"c6", 6, R"({"value":"x","attributes":{"name":"n","row":"r-9","k":1},"realm":"r"})"},
      // No `attributes`: a fresh one is appended last.
      {"c2", 2, R"({"value":"y","attributes":{"row":"r-9"}})"},
      // `attributes` that is not an object is replaced in place.
      {"c-flat", 2, R"({"value":"z","attributes":{"row":"r-9"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto written = write_claim_join_row(rt.runtime(), "joins-1", c.key, "r-9");
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_TRUE(*written);
    fsl::RowView row = *rt.log().index().rows_for_key(c.key).back();
    EXPECT_EQ(fsl::row_version(row), c.version);
    // The mark is set by the writer, not copied: c2 was stored as derived and its new version is
    // inferred.
    EXPECT_EQ(fsl::row_field_text(row, "_epistemic"), "inferred");
    EXPECT_EQ(fsl::row_intent_id(row), "joins-1");
    EXPECT_EQ(ovik_kl::testing::payload_text(row), c.payload);
  }

  // The same row again is still written: the writer does not skip on the version.
  const std::size_t rows = rt.log().rows().size();
  ASSERT_TRUE(write_claim_join_row(rt.runtime(), "joins-1", "c6", "r-9"));
  EXPECT_EQ(rt.log().rows().size(), rows + 1);

  // A key without rows is not an error: the call succeeds with false and appends nothing, so
  // callers must look at the value as well as at has_value().
  auto none = write_claim_join_row(rt.runtime(), "joins-1", "missing", "r-9");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(rt.log().rows().size(), rows + 1);
}

// An accepted contradiction leaves the claim on its own row and is not included in the returned
// count, which stays 0. b1 is refused on the committer alone, since m2 does come after ROW-M1's
// mail.
TEST_F(Joins, AcceptedContradictionsBecomeTensionsAndRefusedOnesAbstentions) {
  const JoinsInputs inputs = offered();
  auto count = apply(inputs, R"({"contradictions":[{"claim":"c1","row":"ROW-A","why":" slides, not the deck "},)"
                             R"({"claim":"c5","row":"ROW-B","why":""},{"claim":"b1","row":"ROW-M1","why":"x"}]})");
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 0u);
  std::vector<std::string> tensions;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(rt.log().index(), "claim-tension")) {
    boost::json::object payload;
    // Leaves out the underscore fields and the quote's span, so the comparison covers just the
    // tension's own content.
    for (const auto& member : *row)
      if (!member.key().starts_with("_") && member.key() != "cited_span")
        payload.emplace(member.key(), member.value().to_json());
    tensions.push_back(js::js_stringify(payload));
  }
  // The claim is the first side and the standing row the second, whose sentence is also the topic.
  // The trimmed reason follows in brackets, and an empty one adds no brackets. One literal uses
  // the delimiter x because its text contains a bracket followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(tensions,
            (std::vector<std::string>{
                R"({"topic":"Ana sends the slides","status":"unresolved","sides":[{"cited_ref":"m1","summary":"send the deck"},)"
                R"x({"cited_ref":"old-1","summary":"Ana sends the slides (slides, not the deck)"}],"cited_ref":"m1",)x"
                R"("cited_quote":"I will send the deck by Friday","worker_provider":"openai"})",
                R"({"topic":"Ana sends the deck","status":"unresolved","sides":[{"cited_ref":"m3","summary":"book the venue"},)"
                R"({"cited_ref":"old-2","summary":"Ana sends the deck"}],"cited_ref":"m3",)"
                R"("cited_quote":"I will book the venue next week","worker_provider":"openai"})",
            }));
  EXPECT_EQ(abstentions(), std::vector<std::string>{
                               "d2-joins-v4-x|row:ROW-M1|malformed-output|row-committer-differs: a commits-to on \"Bob\" "
                               "named row ROW-M1; the claim keeps its own row"});
}

}  // namespace
}  // namespace ovik_kl::d2
