/*
 * Drives the apply steps of the identity, claims and joins stages with hand-built call outcomes
 * and checks what they leave in the ledger, on stdout and stderr, and in the shared read state.
 * answered and failed wrap a worker result, call_of builds the stage input, and the fixture's
 * apply runs the closure under output capture. The closures share one ProspectRead of two batches,
 * so loop cases see each other's effects unless the test resets them; gtest builds a new fixture
 * per test. Usage lines, excerpts and a refused ledger write are checked as well.
 */
#include "kl/d2/read/stage_answers.hpp"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::TestRuntime;

constexpr std::string_view kProspect = "prospect:p1";
constexpr std::string_view kRef1 = "d2:artifact:m1";
constexpr std::string_view kRef2 = "d2:artifact:m2";
// Has no mail text in the fixture. It makes up the second batch, so that batch 0 is not the last
// one.
constexpr std::string_view kRef3 = "d2:artifact:m3";

// Tests quote this text word for word, from the To header as well as the body. A change here must
// be carried into their quote fields, or the quotes no longer match the mail.
const std::string kMail1 =
    "From: Ilse Varga <ilse@brindle.io>\n"
    "To: Oren Talby <oren@brindle.io>\n"
    "Subject: Quarry budget\n"
    "\n"
    "Hi Oren, Ilse Varga here (ilse@brindle.io), writing for Brindle Labs about the quarry budget.\n"
    "I will send you the signed budget by Friday.\n";
// The tension test quotes the body sentence with other case and a doubled space, so the wording
// must stay while the folding is under test.
const std::string kMail2 =
    "From: Oren Talby <oren@brindle.io>\n"
    "To: Ilse Varga <ilse@brindle.io>\n"
    "Subject: Re: Quarry budget\n"
    "\n"
    "Thanks Ilse, the quarry budget looks right to me.\n";

// A prose answer longer than the excerpt: the messages quote its first 100 units.
const std::string kProse =
    "I read both mails carefully, but I would rather describe the people in words than in JSON, so here goes: "
    "Ilse writes to Oren.";

// result tells only whether the apply returned a value. The error text of a failed apply goes to
// the fixture's last_error.
struct Captured {
  bool result = false;
  std::string out;
  std::string err;
};

// The default of 40 output tokens stays under the limit of 100 above which a usage line is
// printed, so a test that expects empty stderr can use it. Larger counts, such as 8192, bring that
// line in.
CallOutcome answered(std::string text, std::optional<std::string> finish = "stop", double tokens_out = 40) {
  ai::WorkerAnswer answer;
  // Copied here and moved into answer.text below. The copy has to come first, because the
  // moved-from string no longer has a known content.
  answer.response.content = text;
  answer.response.finish_reason = std::move(finish);
  answer.response.tokens_in = 900;
  answer.response.tokens_out = tokens_out;
  answer.text = std::move(text);
  return CallOutcome(std::any(ai::WorkerResult(std::move(answer))));
}

// The AI error sits inside the WorkerResult, so the CallOutcome itself still holds a value. A call
// task that broke is the other form: there the CallOutcome is the error, as in the joins failure
// test.
CallOutcome failed(ai::AiError error) { return CallOutcome(std::any(ai::WorkerResult(std::unexpected(std::move(error))))); }

// One read over three mails, with a real ledger behind it. The list of schemas decides which row
// kinds that ledger takes, and derived fixtures differ only in that list.
class StageAnswers : public ::testing::Test {
 protected:
  // Enough for abstentions and identity markers. Tests that expect claim or tension rows need
  // StageAnswersWithClaims.
  StageAnswers() : StageAnswers({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "IDENTITY_MARKER_V1"}) {}

  explicit StageAnswers(std::initializer_list<std::string_view> schemas) : rt(schemas) {
    read = std::make_shared<ProspectRead>();
    read->read = std::make_shared<ReadContext>();
    read->worker.name = "openai";
    read->prospect.key = std::string(kProspect);
    // Records the count of mails left at each report, so a test can compare the whole sequence and
    // also see that no report was made.
    read->progress = [this](std::uint64_t remaining) { progress.push_back(remaining); };
    read->started = std::chrono::steady_clock::now();
    ReadStart& start = read->read->start;
    // Must run before the add_batch calls, which look the prompt texts up in mail_texts.
    for (const auto& [ref, text] : {std::pair{kRef1, kMail1}, std::pair{kRef2, kMail2}}) {
      start.source_texts.emplace(std::string(ref), text);
      start.mail_texts.put(std::string(ref), text);
    }
    add_batch({std::string(kRef1), std::string(kRef2)});
    add_batch({std::string(kRef3)});
    // Two mails in the first batch and one in the second. Finishing batch 0 therefore reports 3 -
    // 2 = 1.
    read->read->state.remaining = 3;
  }

  void add_batch(std::vector<std::string> refs) {
    ReadBatch batch;
    for (const std::string& ref : refs) {
      const std::string* text = read->read->start.mail_texts.find(ref);
      // A ref without a stored text gets an empty prompt text instead of failing, which is the
      // case for kRef3.
      batch.prompt_mails.push_back({ref, text ? *text : ""});
    }
    // Moved only after the loop above has read the refs.
    batch.refs = std::move(refs);
    read->batches.push_back(std::move(batch));
  }

  // Builds the input that a stage's own build step would hand to its apply. For claims the intent
  // id becomes "d2-claims-v4-prospect-p1-d2-artifact-m1-ABC", which the claims test expects on the
  // written row.
  static PipelineInput call_of(ReadStageKind stage, std::vector<std::string> known = {}) {
    StageCall call;
    call.stage = stage;
    call.intent_id = fmt::format("d2-{}-v4-prospect-p1-d2-artifact-m1-ABC", read_stage_name(stage));
    for (std::string& slug : known) {
      KnownEntry entry;
      entry.slug = std::move(slug);
      call.known.push_back(std::move(entry));
    }
    // The joins apply faults on a call without this value, so an empty one is set here.
    if (stage == ReadStageKind::joins) call.joins.emplace();
    return PipelineInput(std::move(call));
  }

  // Runs one closure with both streams captured. It expects the closure to return: an exception
  // would skip the two reads that end the capture, which is why the fault test calls its closures
  // directly.
  Captured apply(PipelineStage::Apply apply, std::size_t batch, std::optional<PipelineInput> input,
                 std::optional<CallOutcome> outcome) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto applied = apply(rt.runtime(), batch, std::move(input), std::move(outcome));
    // Braced initialisers are evaluated from left to right, so the result is taken before the
    // streams are read.
    Captured captured{applied.has_value(), ::testing::internal::GetCapturedStdout(),
                      ::testing::internal::GetCapturedStderr()};
    // Cleared on success, so a later failure message cannot show the error of an earlier apply.
    last_error = applied ? "" : applied.error();
    return captured;
  }

  /// subject|reason|detail of every current abstention, in ledger order.
  std::vector<std::string> abstentions() {
    std::vector<std::string> lines;
    // Reads current rows, not the whole history. When a loop abstains on the same subjects again,
    // only the latest detail shows up here.
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(rt.log().index(), "abstention")) {
      // Checked on each row: the provider must be the worker name that the constructor set.
      EXPECT_EQ(fsl::row_field_text(*row, "worker_provider"), "openai");
      lines.push_back(fmt::format("{}|{}|{}", fsl::row_field_text(*row, "subject"), fsl::row_field_text(*row, "reason"),
                                  fsl::row_field_text(*row, "detail")));
    }
    return lines;
  }

  // The rows expected when a whole batch abstains: the prospect first, then its two mails in batch
  // order, with one shared detail. The first line reads
  // "identity:prospect:p1|unclassifiable-form|" followed by the detail.
  std::vector<std::string> batch_abstentions(std::string_view detail) {
    std::vector<std::string> lines;
    for (std::string_view subject : {kProspect, kRef1, kRef2})
      lines.push_back(fmt::format("identity:{}|unclassifiable-form|{}", subject, detail));
    return lines;
  }

  ReadBatch& first() { return read->batches.front(); }

  TestRuntime rt;
  std::shared_ptr<ProspectRead> read;
  std::vector<std::uint64_t> progress;
  std::string last_error;
};

// The progress line with its seconds replaced by "<s>", so no assertion hangs on time.
std::string without_seconds(std::string line) {
  // Searches from the end, so a comma earlier in the line does no harm. For "2 threads, 0.4s\n"
  // the seconds are "0.4" and the result is "2 threads, <s>s\n".
  const std::size_t comma = line.rfind(", ");
  const std::size_t end = line.rfind("s\n");
  // A line of another shape comes back unchanged, so the caller's comparison fails and shows the
  // real text.
  if (comma == std::string::npos || end == std::string::npos || end < comma) return line;
  const std::string seconds = line.substr(comma + 2, end - comma - 2);
  const std::size_t point = seconds.find('.');
  // Demands exactly one digit after the point: in "0.4" the point is at 1, and 1 + 2 is the length
  // 3.
  EXPECT_TRUE(point != std::string::npos && point + 2 == seconds.size()) << line;
  return line.substr(0, comma + 2) + "<s>" + line.substr(end);
}

TEST_F(StageAnswers, IdentityAnswersWithoutMarkersAreLoggedAndLeaveTheBatchToTheClaimsStage) {
  struct Case {
    CallOutcome outcome;
    std::string err;
  };
  const std::string unusable = "d2 read/identity: batch d2-artifact-m1: ";
  const std::string tail = "; claims read with the header people\n";
  std::vector<Case> cases;
  // The quoted part is cut at 100 units. The shorter answers below are quoted whole.
  cases.push_back({answered(kProse), unusable + "no markers[] from worker (got " + kProse.substr(0, 100) + ")" + tail});
  cases.push_back({answered("[1, 2]"), unusable + "no markers[] from worker (got [1, 2])" + tail});
  cases.push_back({answered(R"({"people": []})"), unusable + R"(no markers[] from worker (got {"people": []}))" + tail});
  // Both keys are present but neither holds an array, so the answer counts as having no markers
  // and no merges.
  cases.push_back({answered(R"({"markers": "none", "merges": {}})"),
                   unusable + R"(no markers[] from worker (got {"markers": "none", "merges": {}}))" + tail});
  // A cut-off answer is not read even when its text holds JSON; its usage line comes first.
  cases.push_back({answered(R"({"markers": []})", "length", 8192),
                   "d2 read/identity: 2 mails, in=900 out=8192 finish=length\n" + unusable +
                       "identity truncated: length-stop after 8192 completion tokens" + tail});

  for (Case& c : cases) {
    {
      auto held = first().lock();
      // The apply sets this flag in each case. Without the reset, the check at the end of the loop
      // would hold from the second case on whatever the apply did.
      first().identity_answered = false;
    }
    Captured captured = apply(identity_stage_apply(read), 0, call_of(ReadStageKind::identity), std::move(c.outcome));
    ASSERT_TRUE(captured.result) << last_error;
    EXPECT_EQ(captured.err, c.err);
    EXPECT_EQ(captured.out, "");
    // An unusable answer still counts as answered. Only a failed call leaves the flag false, as
    // the failed-call test shows.
    EXPECT_TRUE(first().identity_answered);
  }
  EXPECT_TRUE(abstentions().empty());
  EXPECT_TRUE(fsl::rows_of_schema(rt.log().index(), "identity-marker").empty());
  // Nothing is finished yet: the claims stage reads these mails.
  EXPECT_TRUE(progress.empty());
  // Still the starting count of three: the identity stage takes mails off it only when its call
  // failed.
  EXPECT_EQ(read->read->state.remaining, 3u);
}

TEST_F(StageAnswers, IdentityMarkersAreAppliedAndMergesAloneCountAsAnAnswer) {
  Captured captured = apply(identity_stage_apply(read), 0, call_of(ReadStageKind::identity), answered(R"js({"markers": [
      {"label": "Ilse Varga", "entity_kind": "person", "cited_ref": "d2:artifact:m1",
       "quote": "Ilse Varga here (ilse@brindle.io)", "handles": ["ilse@brindle.io"]}]})js"));
  ASSERT_TRUE(captured.result) << last_error;
  EXPECT_EQ(captured.err, "");
  // The slug comes from the label, in lower case with a hyphen for the space, and the same slug
  // ends the row key checked next.
  EXPECT_EQ(first().named_slugs, std::vector<std::string>{"ilse-varga"});
  EXPECT_EQ(rt.log().index().rows_for_key("d2:identity:ilse-varga").size(), 1u);

  // An answer with merges and no markers is applied as if its markers were empty: the
  // merge is checked (and here refused, its sides were not KNOWN).
  captured = apply(identity_stage_apply(read), 0, call_of(ReadStageKind::identity, {"ilse-varga"}),
                   answered(R"js({"merges": [{"keep": "ilse-varga", "fold": "i-varga", "evidence": "handle",
                                "cited_ref": "d2:artifact:m1", "quote": "Ilse Varga here (ilse@brindle.io)"}]})js"));
  ASSERT_TRUE(captured.result) << last_error;
  EXPECT_EQ(captured.err, "");
  // KNOWN holds the keep side but not the fold side, and one missing side is enough to refuse the
  // merge. The subject puts the folded slug before the kept one.
  EXPECT_EQ(abstentions(), std::vector<std::string>{"merge:i-varga:ilse-varga|ungrounded|merge names a slug outside "
                                                    "KNOWN: keep=\"ilse-varga\" fold=\"i-varga\""});
  // The refused merge neither adds nor removes a slug; the name from the first answer stays.
  EXPECT_EQ(first().named_slugs, std::vector<std::string>{"ilse-varga"});
}

TEST_F(StageAnswers, AFailedIdentityCallKeepsOrAbstainsTheMailsAndAsksNoClaims) {
  struct Case {
    ai::AiError error;
    std::string err;
    std::vector<std::string> abstentions;
    bool failed_call;  // a passing fault, counted as failed; else the batch abstains
  };
  // The order matters, since the ledger is not reset between cases. The 503 writes no abstention
  // rows, so the rows seen after the timeout are the timeout's own.
  const std::vector<Case> cases{
      {ai::AiError::http(503, "busy"),
       "d2 read/identity: batch d2-artifact-m1 failed after retries; 2 mails stay pending: " +
           ai::fmt_ai_error(ai::AiError::http(503, "busy")) + "\n",
       {},
       true},
      {ai::AiError::timed_out(60000),
       "d2 read/identity: batch d2-artifact-m1 unread; 2 mails abstain: timed out: " +
           ai::fmt_ai_error(ai::AiError::timed_out(60000)) + "\n",
       batch_abstentions("the read timed out: " + ai::fmt_ai_error(ai::AiError::timed_out(60000))),
       false},
  };
  for (const Case& c : cases) {
    Captured captured = apply(identity_stage_apply(read), 0, call_of(ReadStageKind::identity), failed(c.error));
    ASSERT_TRUE(captured.result) << last_error;
    EXPECT_EQ(captured.err, c.err);
    EXPECT_EQ(abstentions(), c.abstentions);
    EXPECT_FALSE(first().identity_answered);
    // Neither way was the mail read, so it is not stamped and stays pending.
    EXPECT_TRUE(read->read->unread_refs.contains(kRef1));
    EXPECT_EQ(read->read->state.failed_calls, c.failed_call ? 1u : 0u);
    read->read->state.failed_calls = 0;
    // Set in both cases, even for the 503 that wrote no abstention row, so the flag alone does not
    // tell whether rows exist.
    EXPECT_TRUE(read->read->state.abstained);
    // Cleared by hand so that the second case has to set these again itself.
    read->read->unread_refs = {};
    read->read->state.abstained = false;
  }
  // Both lower the mails still to read by the batch's two mails.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{1, 0}));
}

TEST_F(StageAnswers, UnusableClaimsAnswersAbstainTheProspectAndEveryMailOfTheBatch) {
  struct Case {
    CallOutcome outcome;
    std::string detail;
  };
  std::vector<Case> cases;
  cases.push_back({answered(kProse), "no claims answer from worker (got " + kProse.substr(0, 100) + ")"});
  cases.push_back({answered(R"({"summary": "two mails about a budget"})"),
                   R"(no claims answer from worker (got {"summary": "two mails about a budget"}))"});
  // The text is a valid and empty claims answer, but the length stop is judged first, so it is
  // refused as truncated.
  cases.push_back({answered(R"({"claims": []})", "length", 4096), "read truncated: length-stop after 4096 completion tokens"});

  for (Case& c : cases) {
    Captured captured = apply(claims_stage_apply(read), 0, call_of(ReadStageKind::claims), std::move(c.outcome));
    ASSERT_TRUE(captured.result) << last_error;
    // Each case abstains on the same three subjects, so its detail takes the place of the one
    // before in the current rows.
    EXPECT_EQ(abstentions(), batch_abstentions(c.detail));
    EXPECT_TRUE(read->read->state.abstained);
    EXPECT_TRUE(first().written_claims.empty());
    // Unread: the mails stay pending for the next read.
    EXPECT_EQ(read->read->unread_refs.texts(), first().refs);
  }
  // Whatever the answer held, the batch's mails are done for this read.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{1, 0, 0}));
}

TEST_F(StageAnswers, AnEmptyClaimsAnswerIsAcceptedAndWritesNothing) {
  // An object with no keys is a valid answer that found nothing, while the object with only a
  // summary in the test above is refused.
  Captured captured = apply(claims_stage_apply(read), 0, call_of(ReadStageKind::claims), answered("{}"));
  ASSERT_TRUE(captured.result) << last_error;
  EXPECT_EQ(captured.err, "");
  EXPECT_TRUE(abstentions().empty());
  EXPECT_FALSE(read->read->state.abstained);
  EXPECT_TRUE(first().written_claims.empty());
  EXPECT_TRUE(read->read->written_commitments.entries().empty());
  // The two mails count as read here, so the count drops from 3 to 1 just as it does for an
  // unusable answer.
  EXPECT_EQ(progress, std::vector<std::uint64_t>{1});
}

// Adds the claim and tension row kinds, without which the ledger would refuse those writes.
class StageAnswersWithClaims : public StageAnswers {
 protected:
  StageAnswersWithClaims()
      : StageAnswers({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "IDENTITY_MARKER_V1", "ENTITY_CLAIM_V6",
                      "CLAIM_TENSION_V1"}) {}
};

TEST_F(StageAnswersWithClaims, AnAcceptedAnswerAppliesMarkersClaimsAndTensionsAndKeepsTheCommitments) {
  // One claims answer may carry markers, claims and tensions together. The marker and claim quotes
  // match the first mail exactly; the tension quote differs from the second mail in case and
  // spacing.
  Captured captured = apply(claims_stage_apply(read), 0, call_of(ReadStageKind::claims), answered(R"js({
    "markers": [{"label": "Oren Talby", "entity_kind": "person", "cited_ref": "d2:artifact:m1",
                 "quote": "To: Oren Talby <oren@brindle.io>", "handles": ["oren@brindle.io"]}],
    "claims": [{"subject": "Ilse Varga", "holder": "Ilse Varga", "predicate_kind": "commits-to",
                "settledness": "committed", "value": "Ilse sends Oren the signed budget by Friday",
                "object": "Oren Talby", "attribution": "first-party", "confidence": 0.9,
                "cited_ref": "d2:artifact:m1", "quote": "I will send you the signed budget by Friday."}],
    "tensions": [{"topic": "Quarry budget", "status": "resolved",
                  "sides": [{"cited_ref": "d2:artifact:m1", "summary": "sent for signing"},
                            {"cited_ref": "d2:artifact:m2", "summary": "accepted"}],
                  "cited_ref": "d2:artifact:m2", "quote": "the QUARRY  budget looks right to me"}]
  })js"));
  ASSERT_TRUE(captured.result) << last_error;
  EXPECT_EQ(captured.err, "");

  // The answer's marker joined the read's index and the batch's named slugs.
  EXPECT_TRUE(read->read->start.index.markers.contains("oren-talby"));
  EXPECT_EQ(first().named_slugs, std::vector<std::string>{"oren-talby"});

  const std::vector<fsl::SharedRow> claims = fsl::rows_of_schema(rt.log().index(), "entity-claim");
  ASSERT_EQ(claims.size(), 1u);
  const std::string key(fsl::row_key(*claims.front()));
  // The row carries the intent id of the call that was passed in, which ties a claim to the
  // request that produced it.
  EXPECT_EQ(fsl::row_intent_id(*claims.front()), "d2-claims-v4-prospect-p1-d2-artifact-m1-ABC");
  ASSERT_EQ(first().written_claims.size(), 1u);
  EXPECT_EQ(first().written_claims.front().key, key);
  // The identity finish records this commitment's extraction under the call's intent.
  ASSERT_EQ(read->read->written_commitments.size(), 1u);
  EXPECT_EQ(read->read->written_commitments.entries().front(),
            (std::pair<std::string, std::string>{key, "d2-claims-v4-prospect-p1-d2-artifact-m1-ABC"}));

  // The tension was grounded in the read's mail after folding case and white space.
  EXPECT_EQ(fsl::rows_of_schema(rt.log().index(), "claim-tension").size(), 1u);
  // Counts only quotes that needed folding: the tension's one, not the two exact quotes.
  EXPECT_EQ(read->read->state.folded_quotes, 1u);
  EXPECT_EQ(progress, std::vector<std::uint64_t>{1});
}

TEST_F(StageAnswers, JoinsFailuresAreCountedAndNeverAbstain) {
  const ai::AiError refused = ai::AiError::http(400, "bad request");
  // Three ways to fail: a passing server error, a refused request, and a call task that broke
  // before it gave any worker result. All three are handled alike.
  std::vector<CallOutcome> outcomes{failed(ai::AiError::http(503, "busy")), failed(refused),
                                    CallOutcome(std::unexpected(std::string("the call task broke")))};
  std::string err;
  for (CallOutcome& outcome : outcomes) err += apply(joins_stage_apply(read), 0, call_of(ReadStageKind::joins), std::move(outcome)).err;

  const std::string line = "d2 read/joins: batch d2-artifact-m1 failed after retries; its new commitments keep their own rows: ";
  EXPECT_EQ(err, line + ai::fmt_ai_error(ai::AiError::http(503, "busy")) + "\n" + line + ai::fmt_ai_error(refused) +
                     "\n" + line + "the call task broke\n");
  // Joins only link commitments that the claims stage already wrote, so a lost call is counted
  // while the mails, the abstained flag and the progress stay untouched.
  EXPECT_EQ(read->read->state.joins_unanswered, 3u);
  EXPECT_TRUE(abstentions().empty());
  EXPECT_FALSE(read->read->state.abstained);
  EXPECT_TRUE(progress.empty());
}

TEST_F(StageAnswers, UnusableJoinsAnswersLeaveOneAbstentionForTheBatch) {
  struct Case {
    CallOutcome outcome;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({answered(kProse), "no joins answer from the judge (got " + kProse.substr(0, 100) + ")"});
  cases.push_back({answered(R"({"joins": []})", "length", 4096), "joins truncated: length-stop after 4096 completion tokens"});
  for (Case& c : cases) {
    Captured captured = apply(joins_stage_apply(read), 0, call_of(ReadStageKind::joins), std::move(c.outcome));
    ASSERT_TRUE(captured.result) << last_error;
    // Compares the end only, because the truncated case reports 4096 output tokens and so prints a
    // usage line first. The prose case, with 40, does not.
    EXPECT_TRUE(captured.err.ends_with("d2 read/joins: batch d2-artifact-m1 " + c.message +
                                       "; its new commitments keep their own rows\n"))
        << captured.err;
    // One row for the whole batch, named after its first ref, where an unusable claims answer
    // leaves a row for the prospect and for each mail.
    EXPECT_EQ(abstentions(), std::vector<std::string>{"join:d2:artifact:m1|malformed-output|" + c.message});
  }
  // An answer did arrive in both cases, so neither counts as unanswered, however useless it was.
  EXPECT_EQ(read->read->state.joins_unanswered, 0u);

  // A usable answer goes to the joins applier; with nothing offered it writes nothing.
  const std::size_t rows = rt.log().rows().size();
  Captured captured = apply(joins_stage_apply(read), 0, call_of(ReadStageKind::joins), answered(R"({"joins": []})"));
  ASSERT_TRUE(captured.result) << last_error;
  EXPECT_EQ(rt.log().rows().size(), rows);
}

TEST_F(StageAnswers, EachStagePrintsItsProgressLineOnceAfterTheLastBatch) {
  struct Case {
    PipelineStage::Apply apply;
    std::string line;
  };
  {
    auto held = read->read->state.lock();
    // The joins line prints this number of calls where the other two stages print threads.
    read->read->state.joins_calls = 1;
  }
  const std::vector<Case> cases{
      {identity_stage_apply(read), "d2 read: stage 1/3 identity — 2 threads, <s>s\n"},
      {claims_stage_apply(read), "d2 read: stage 2/3 claims — 2 threads, <s>s\n"},
      {joins_stage_apply(read), "d2 read: stage 3/3 joins — 1 calls, <s>s\n"},
  };
  for (const Case& c : cases) {
    // No input for either batch: the builds asked for nothing, the line still comes.
    EXPECT_EQ(apply(c.apply, 0, std::nullopt, std::nullopt).out, "");
    EXPECT_EQ(without_seconds(apply(c.apply, 1, std::nullopt, std::nullopt).out), c.line);
  }
  EXPECT_TRUE(progress.empty());
  // The seconds are cut to one decimal, from 12.34 to 12.3.
  EXPECT_EQ(stage_progress_line(ReadStageKind::claims, 4, 12.34), "d2 read: stage 2/3 claims — 4 threads, 12.3s");
}

TEST_F(StageAnswers, AnotherStagesInputOrNoAnswerIsAnInternalFault) {
  // Returns the text of the InternalFault, or "no fault". An exception of another type passes
  // through and fails the test.
  auto fault_of = [&](PipelineStage::Apply stage_apply, std::optional<PipelineInput> input,
                      std::optional<CallOutcome> outcome) -> std::string {
    try {
      (void)stage_apply(rt.runtime(), 0, std::move(input), std::move(outcome));
    } catch (const InternalFault& fault) {
      return fault.what();
    }
    return "no fault";
  };
  EXPECT_EQ(fault_of(claims_stage_apply(read), call_of(ReadStageKind::identity), answered("{}")),
            "this stage's own build");
  EXPECT_EQ(fault_of(identity_stage_apply(read), call_of(ReadStageKind::identity), std::nullopt),
            "this stage's own call");
  // The outcome holds a value, but an int where a worker result belongs, so it is treated like a
  // missing answer.
  EXPECT_EQ(fault_of(joins_stage_apply(read), call_of(ReadStageKind::joins), CallOutcome(std::any(42))),
            "this stage's own call");
  PipelineInput no_inputs = call_of(ReadStageKind::joins);
  // The cast to a reference changes the call inside the input itself. What remains is a joins call
  // without the inputs its build step sets.
  std::any_cast<StageCall&>(no_inputs).joins.reset();
  EXPECT_EQ(fault_of(joins_stage_apply(read), no_inputs, answered("{}")), "the joins build set them");
}

TEST(StageAnswerLines, UsageLineOnlyAboveOneHundredOutputTokens) {
  struct Case {
    double out;
    std::optional<double> reasoning;
    std::optional<std::string> finish;
    std::optional<std::string> provider;
    std::optional<std::string> line;
  };
  // The limit is strict: 100 tokens give no line and 101 do. Reasoning and provider are printed
  // only when present, while a missing finish reason is written as "undefined".
  const std::vector<Case> cases{
      {100, std::nullopt, "stop", "openai", std::nullopt},
      {101, std::nullopt, "stop", std::nullopt, "d2 read/claims: 3 mails, in=1200.5 out=101 finish=stop"},
      {2048, 512, std::nullopt, "anthropic",
       "d2 read/claims: 3 mails, in=1200.5 out=2048 reasoning=512 finish=undefined provider=anthropic"},
  };
  for (const Case& c : cases) {
    ai::ModelResponse response;
    response.tokens_in = 1200.5;
    response.tokens_out = c.out;
    response.reasoning_tokens = c.reasoning;
    response.finish_reason = c.finish;
    response.provider = c.provider;
    EXPECT_EQ(call_usage_line("claims", 3, response), c.line);
  }
  // A pair cut by the excerpt ends in U+FFFD.
  EXPECT_EQ(answer_excerpt(std::string(99, 'a') + "\xF0\x9F\x98\x80 and more"), std::string(99, 'a') + "\xEF\xBF\xBD");
}

class StageAnswersWithoutAbstentions : public StageAnswers {
 protected:
  // A ledger that never registered the abstention row kind refuses every abstention.
  StageAnswersWithoutAbstentions() : StageAnswers({"IDENTITY_MARKER_V1"}) {}
};

TEST_F(StageAnswersWithoutAbstentions, AFailedWriteIsTheStagesOutcome) {
  // The prose answer forces an abstention, which is the write that this ledger refuses.
  Captured captured = apply(claims_stage_apply(read), 0, call_of(ReadStageKind::claims), answered(kProse));
  ASSERT_FALSE(captured.result);
  // The apply's error is the text of the write error it left in the read's slot.
  std::optional<core::GateError> left = read->read->error_slot.take();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->is_rejected());
  EXPECT_EQ(last_error, left->display());
  // The prefix shows that the ledger turned the row down, rather than the stage failing on the
  // answer itself.
  EXPECT_TRUE(last_error.starts_with("FSL write rejected: ")) << last_error;
  EXPECT_TRUE(abstentions().empty());
}

}  // namespace
}  // namespace ovik_kl::d2
