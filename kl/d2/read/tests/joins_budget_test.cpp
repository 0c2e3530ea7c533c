#include "kl/d2/read/joins_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/read/joins_standing_view.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/read/read_state.hpp"
#include "kl/d2/tests/support/identity_cards_ledger.hpp"
#include "kl/d2/tests/support/read_stage_fixtures.hpp"

namespace ovik_kl::d2 {
namespace {

// One STANDING line as the view gave it: its row, state and the mail stating it.
struct Line {
  std::string row;
  std::string state;
  std::string mail;
};

JoinsInputs inputs_of(const std::vector<Line>& lines, std::size_t sentence_units = 4) {
  JoinsInputs inputs;
  inputs.new_lines.push_back(JudgeNewRow{.claim = "d2:claim:new",
                                         .subject = "Ana",
                                         .object = "Bob",
                                         .sentence = "send the deck",
                                         .settledness = "committed",
                                         .due = std::nullopt,
                                         .quote = "I will send the deck"});
  for (const Line& line : lines) {
    inputs.standing_lines.push_back(JudgeStandingRow{.row = line.row,
                                                     .subject = "Ana",
                                                     .object = "Bob",
                                                     .sentence = std::string(sentence_units, 'x'),
                                                     .state = line.state,
                                                     .due = std::nullopt});
    inputs.standing_committers.put(line.row, "ana");
    inputs.standing_mails.put(line.row, line.mail);
    if (line.mail == "own") inputs.row_positions.put(line.row, 0);
  }
  return inputs;
}

// Mail "mN" was sent on day N; "same" mails share one time; other mails have none.
std::optional<std::string> sent_on_day(std::string_view mail) {
  if (mail.starts_with("same")) return "2024-02-01T00:00:00.000Z";
  if (mail.size() < 2 || mail[0] != 'm') return std::nullopt;
  return fmt::format("2024-01-{:0>2}T00:00:00.000Z", mail.substr(1));
}

std::vector<std::string> rows_of(const JoinsInputs& inputs) {
  std::vector<std::string> rows;
  for (const JudgeStandingRow& line : inputs.standing_lines) rows.push_back(line.row);
  return rows;
}

TEST(JoinsBudget, OffersContinuableRowsNewestFirstThenTheNewestOfTheRest) {
  JoinsInputs inputs = inputs_of({{"done-old", "done", "m01"},
                                  {"open-old", "open", "m02"},
                                  {"declined-new", "declined", "m09"},
                                  {"proposed-mid", "proposed", "m05"},
                                  {"other-state", "", "m07"},
                                  {"open-new", "open", "m08"},
                                  {"done-mid", "done", "m04"}});
  const BudgetedJoinsPrompt budgeted = budget_joins_prompt(inputs, sent_on_day);

  const std::vector<std::string> order{"open-new",     "proposed-mid", "open-old", "declined-new",
                                       "other-state",  "done-mid",     "done-old"};
  EXPECT_EQ(rows_of(inputs), order);
  EXPECT_EQ(budgeted.left_out, 0u);
  ASSERT_TRUE(budgeted.prompt);
  EXPECT_EQ(*budgeted.prompt, joins_prompt(inputs.new_lines, inputs.standing_lines));
  // The lookups follow the lines' new order.
  std::vector<std::string> mailed;
  for (const auto& [row, mail] : inputs.standing_mails.entries()) mailed.push_back(row);
  EXPECT_EQ(mailed, order);
}

TEST(JoinsBudget, EqualOrUnknownSendTimesKeepTheViewsOrderAndUnknownIsOldest) {
  JoinsInputs inputs = inputs_of({{"unknown-open", "open", "x"},
                                  {"same-b", "open", "same-1"},
                                  {"day-3", "open", "m03"},
                                  {"same-a", "open", "same-2"},
                                  {"unknown-done", "done", "y"},
                                  {"done-3", "done", "m03"},
                                  {"unknown-open-2", "proposed", "z"}});
  budget_joins_prompt(inputs, sent_on_day);
  EXPECT_EQ(rows_of(inputs), (std::vector<std::string>{"same-b", "same-a", "day-3", "unknown-open", "unknown-open-2",
                                                        "done-3", "unknown-done"}));
}

TEST(JoinsBudget, CutsAtTheCapAndAtTheReadingBudgetAndCountsWhatIsLeftOut) {
  struct Case {
    const char* title;
    std::size_t lines;
    std::size_t sentence_units;
    std::size_t kept;  // 0: no prompt at all
  } cases[] = {
      {"within the cap", kStandingCap, 4, kStandingCap},
      {"past the cap", kStandingCap + 7, 4, kStandingCap},
      // Each line is about 100,000 UTF-16 units, 25,000 tokens: seven fit beside the
      // answer floor, the eighth passes the ceiling.
      {"past the reading budget", 10, 100000, 7},
      {"not one line fits", 3, 800000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<Line> lines;
    for (std::size_t i = 0; i < c.lines; ++i)
      lines.push_back({fmt::format("row-{:02}", i), i % 2 == 0 ? "open" : "done", fmt::format("m{:02}", i % 28 + 1)});
    JoinsInputs inputs = inputs_of(lines, c.sentence_units);
    const JoinsInputs all = inputs;
    const BudgetedJoinsPrompt budgeted = budget_joins_prompt(inputs, sent_on_day);

    EXPECT_EQ(budgeted.left_out, c.lines - c.kept);
    EXPECT_EQ(budgeted.prompt.has_value(), c.kept > 0);
    ASSERT_EQ(inputs.standing_lines.size(), c.kept);
    if (budgeted.prompt) {
      EXPECT_EQ(*budgeted.prompt, joins_prompt(inputs.new_lines, inputs.standing_lines));
      EXPECT_TRUE(reading_budget(budgeted.prompt->system, budgeted.prompt->user));
    }
    // A row left out leaves every lookup, so a join naming it is refused as not offered.
    for (const JudgeStandingRow& line : all.standing_lines) {
      const bool offered = std::find(inputs.standing_lines.begin(), inputs.standing_lines.end(), line) !=
                           inputs.standing_lines.end();
      EXPECT_EQ(inputs.standing_committers.contains(line.row), offered) << line.row;
      EXPECT_EQ(inputs.standing_mails.contains(line.row), offered) << line.row;
    }
    EXPECT_EQ(inputs.new_lines, all.new_lines);
  }
  EXPECT_EQ(standing_cap_line(40, 7, "d2:artifact:m1"),
            "d2 read: STANDING capped at 40 for batch d2-artifact-m1 \u2014 7 rows left out");
}

TEST(JoinsBudget, TheReadsSummaryCountsTheRowsLeftOut) {
  ReadState state;
  state.standing_left_out = 12;
  EXPECT_EQ(read_summary_lines(state),
            std::vector<std::string>{"d2 read: 12 standing row(s) left out of join prompts to fit their budget"});
}

// Ana commits in 150 mails of her own threads, one a minute and the last two at the same
// minute; every third commitment is declined. A new mail, m1000, commits once more.
class ManyCommitments : public ::testing::Test {
 protected:
  ManyCommitments() {
    constexpr int kMails = 150;
    std::vector<std::string> refs;
    for (int n = 1; n <= kMails; ++n) refs.push_back(fmt::format("m{}", n));
    refs.push_back("m1000");
    ledger.marker("ana", "Ana Ruiz", {"ana@acme.com"}, "person", refs);
    for (int n = 1; n <= kMails; ++n) {
      const std::string ref = fmt::format("m{}", n);
      const int minute = std::min(n, kMails - 1);
      ledger.envelope(ref, "t" + ref, fmt::format("2024-01-01T{:02}:{:02}:00.000Z", minute / 60, minute % 60));
      const std::string value = fmt::format("task {}", n);
      ledger.claim("d2:claim:" + ref,
                   fmt::format(R"({{"value":"{}","attributes":{{"counterparty_text":"Bob Stone"}},"cited_ref":"{}"}})",
                               value, ref));
      if (n % 3 == 0) ledger.decline(hashed_commitment_id("ana", value, "Bob Stone"));
    }
    ledger.envelope("m1000", "t1000", "2024-06-01T00:00:00.000Z");
    ledger.claim("d2:claim:new",
                 R"({"value":"send the slides","attributes":{"counterparty_text":"Bob Stone"},"cited_ref":"m1000"})");
  }

  testing::ViewLedger ledger;
  const std::vector<WrittenClaim> written{WrittenClaim{.key = "d2:claim:new",
                                                       .predicate_kind = "commits-to",
                                                       .subject_slug = "ana",
                                                       .subject_label = "Ana",
                                                       .object_slug = "",
                                                       .object_label = "",
                                                       .settledness = "committed",
                                                       .value = "send the slides",
                                                       .cited_quote = "q",
                                                       .cited_ref = "m1000",
                                                       .raw_temporal = std::nullopt}};
  const std::vector<std::string> batch{"m1000"};
};

// The view within the cap reads only the newest commitments, and the prompt it leads to
// is the one of the whole view.
TEST_F(ManyCommitments, TheViewWithinTheCapLeadsToThePromptOfTheWholeView) {
  const core::fsl::FslIndex& index = ledger.rt().runtime().log->index();
  const MailSentAt sent_at = [&index](std::string_view mail) {
    std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(index, mail);
    return envelope ? envelope->sent_at : std::nullopt;
  };
  auto budgeted = [&](StandingView view) {
    const JoinsRequest request{.written_claims = written,
                               .batch_refs = batch,
                               .later_refs = {},
                               .markers = nullptr,
                               .standing_view = std::move(view)};
    std::optional<JoinsInputs> inputs = joins_inputs(ledger.rt().runtime(), request);
    EXPECT_TRUE(inputs.has_value());
    if (!inputs) return std::pair{JoinsInputs{}, BudgetedJoinsPrompt{}};
    BudgetedJoinsPrompt prompt = budget_joins_prompt(*inputs, sent_at);
    return std::pair{std::move(*inputs), std::move(prompt)};
  };

  const auto [whole_inputs, whole] = budgeted(standing_view_for_read());
  auto kept = std::make_shared<StandingIndexes>();
  const auto [capped_inputs, capped] = budgeted(standing_view_for_read(kept, nullptr, kStandingCap));

  // 100 live rows: the newest 40 are offered; 60 older live and 50 declined are not.
  EXPECT_EQ(whole.left_out, 110u);
  ASSERT_TRUE(whole.prompt && capped.prompt);
  EXPECT_EQ(*capped.prompt, *whole.prompt);
  EXPECT_EQ(capped_inputs.standing_lines, whole_inputs.standing_lines);
  EXPECT_EQ(capped_inputs.standing_committers, whole_inputs.standing_committers);
  EXPECT_EQ(capped_inputs.standing_mails, whole_inputs.standing_mails);
  // The capped view read fewer rows and counts those it did not read.
  EXPECT_GT(kept->rows_not_taken, 0u);
  EXPECT_EQ(capped.left_out + kept->rows_not_taken, whole.left_out);
  EXPECT_EQ(whole_inputs.standing_lines.front().sentence, "task 149");
  EXPECT_EQ(whole_inputs.standing_lines[1].sentence, "task 148");
}

// A view within the cap that keeps its indexes, its people's marked mails and their
// commitments from batch to batch answers every batch of a read as a fresh view does:
// while the later units hold ever fewer of the newest mails, and after a mail, its
// claims and a new marker row, a decline, an old mail's claim, a retraction and a
// marker row naming fewer mails are filed between batches.
TEST_F(ManyCommitments, AKeptViewWithinTheCapAnswersEachBatchAsAFreshOne) {
  std::vector<std::string> listed{"m1000"};
  for (int n = 1; n <= 150; ++n) listed.push_back(fmt::format("m{}", n));
  const auto order = std::make_shared<const std::vector<std::string>>(std::move(listed));
  core::OrderedTextSet people;
  people.insert("ana");
  const core::OrderedTextSet excluded;
  auto kept = std::make_shared<StandingIndexes>();
  const StandingView view = standing_view_for_read(kept, order, kStandingCap);

  std::vector<std::string> marked(order->begin(), order->end());
  const std::vector<std::function<void()>> between{
      [] {},
      [&] {
        ledger.envelope("m151", "t151", "2024-01-01T03:00:00.000Z");
        ledger.claim("d2:claim:m151", R"({"value":"task 151","attributes":{"counterparty_text":"Bob Stone"},)"
                                      R"("cited_ref":"m151"})");
        marked.push_back("m151");
        ledger.marker("ana", "Ana Ruiz", {"ana@acme.com"}, "person", marked);
      },
      [&] {
        ledger.decline(hashed_commitment_id("ana", "task 151", "Bob Stone"));
        // An old mail's second commitment, far past the newest that are read.
        ledger.claim("d2:claim:m2-again", R"({"value":"task 2 again","attributes":{"counterparty_text":"Bob Stone"},)"
                                          R"("cited_ref":"m2"})");
      },
      [&] {
        ledger.claim("d2:claim:m148", R"({"value":"task 148","attributes":{"counterparty_text":"Bob Stone"},)"
                                      R"("cited_ref":"m148","retracted":true})");
        // Ana's marker no longer names m130: its commitment leaves the scope.
        std::erase(marked, "m130");
        ledger.marker("ana", "Ana Ruiz", {"ana@acme.com"}, "person", marked);
      },
      [] {},
  };
  const std::vector<std::size_t> starts{1, 100, 140, 148, 151};
  std::size_t differing_counts = 0;
  std::optional<std::size_t> last_count;
  for (std::size_t step = 0; step < starts.size(); ++step) {
    SCOPED_TRACE(step);
    between[step]();
    const std::span<const std::string> later = std::span<const std::string>(*order).subspan(starts[step]);
    const StandingQuery query{people, batch, excluded, later};
    auto fresh = std::make_shared<StandingIndexes>();
    EXPECT_EQ(view(ledger.rt().runtime(), query),
              standing_view_for_read(fresh, order, kStandingCap)(ledger.rt().runtime(), query));
    EXPECT_EQ(kept->rows_not_taken, fresh->rows_not_taken);
    if (last_count && *last_count != kept->rows_not_taken) ++differing_counts;
    last_count = kept->rows_not_taken;
  }
  // The steps move what is on file: the count of rows not read changes along them.
  EXPECT_GE(differing_counts, 2u);
}

// The joins build asks within the cap, says so on standard error and counts every row
// left out for the read's summary.
TEST_F(ManyCommitments, TheJoinsBuildAsksWithinTheCapAndCountsTheRowsLeftOut) {
  ReadBatch one;
  one.refs = batch;
  one.prompt_mails = {{"m1000", "I will send the slides."}};
  one.written_claims = written;
  auto read = testing::prospect_read(std::move(one));

  ::testing::internal::CaptureStderr();
  auto built = joins_stage_build(ledger.rt().runtime(), *read, 0, read_stage_views());
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built && *built);
  const StageCall* call = own_stage_call(**built, ReadStageKind::joins);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(call->joins);
  EXPECT_EQ(call->joins->standing_lines.size(), kStandingCap);
  EXPECT_EQ(call->user, joins_prompt(call->joins->new_lines, call->joins->standing_lines).user);
  EXPECT_EQ(call->answer_limit, kJoinsAnswerLimit);
  EXPECT_EQ(said, "d2 read: STANDING capped at 40 for batch m1000 \u2014 110 rows left out\n");
  EXPECT_EQ(read->read->state.standing_left_out, 110u);
  EXPECT_EQ(read->read->state.joins_calls, 1u);
}

}  // namespace
}  // namespace ovik_kl::d2

