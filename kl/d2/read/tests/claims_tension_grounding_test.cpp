// The claims stage grounds the tensions of an answer in the mails of the answer's own
// batch, and the joins stage the tensions its contradictions make: a tension quoting
// another mail of the read is refused as having no source, even though the read holds
// that mail's text.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/read/stage_answers.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The first two refs make up batch 0 of the read and the third makes up batch 1; the test cases
// pick a batch by that index.
constexpr std::string_view kTensionRefA = "d2:artifact:t1";
constexpr std::string_view kTensionRefB = "d2:artifact:t2";
constexpr std::string_view kTensionRefC = "d2:artifact:t3";
const std::string kTensionMailA = "Subject: Carrier\n\nThe carrier limit is 40 pallets a week, as agreed.\n";
// The quote used by the tests, "the carrier limit is 30 pallets a week", stands word for word in
// this text and in neither of the others. Rewording it would also break the case that is meant to
// be grounded.
const std::string kTensionMailB = "Subject: Re: Carrier\n\nNo, the carrier limit is 30 pallets a week now.\n";
const std::string kTensionMailC = "Subject: Invoice\n\nThe invoice for March is attached.\n";

// Builds a worker's answer holding one tension and no claims. The sides name mails t1 and t2 in
// every case; what varies is the mail and quote the tension itself cites. Both go into the JSON
// unescaped, so they must hold no quotes, backslashes or line breaks.
CallOutcome tension_answer(std::string_view cited_ref, std::string_view quote) {
  ai::WorkerAnswer answer;
  answer.text = fmt::format(
      R"({{"tensions":[{{"topic":"carrier limit","status":"unresolved","sides":[{{"cited_ref":"{}","summary":"40"}},)"
      R"({{"cited_ref":"{}","summary":"30"}}],"cited_ref":"{}","quote":"{}"}}]}})",
      kTensionRefA, kTensionRefB, cited_ref, quote);
  answer.response.content = answer.text;
  answer.response.finish_reason = "stop";
  // std::any gives a value back just under its exact stored type, so the answer is wrapped as
  // ai::WorkerResult before it goes in.
  return CallOutcome(std::any(ai::WorkerResult(std::move(answer))));
}

// Two batches over three mails: t1 and t2 (one thread), then t3.
std::shared_ptr<ProspectRead> tension_read() {
  auto read = std::make_shared<ProspectRead>();
  read->read = std::make_shared<ReadContext>();
  read->worker.name = "openai";
  read->prospect.key = "prospect:p1";
  read->started = std::chrono::steady_clock::now();
  ReadStart& start = read->read->start;
  for (const auto& [ref, text] :
       {std::pair{kTensionRefA, kTensionMailA}, std::pair{kTensionRefB, kTensionMailB},
        std::pair{kTensionRefC, kTensionMailC}}) {
    // Each mail is stored in both text maps of the read, whatever its batch. The read therefore
    // knows the text of t2 while batch 1 is applied, and a refusal there can't come from the text
    // being absent.
    start.source_texts.emplace(std::string(ref), text);
    start.mail_texts.put(std::string(ref), text);
  }
  for (std::vector<std::string_view> refs : {std::vector{kTensionRefA, kTensionRefB}, std::vector{kTensionRefC}}) {
    ReadBatch batch;
    for (std::string_view ref : refs) {
      batch.refs.emplace_back(ref);
      // The lookup result is dereferenced unchecked, which holds because the loop above has stored
      // every ref named here.
      batch.prompt_mails.push_back({std::string(ref), *start.mail_texts.find(ref)});
    }
    read->batches.push_back(std::move(batch));
  }
  read->read->state.remaining = 3;
  return read;
}

// Every current abstention as "subject|reason|detail".
std::vector<std::string> tension_abstentions(testing::TestRuntime& rt) {
  std::vector<std::string> abstentions;
  // Takes the current rows of the schema, so the result shows the abstentions in force and not
  // each one ever written.
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(rt.log().index(), "abstention")) {
    abstentions.push_back(fmt::format("{}|{}|{}", fsl::row_field_text(*row, "subject"),
                                      fsl::row_field_text(*row, "reason"), fsl::row_field_text(*row, "detail")));
  }
  return abstentions;
}

TEST(ClaimsTensionGrounding, ATensionIsGroundedOnlyInItsOwnBatchsMails) {
  // The two cases cite the same mail and the same quote and differ in the batch index, so the
  // change in outcome comes from the batch alone.
  struct Case {
    const char* title;
    std::size_t batch;
    std::string_view cited_ref;
    std::string_view quote;
    std::size_t tensions;
    std::string abstention;  // subject|reason|detail prefix; empty: none
  } cases[] = {
      {"a mail of the batch", 0, kTensionRefB, "the carrier limit is 30 pallets a week", 1, ""},
      {"a mail of the read outside the batch", 1, kTensionRefB, "the carrier limit is 30 pallets a week", 0,
       "tension:carrier limit|ungrounded|tension quote ungrounded (no-source): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Runtime and read are made anew for each case, so the rows counted below come from this
    // case's apply and no state carries over.
    testing::TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "IDENTITY_MARKER_V1", "ENTITY_CLAIM_V6",
                             "CLAIM_TENSION_V1"});
    std::shared_ptr<ProspectRead> read = tension_read();

    StageCall call;
    call.stage = ReadStageKind::claims;
    call.intent_id = "d2-read-v4-prospect-p1-d2-artifact-t1-ABC";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto applied = claims_stage_apply(read)(rt.runtime(), c.batch, PipelineInput(std::move(call)),
                                            tension_answer(c.cited_ref, c.quote));
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    // Holds for the refused case too: an ungrounded tension is recorded as an abstention row and
    // does not make the stage fail.
    ASSERT_TRUE(applied.has_value()) << applied.error();

    EXPECT_EQ(fsl::rows_of_schema(rt.log().index(), "claim-tension").size(), c.tensions);
    const std::vector<std::string> abstentions = tension_abstentions(rt);
    if (c.abstention.empty()) {
      EXPECT_TRUE(abstentions.empty());
    } else {
      // Stops here on a wrong count, since front() on an empty vector is undefined.
      ASSERT_EQ(abstentions.size(), 1u);
      EXPECT_TRUE(abstentions.front().starts_with(c.abstention)) << abstentions.front();
    }
  }
}

// A joins answer's contradiction between a new commitment stated in `cited_ref` and a
// standing row on file.
StageCall contradiction_call(std::string_view cited_ref) {
  // The tension made from the contradiction takes its quote and mail from this claim, so
  // `cited_ref` decides whether it can be grounded. The key must match the "claim" in
  // contradiction_answer(). Designated initialisers must follow the order in which the members are
  // declared.
  WrittenClaim stated{.key = "c-new",
                      .predicate_kind = "commits-to",
                      .subject_slug = "ana",
                      .subject_label = "Ana",
                      .object_slug = "",
                      .object_label = "",
                      .settledness = "committed",
                      .value = "ship 30 pallets a week",
                      .cited_quote = "the carrier limit is 30 pallets a week",
                      .cited_ref = std::string(cited_ref),
                      .raw_temporal = std::nullopt};
  JoinsInputs inputs;
  inputs.new_claims.put(stated.key, stated);
  // "ROW-A" ties these entries to the "row" in contradiction_answer(), so all of them must change
  // together.
  inputs.standing_committers.put("ROW-A", "ana");
  inputs.standing_mails.put("ROW-A", "d2:artifact:old");
  // The sentence of this standing row becomes the topic of the tension, seen in the expected
  // subject "tension:Ana ships 40 pallets".
  inputs.standing_lines.push_back(JudgeStandingRow{
      .row = "ROW-A", .subject = "Ana", .object = "", .sentence = "Ana ships 40 pallets", .state = "open", .due = {}});
  StageCall call;
  call.stage = ReadStageKind::joins;
  call.intent_id = "d2-joins-v4-prospect-p1-d2-artifact-t1-ABC";
  call.joins = std::move(inputs);
  return call;
}

CallOutcome contradiction_answer() {
  ai::WorkerAnswer answer;
  // The joins list is empty, so the contradiction is the one thing the stage has to act on.
  answer.text = R"({"joins":[],"contradictions":[{"claim":"c-new","row":"ROW-A","why":"the limit fell"}]})";
  answer.response.content = answer.text;
  answer.response.finish_reason = "stop";
  return CallOutcome(std::any(ai::WorkerResult(std::move(answer))));
}

TEST(ClaimsTensionGrounding, AContradictionIsGroundedOnlyInItsOwnBatchsMails) {
  struct Case {
    const char* title;
    std::size_t batch;
    std::size_t tensions;
    // Compared whole, reason text included, whereas the test above checks just a prefix; a change
    // in the wording of the refusal shows up here.
    std::vector<std::string> abstentions;
  } cases[] = {
      {"a mail of the batch", 0, 1, {}},
      {"a mail of the read outside the batch", 1, 0,
       {"tension:Ana ships 40 pallets|ungrounded|tension quote ungrounded (no-source): cited source file has no "
        "primary fact"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Needs no schema for claims, because the new claim and the standing row are handed over
    // inside the call and not read from the log.
    testing::TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "CLAIM_TENSION_V1"});
    std::shared_ptr<ProspectRead> read = tension_read();
    ::testing::internal::CaptureStdout();
    // Both cases cite t2. Batch 0 holds it, which gives one tension; batch 1 holds t3 alone, which
    // gives none and one abstention.
    auto applied = joins_stage_apply(read)(rt.runtime(), c.batch, PipelineInput(contradiction_call(kTensionRefB)),
                                           contradiction_answer());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(fsl::rows_of_schema(rt.log().index(), "claim-tension").size(), c.tensions);
    EXPECT_EQ(tension_abstentions(rt), c.abstentions);
  }
}

}  // namespace
}  // namespace ovik_kl::d2
