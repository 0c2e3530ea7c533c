// The backfill run's judge tiers with the real model-call layer: the OpenAI-compatible
// client and the worker, over a loopback model server that answers each thread's call by
// the thread's subject line. The ledger is a real one in a temp folder; the slot count is
// the process's, so the tests that need a particular one skip when another test of the
// same process fixed it first (ctest runs each test in a process of its own).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/openai.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/follow_up/backfill.hpp"
#include "kl/d2/follow_up/ingest_backlog.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

constexpr std::string_view kLoopbackSlug = "osprey-rollout";
constexpr std::string_view kEmptyVerdicts = R"({"belongs":[],"declined":[]})";

/// Every row kind the run writes; a test leaves some out to make their writes fail.
const std::vector<std::string_view> kLoopbackSchemas = {
    "ENTITY_CLAIM_V6",       "PROJECT_MARKER_V2",     "CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1",
    "ARTIFACT_V1",           "ARTIFACT_ENVELOPE_V2",  "ARTIFACT_ADDRESSES_V1", "PROSPECT_V1",
    "ABSTENTION_V1",         "ABSTENTION_RETRY_V1",   "PROJECT_BACKFILL_RUN_V1"};

/// A 200 answer whose content is `content`.
ScriptedAnswer loopback_chat(std::string_view content, std::chrono::milliseconds delay = {}) {
  return ScriptedAnswer{200, {{"Content-Type", "application/json"}}, ai::testing::chat_answer(content), delay};
}

/// The thread number of a judge call: the NN of the "SUBJECT LINE: thread NN" it shows
/// first; none for any other request.
std::optional<int> judged_thread(const RecordedRequest& request) {
  static constexpr std::string_view kLine = "SUBJECT LINE: thread ";
  const std::size_t at = request.body.find(kLine);
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(request.body.substr(at + kLine.size(), 2));
}

/// A program, its threads and a worker over a loopback model server.
class LoopbackLedger {
 public:
  explicit LoopbackLedger(std::vector<std::string_view> schemas = kLoopbackSchemas) {
    for (std::string_view symbol : schemas) rt_.register_entry(symbol);
    ProjectRecord record;
    record.slug = kLoopbackSlug;
    record.label = "Osprey Rollout";
    put_row(rt_, project_key(kLoopbackSlug), std::string(kProjectMarkerKind),
            js::js_stringify(project_marker_payload(record)), fsl::Epistemic::observed, kProjectMarkerVersion);
    put_row(rt_, "d2:prospect:box", "prospect", R"({"name":"Owner","handles":["me@x.io"]})");
  }

  /// Thread "t-NN" of one mail "m-NN" (subject "thread NN"): an anchor claim that names
  /// the program, and `claims` claims "k-NN-j" that do not, each with a value of
  /// `value_units` letters (large values keep each thread in a batch of its own).
  void thread(int n, int claims, std::size_t value_units = 8, std::vector<std::string> addresses = {"p1@x.io"}) {
    const std::string nn = fmt::format("{:02}", n);
    const std::string mail = "m-" + nn;
    put_row(rt_, mail, "artifact",
            js::js_stringify(boost::json::object{
                {"prospect_ref", "d2:prospect:p"},
                {"raw_content", "Subject: thread " + nn + "\n\nThe rev C boards for this program ship in May."}}));
    put_row(rt_, "d2:envelope:" + mail, "artifact-envelope",
            js::js_stringify(boost::json::object{
                {"artifact_ref", mail}, {"sent_at", "2024-03-01T00:00:00Z"}, {"thread_key", "t-" + nn}}),
            fsl::Epistemic::observed, 2);
    boost::json::array items;
    for (const std::string& address : addresses) {
      items.push_back(boost::json::object{{"header", "to"}, {"address", address}});
    }
    put_row(rt_, "d2:addresses:" + mail, "artifact-addresses",
            js::js_stringify(boost::json::object{{"artifact_ref", mail}, {"addresses", std::move(items)}}),
            fsl::Epistemic::observed);
    if (anchored_) {
      put_claim(rt_, "a-" + nn,
                fmt::format(R"({{"value":"Osprey Rollout boards","cited_ref":"{}","predicate_kind":"works-on"}})",
                            mail));
    }
    for (int j = 0; j < claims; ++j) {
      put_claim(rt_, fmt::format("k-{}-{}", nn, j),
                fmt::format(R"({{"value":"{}","cited_quote":"the claim quote number {}","cited_ref":"{}",)"
                            R"("predicate_kind":"works-on"}})",
                            std::string(value_units, 'v'), j, mail));
    }
  }
  /// The threads added next have no anchor: they can only be recalled by their people.
  void unanchored() { anchored_ = false; }

  ai::WorkerConfig worker(FakeHttpServer& server, std::uint64_t slots = ai::kDefaultAiSlotCount,
                          ai::WorkerOptions options = {}) {
    auto client = ai::testing::loopback_openai_client(server.url(""), "m", slots);
    options.backoff_ms = std::vector<std::uint64_t>{};
    return ai::WorkerConfig::make(client->name(), client->model(), client, std::move(options));
  }

  struct Ran {
    std::expected<void, std::string> result;
    std::vector<TierReport> tiers;
    /// The judge-thread tier's progress reports, as "done/total".
    std::vector<std::string> thread_progress;
  };
  /// One run of the program's search, as the follow-ups start it, without its record.
  Ran run(ai::WorkerConfig worker) {
    auto state = std::make_shared<BackfillRunState>();
    state->run_number = 1;
    auto progress = std::make_shared<std::vector<std::string>>();
    auto seen = std::make_shared<std::mutex>();
    auto hook = [progress, seen](std::string_view rule, std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(*seen);
      if (rule == kJudgeThreadRule) progress->push_back(fmt::format("{}/{}", done, total));
    };
    const BackfillRequest request{std::string(kLoopbackSlug), BackfillTrigger::TrackProject, std::nullopt};
    auto result =
        ai::testing::run_task(backfill_run(host_, "pass-1", std::move(worker), request, nullptr, hook, state));
    return {std::move(result), state->tiers, *progress};
  }

  /// The queued request through the follow-ups' own backfill loop and record.
  bool follow_up(ai::WorkerConfig worker, IngestDoor& door) {
    std::shared_ptr<IngestDoor> shared(&door, [](IngestDoor*) {});
    return ai::testing::run_task(follow_up_backfill(host_, std::move(worker), shared, "pass-1", backfill_operations()));
  }

  /// The tier's report as the record stores it.
  std::string tier(const std::vector<TierReport>& tiers, std::string_view rule) {
    for (const TierReport& report : tiers) {
      if (report.rule == rule) return js::js_stringify(serialize_tier_report(report));
    }
    return "no tier " + std::string(rule);
  }

  std::vector<std::string> abstention_details() {
    std::vector<std::string> out;
    for (const auto& row : fsl::current_rows_of_schema(rt_.log().index(), "abstention")) {
      out.push_back(fsl::row_field_text(*row, "detail"));
    }
    return out;
  }

  /// The newest backfill-run record of the program, without its stamped members.
  std::string run_record() {
    const auto rows = fsl::current_rows_of_schema(rt_.log().index(), kProjectBackfillRunKind);
    if (rows.empty()) return "no record";
    boost::json::object fields;
    for (const auto& member : *rows.back()) {
      if (!member.key().starts_with("_") && member.key() != "started_at" && member.key() != "ended_at") {
        fields.emplace(member.key(), member.value().to_json());
      }
    }
    return js::js_stringify(fields);
  }

  TestRuntime rt_{std::initializer_list<std::string_view>{}};
  std::mutex mutex_;
  std::shared_ptr<ai::RuntimeHost> host_ = ai::locked_runtime_host(mutex_, rt_.runtime(), nullptr);

 private:
  bool anchored_ = true;
};

/// The "d2 backfill:" lines of captured standard error.
std::vector<std::string> backfill_lines(const std::string& captured) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < captured.size()) {
    std::size_t end = captured.find('\n', from);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(from, end - from);
    if (line.starts_with("d2 backfill:")) out.push_back(std::move(line));
    from = end + 1;
  }
  return out;
}

TEST(BackfillLoopback, AJudgedThreadIsLinkedAndDeclinedUnderItsRunsPromptId) {
  LoopbackLedger ledger;
  ledger.thread(0, 3);
  FakeHttpServer server;
  server.set_default_answer(loopback_chat(
      R"({"belongs":[{"claim":"k-00-0","quote":"the claim quote number 0","why":"its boards"}],)"
      R"("declined":[{"claim":"k-00-1","why":"another matter"}]})"));

  const LoopbackLedger::Ran ran = ledger.run(ledger.worker(server));
  ASSERT_TRUE(ran.result) << ran.result.error();
  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest request = server.requests().front();
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_NE(request.body.find(R"(PROGRAM: Osprey Rollout (slug osprey-rollout)\nALSO CALLED: (nothing else)\n)"),
            std::string::npos)
      << request.body;
  // The call's trace rows are keyed by the prompt id of run 1, tier 2, batch 0.
  EXPECT_EQ(ledger.rt_.log().index().rows_for_key("meta:ai-trace:d2-backfill-judge-osprey-rollout-1-2-0").size(), 1u);
  EXPECT_EQ(ledger.tier(ran.tiers, kJudgeThreadRule),
            R"({"rule":"judge-thread/v1","candidates":3,"linked":1,"declined":1,"outranked":0,"failed":0,)"
            R"("model_calls":1,"input_tokens":12})");
  EXPECT_EQ(ran.thread_progress, (std::vector<std::string>{"0/1", "0/1", "1/1", "1/1"}));
  const fsl::SharedRow link = fsl::latest_row_by_key(ledger.rt_.log().index(), "d2:link:k-00-0:osprey-rollout");
  ASSERT_TRUE(link);
  EXPECT_EQ(fsl::row_field_text(*link, "rule"), kJudgeThreadRule);
}

TEST(BackfillLoopback, AJudgeCallThatFailsEveryAttemptLeavesItsClaimsUnjudgedAndTheSearchOwed) {
  ScriptedAnswer silent;
  silent.silent = true;
  struct Case {
    std::string_view name;
    ScriptedAnswer answer;
    /// The longest one attempt may take; none keeps the worker's own.
    std::optional<std::uint64_t> attempt_cap_ms;
    /// A time-out is not tried again; an error status is, on every attempt.
    std::size_t requests;
    std::string_view error_words;
  };
  const Case cases[] = {
      {"an error status", {503, {}, "busy"}, std::nullopt, ai::kDefaultAttempts, "503"},
      {"silence past the time-out", silent, 200, 1, "AbortError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLedger ledger;
    ledger.thread(0, 3);
    FakeHttpServer server;
    server.set_default_answer(c.answer);
    ai::WorkerOptions options;
    if (c.attempt_cap_ms) {
      options.timeout_cap_ms = *c.attempt_cap_ms;
      options.grace_ms = *c.attempt_cap_ms;
    }
    IngestDoor door;
    door.door_queue_backfill(std::string(kLoopbackSlug), BackfillTrigger::TrackProject, std::nullopt);

    ::testing::internal::CaptureStderr();
    const bool succeeded = ledger.follow_up(ledger.worker(server, ai::kDefaultAiSlotCount, options), door);
    const std::string captured = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(succeeded);
    EXPECT_EQ(server.request_count(), c.requests);
    // The run reports the batch once, whatever the worker's attempts were.
    const std::vector<std::string> lines = backfill_lines(captured);
    ASSERT_EQ(lines.size(), 1u) << captured;
    EXPECT_TRUE(
        lines[0].starts_with("d2 backfill: the judge call for 'osprey-rollout' failed; 3 claims stay unjudged: "))
        << lines[0];
    EXPECT_NE(lines[0].find(c.error_words), std::string::npos) << lines[0];

    // The record says what happened, without an error: the run itself finished.
    EXPECT_EQ(ledger.run_record(),
              R"({"project_slug":"osprey-rollout","trigger":"track-project","tiers":[)"
              R"({"rule":"name-match/v1","candidates":1,"linked":1,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0},)"
              R"({"rule":"pair/v1","candidates":0,"linked":0,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0},)"
              R"({"rule":"judge-thread/v1","candidates":3,"linked":0,"declined":0,"outranked":0,"failed":3,"model_calls":0,"input_tokens":0},)"
              R"({"rule":"judge-recall/v1","candidates":0,"linked":0,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0}]})");
    // But the search is not done: the request waits with a retry counted, and a later
    // start finds the program unsearched.
    const BackfillRequest retried{std::string(kLoopbackSlug), BackfillTrigger::TrackProject, std::nullopt, 1};
    EXPECT_EQ(door.state().backfill_queue, std::deque<BackfillRequest>{retried});
    ASSERT_TRUE(door.door_status().failure.has_value());
    EXPECT_EQ(door.door_status().failure->message,
              "the search for 'osprey-rollout' stopped: Error: 3 claims stay unjudged by the backfill judge");
    IngestDoor restarted;
    EXPECT_EQ(ingest_backlog(ledger.rt_.runtime(), restarted).projects_queued, 1u);
  }
}

TEST(BackfillLoopback, AnAnswerWithoutJsonIsAMalformedOutputAbstention) {
  LoopbackLedger ledger;
  ledger.thread(0, 3);
  FakeHttpServer server;
  const std::string chatter = "I looked at the claims and " + std::string(120, 'z');
  server.set_default_answer(loopback_chat(chatter));

  const LoopbackLedger::Ran ran = ledger.run(ledger.worker(server));
  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(ledger.tier(ran.tiers, kJudgeThreadRule),
            R"({"rule":"judge-thread/v1","candidates":3,"linked":0,"declined":0,"outranked":0,"failed":3,)"
            R"("model_calls":1,"input_tokens":12})");
  EXPECT_EQ(ledger.abstention_details(),
            std::vector<std::string>{"the judge answered without JSON (got " + chatter.substr(0, 100) +
                                     "); 3 claims stay unjudged"});
  // Progress moves past the batch all the same.
  EXPECT_EQ(ran.thread_progress.back(), "1/1");
}

TEST(BackfillLoopback, AtMostTheSlotCountOfBatchesAreAtTheServerAtOnce) {
  ai::offer_ai_slot_count(4);
  if (ai::ai_slot_count() != 4) GTEST_SKIP() << "the slot count of this process is fixed at " << ai::ai_slot_count();

  struct Case {
    int threads;
    std::size_t in_flight;
  } cases[] = {{10, 4}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    LoopbackLedger ledger;
    // Each thread's claim is large enough to fill a batch alone.
    for (int n = 0; n < c.threads; ++n) ledger.thread(n, 1, 30000);
    FakeHttpServer server;
    server.set_default_answer(loopback_chat(kEmptyVerdicts, std::chrono::milliseconds(400)));
    const LoopbackLedger::Ran ran = ledger.run(ledger.worker(server, 4));
    ASSERT_TRUE(ran.result) << ran.result.error();
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(c.threads));
    EXPECT_EQ(server.max_in_flight(), c.in_flight);
    EXPECT_NE(ledger.tier(ran.tiers, kJudgeThreadRule).find(fmt::format(R"("model_calls":{},)", c.threads)),
              std::string::npos);
    // One report per finished batch, one thread each, in whatever order they finished.
    EXPECT_EQ(ran.thread_progress.back(), fmt::format("{}/{}", c.threads, c.threads));
    EXPECT_EQ(ran.thread_progress.size(), static_cast<std::size_t>(c.threads) + 3);
  }
}

TEST(BackfillLoopback, TheRunReportsTheFirstFailedBatchInBatchOrderNotTheFirstToFail) {
  ai::offer_ai_slot_count(8);
  if (ai::ai_slot_count() != 8) GTEST_SKIP() << "the slot count of this process is fixed at " << ai::ai_slot_count();

  // Without the verdict and abstention kinds the ledger refuses both writes.
  std::vector<std::string_view> schemas;
  for (std::string_view symbol : kLoopbackSchemas) {
    if (symbol != "CLAIM_PROJECT_VERDICT_V1" && symbol != "ABSTENTION_V1") schemas.push_back(symbol);
  }
  LoopbackLedger ledger(schemas);
  for (int n = 0; n < 8; ++n) ledger.thread(n, 1, 30000);
  FakeHttpServer server;
  server.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
    const std::optional<int> thread = judged_thread(request);
    if (thread == 5) {
      // Batch 5 fails at once: its verdict cannot be written.
      return loopback_chat(R"({"belongs":[],"declined":[{"claim":"k-05-0","why":"not this program"}]})");
    }
    // Batch 2 fails last: its answer, without JSON, makes an abstention that cannot be written.
    if (thread == 2) return loopback_chat("no verdicts today", std::chrono::milliseconds(1500));
    // The others take a while, so that all eight are at the server together.
    return loopback_chat(kEmptyVerdicts, std::chrono::milliseconds(500));
  });

  const LoopbackLedger::Ran ran = ledger.run(ledger.worker(server, 8));
  ASSERT_FALSE(ran.result);
  // Every batch but the one answered at once was at the server together, so batch 5
  // failed while batch 2 was still waiting for its answer.
  EXPECT_EQ(server.request_count(), 8u);
  EXPECT_GE(server.max_in_flight(), 7u);
  EXPECT_EQ(ran.result.error(), "FSL write rejected: no registered schema for 'abstention/1'");
  // The judge tier did not finish: only the name-match and pair tiers are reported.
  ASSERT_EQ(ran.tiers.size(), 2u);
  EXPECT_EQ(ran.tiers[1].rule, kPairRule);
}

TEST(BackfillLoopback, AFailedRecallTierLeavesThreeTiersAndTheErrorInTheRecord) {
  std::vector<std::string_view> schemas;
  for (std::string_view symbol : kLoopbackSchemas) {
    if (symbol != "CLAIM_PROJECT_VERDICT_V1") schemas.push_back(symbol);
  }
  LoopbackLedger ledger(schemas);
  ledger.thread(0, 1, 8, {"p1@x.io", "p2@x.io"});
  ledger.unanchored();
  // Shares two people with the anchored thread: the recall tier reads it.
  ledger.thread(50, 1, 8, {"p1@x.io", "p2@x.io", "me@x.io"});
  FakeHttpServer server;
  server.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
    if (judged_thread(request) == 50) {
      return loopback_chat(R"({"belongs":[],"declined":[{"claim":"k-50-0","why":"not this program"}]})");
    }
    return loopback_chat(kEmptyVerdicts);
  });
  IngestDoor door;
  door.door_queue_backfill(std::string(kLoopbackSlug), BackfillTrigger::TrackProject, std::nullopt);

  EXPECT_FALSE(ledger.follow_up(ledger.worker(server), door));

  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(ledger.run_record(),
            R"({"project_slug":"osprey-rollout","trigger":"track-project","tiers":[)"
            R"({"rule":"name-match/v1","candidates":1,"linked":1,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0},)"
            R"({"rule":"pair/v1","candidates":0,"linked":0,"declined":0,"outranked":0,"failed":0,"model_calls":0,"input_tokens":0},)"
            R"({"rule":"judge-thread/v1","candidates":1,"linked":0,"declined":0,"outranked":0,"failed":0,"model_calls":1,"input_tokens":12}],)"
            R"("error":"Error: FSL write rejected: no registered schema for 'claim-project-verdict/1'"})");
  EXPECT_EQ(door.state().backfill_queue.size(), 1u);
}

}  // namespace
}  // namespace ovik_kl::d2
