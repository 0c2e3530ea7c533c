/*
 * Checks the records that go into prompts, from their exact JSON text to how they are gathered
 * from stored rows. The writers are compared as whole strings, so member order and omitted members
 * are pinned along with the values. The other tests build rows through a runtime and check
 * grouping by statement, the sent time of an artifact and the reduction of rows to the latest per
 * key.
 */
#include "kl/d2/claims/prompt_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_claim;
using testing::TestRuntime;

// The name is printed when a comparison fails, since the cases share one loop.
struct LineCase {
  const char* name;
  std::string produced;
  std::string expected;
};

TEST(PromptRecords, EachRecordWritesItsMembersInOrderAndLeavesOutAbsentOnes) {
  // The three trailing optionals are empty and vanish from the JSON, whereas the empty alias and
  // handle lists are still written as empty arrays.
  const KnownEntry bare{"a", "A", "person", {}, {}, std::nullopt, std::nullopt, std::nullopt};
  const KnownEntry full{"mira", "Mira", "person", {"M."}, {"mira@olvane.io"}, "olvane", "VP", 4};
  const JudgeNewRow undated{"d2:claim:k", "ana", "ben", "Ana sends Ben the deck.", "proposed", std::nullopt, "the deck"};
  // Copied from the undated row so that the two cases differ only in due, which must appear
  // between settledness and quote.
  JudgeNewRow dated = undated;
  dated.due = "by Friday";
  // A standing row writes its key as "row" and its status as "state", where a new row uses "claim"
  // and "settledness".
  const JudgeStandingRow standing{"d2:claim:s", "ana", "ben", "Ana sends Ben the deck.", "committed", "Monday"};
  const std::vector<LineCase> cases{
      {"known entry without org, card, sent", prompt_row_json(bare),
       R"({"slug":"a","label":"A","entity_kind":"person","aliases":[],"handles":[]})"},
      {"known entry with every member", prompt_row_json(full),
       R"({"slug":"mira","label":"Mira","entity_kind":"person","aliases":["M."],"handles":["mira@olvane.io"],)"
       R"("org":"olvane","card":"VP","sent":4})"},
      {"new row without due", prompt_row_json(undated),
       R"({"claim":"d2:claim:k","subject":"ana","object":"ben","sentence":"Ana sends Ben the deck.",)"
       R"("settledness":"proposed","quote":"the deck"})"},
      {"new row with due before quote", prompt_row_json(dated),
       R"({"claim":"d2:claim:k","subject":"ana","object":"ben","sentence":"Ana sends Ben the deck.",)"
       R"("settledness":"proposed","due":"by Friday","quote":"the deck"})"},
      {"standing row", prompt_row_json(standing),
       R"({"row":"d2:claim:s","subject":"ana","object":"ben","sentence":"Ana sends Ben the deck.",)"
       R"("state":"committed","due":"Monday"})"},
      {"known project", prompt_row_json(KnownProject{"kv-7", "KV-7", {"the terminal"}, "a card"}),
       R"({"slug":"kv-7","label":"KV-7","aliases":["the terminal"],"card":"a card"})"},
      {"owner line", prompt_row_json(OwnerLine{"me", "Me", {"me@x.org"}}),
       R"({"slug":"me","label":"Me","handles":["me@x.org"]})"},
      {"sentence", js::js_stringify(sentence_json(PromptSentence{"He \"said\" it.", {"c1", "c2"}})),
       R"({"text":"He \"said\" it.","claim_refs":["c1","c2"]})"},
      {"marker alias", js::js_stringify(record_json(MarkerAlias{"Mira C.", "m1", "Mira C. wrote", {"m1", "m2"}})),
       R"({"label":"Mira C.","cited_ref":"m1","cited_quote":"Mira C. wrote","refs":["m1","m2"]})"},
      {"role candidate", js::js_stringify(record_json(CommitmentRoleCandidate{"c0", "m1", "{}", {"q"}})),
       R"({"id":"c0","cited_ref":"m1","statement":"{}","quotes":["q"]})"},
      {"role identity name", js::js_stringify(record_json(RoleIdentityName{"Ana", {"A."}, {"ana@x.org"}})),
       R"({"label":"Ana","aliases":["A."],"handles":["ana@x.org"]})"},
      {"authored by an actor", js::js_stringify(record_json(AuthoredBy{"owner", std::nullopt})),
       R"({"actor":"owner"})"},
      {"authored by an agent", js::js_stringify(record_json(AuthoredBy{"owner", core::AgentInfo{"scout", "1.2"}})),
       R"({"actor":"owner","agent":{"name":"scout","version":"1.2"}})"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(c.produced, c.expected) << c.name;
}

TEST(PromptRecords, MarkerNamesAreLabelThenAliasesThenHandlesWithDuplicatesKept) {
  const std::vector<MarkerAlias> aliases{{"Mira", "m1", "q", {}}, {"M. Castell", "m2", "q", {}}};
  const std::vector<std::string> handles{"mira@olvane.io", "Mira"};
  // "Mira" appears three times, as label, alias and handle, and each one is kept; a caller that
  // needs distinct names has to reduce the list itself.
  EXPECT_EQ(marker_names("Mira", aliases, handles),
            (std::vector<std::string>{"Mira", "Mira", "M. Castell", "mira@olvane.io", "Mira"}));
}

class ClaimRowViews : public ::testing::Test {
 protected:
  TestRuntime rt_{{"ENTITY_CLAIM_V6"}};
};

TEST_F(ClaimRowViews, RowsWithOneStatementShareAViewAndCollectTheirDistinctQuotes) {
  // The same commitment stated by two rows that quote it differently, a third that
  // repeats the first quote, and rows the view must pass over.
  const std::string deck = R"("object_slug":"ben","attributes":{"counterparty_text":"Ben"})";
  // Positions in this vector are what the views report. The deck fragment gives three rows the
  // same statement, at 0, 2 and 6; the speculative row shares it too but must not be counted.
  std::vector<fsl::SharedRow> rows{
      put_claim(rt_, "c-first", "{" + deck + R"(,"cited_quote":"I will send the deck"})"),
      put_claim(rt_, "c-speculative", "{" + deck + R"(,"settledness":"speculative"})"),
      put_claim(rt_, "c-second", "{" + deck + R"(,"cited_quote":"the deck comes Friday"})"),
      put_claim(rt_, "c-due-blank", R"({"predicate_kind":"due","attributes":{"raw_temporal":"  "}})"),
      put_claim(rt_, "c-member", R"({"predicate_kind":"member-of"})"),
      put_claim(rt_, "c-due", R"({"predicate_kind":"due","attributes":{"raw_temporal":"by Friday"}})"),
      put_claim(rt_, "c-third", "{" + deck + R"(,"cited_quote":"I will send the deck"})"),
  };
  std::vector<ClaimRowView> views = claim_row_view(rows);
  // Seven rows come down to two views: the speculative row, the due row with a blank time and the
  // member-of row are passed over.
  ASSERT_EQ(views.size(), 2U);
  // The quote is not part of the statement, which is what lets rows with different quotes share a
  // view. The counterparty text is repeated at the top level after subject and object.
  EXPECT_EQ(views[0].statement,
            R"({"cited_ref":"mail-1","value":"send the deck","attributes":{"counterparty_text":"Ben"},)"
            R"("subject":"ana","object":"ben","counterparty_text":"Ben"})");
  // The row at 6 repeats the first quote: its position is recorded, but the quote is not listed a
  // second time.
  EXPECT_EQ(views[0].positions, (std::vector<std::size_t>{0, 2, 6}));
  EXPECT_EQ(views[0].quotes, (std::vector<std::string>{"I will send the deck", "the deck comes Friday"}));
  // A row without an object writes null for it, while an absent counterparty text is left out
  // altogether.
  EXPECT_EQ(views[1].statement,
            R"({"cited_ref":"mail-1","value":"send the deck","attributes":{"raw_temporal":"by Friday"},)"
            R"("subject":"ana","object":null})");
  EXPECT_EQ(views[1].positions, (std::vector<std::size_t>{5}));
  // The row gave no quote of its own, so this is the one put_claim fills in.
  EXPECT_EQ(views[1].quotes, (std::vector<std::string>{"q"}));
}

TEST(PromptRecords, ArtifactSentAtReadsTheEnvelopeAndIsEmptyWithoutOne) {
  TestRuntime rt;
  EnvelopeValues values;
  values.sent_at = "2024-01-14T09:30:00.000Z";
  // The item carries the values as parse_envelope_values returns them, not the raw struct.
  std::vector<EnvelopeItem> items{{"mail-1", parse_envelope_values(values).values}};
  auto written = write_envelope_rows(rt.runtime(), items);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  ASSERT_EQ(*written, 1U);
  EXPECT_EQ(artifact_sent_at(rt.runtime(), "mail-1"), "2024-01-14T09:30:00.000Z");
  // An artifact with no envelope gives empty text and not an error, so callers must treat empty as
  // unknown.
  EXPECT_EQ(artifact_sent_at(rt.runtime(), "mail-2"), "");
}

TEST(PromptRecords, LatestRowsByKeyKeepsFirstPlaceAndTheLaterRowReadOnce) {
  TestRuntime rt{{"ENTITY_CLAIM_V6"}};
  // The vector holds the superseded k-a row as well as the newer one, so the reduction has to
  // happen in latest_rows_by_key.
  std::vector<fsl::SharedRow> rows{
      put_claim(rt, "k-a", R"({"value":"a old"})"),
      put_claim(rt, "k-b", R"({"value":"b"})"),
      put_claim(rt, "k-a", R"({"value":"a new"})"),
  };
  int reads = 0;
  // The reader counts its calls: three rows with two keys must give two reads, so the superseded
  // row is never handed to it.
  auto records = latest_rows_by_key(rows, [&reads](fsl::RowView row) {
    ++reads;
    return fsl::row_field_text(row, "value");
  });
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(records.size(), 2U);
  // Key k-a keeps the place of its first row but takes the value of its last one.
  EXPECT_EQ(records.entries()[0], (std::pair<std::string, std::string>{"k-a", "a new"}));
  EXPECT_EQ(records.entries()[1], (std::pair<std::string, std::string>{"k-b", "b"}));
}

}  // namespace
}  // namespace ovik_kl::d2
