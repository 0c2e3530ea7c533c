// The staged read over a loopback model server, reached through the engine's own
// OpenAI-compatible client and the real worker: the AI slot, the attempts and the
// time-outs are the worker's configuration, with the back-off (and, where a call must
// time out, the longest an attempt may take) shortened through that configuration. The
// server tells the three stages apart by their system texts and answers each from the
// mails its request shows; it counts and keeps every request. What the read leaves is
// read back from the ledger and from the process's standard output and error.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/openai.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/tests/support/claim_payloads.hpp"
#include "kl/d2/tests/support/read_stage_fixtures.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::engine {
namespace {

namespace fsl = core::fsl;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

/// One request of the read as the server saw it: the stage its system text names
/// ("identity", "claims", "joins", else "other") and its user text.
struct LoopbackReadCall {
  std::string stage;
  std::string user;
};

LoopbackReadCall loopback_read_call(const RecordedRequest& request) {
  std::optional<ai::testing::ChatTexts> texts = ai::testing::chat_texts(request);
  if (!texts) return {"unreadable", ""};
  if (texts->system == d2::identity_system_text()) return {"identity", texts->user};
  if (texts->system == d2::claims_system_text()) return {"claims", texts->user};
  if (texts->system == d2::joins_system_text()) return {"joins", texts->user};
  return {"other", texts->user};
}

/// A chat answer with the content, finish reason and completion tokens.
ScriptedAnswer loopback_read_answer(std::string_view content, std::string_view finish_reason = "stop",
                                    int completion_tokens = 40) {
  return ScriptedAnswer{
      200,
      {{"Content-Type", "application/json"}},
      ai::testing::chat_answer(content, ai::testing::usage_text(900, completion_tokens), finish_reason)};
}

/// The refs of the "=== ref=<ref> ===" mail blocks a user text shows, in order.
std::vector<std::string> loopback_mail_refs(std::string_view user) {
  std::vector<std::string> refs;
  for (std::size_t at = user.find("=== ref="); at != std::string_view::npos; at = user.find("=== ref=", at + 1)) {
    const std::size_t end = user.find(" ===", at + 8);
    if (end == std::string_view::npos) break;
    refs.emplace_back(user.substr(at + 8, end - at - 8));
  }
  return refs;
}

/// The JSON records of the prompt lines ("  {…}") between `heading` and the next blank
/// line of a user text.
std::vector<boost::json::object> loopback_prompt_records(std::string_view user, std::string_view heading) {
  std::vector<boost::json::object> records;
  std::size_t at = user.find(heading);
  if (at == std::string_view::npos) return records;
  at = user.find('\n', at);
  while (at != std::string_view::npos && user.substr(at + 1).starts_with("  {")) {
    const std::size_t end = user.find('\n', at + 1);
    auto record = js::parse_json_object(user.substr(at + 3, end == std::string_view::npos ? end : end - at - 3));
    if (record) records.push_back(std::move(*record));
    at = end;
  }
  return records;
}

/// A claim of a claims answer, as the claims prompt asks for one.
boost::json::object loopback_claim(std::string_view predicate, std::string_view value, std::string_view ref,
                                   std::string_view quote) {
  boost::json::object claim{{"subject", "Ilse Varga"},    {"holder", "Ilse Varga"}, {"predicate_kind", predicate},
                            {"settledness", "committed"}, {"value", value},         {"attribution", "first-party"},
                            {"confidence", 0.9},          {"cited_ref", ref},       {"quote", quote}};
  if (predicate == "commits-to") claim["object"] = "Mara Quell";
  if (predicate == "attribute") claim["attributes"] = boost::json::object{{"name", "plan"}};
  return claim;
}

std::string loopback_claims_answer(std::vector<boost::json::object> claims) {
  boost::json::array list;
  for (boost::json::object& claim : claims) list.emplace_back(std::move(claim));
  return js::js_stringify(boost::json::object{{"claims", std::move(list)}});
}

constexpr std::string_view kLoopbackNoMarkers = R"({"markers":[],"merges":[]})";

// A promise of Ilse's and a request to Mara: the read's commitment language sees two
// sentences that want a claim.
constexpr std::string_view kLoopbackPromise = "I will send the revised quarry budget by Friday";
constexpr std::string_view kLoopbackRequest = "Please review the drilling permits before the meeting";

std::string loopback_mail_text(std::string_view body, std::string_view date = "Mon, 15 Jan 2024 08:00:00 +0000",
                               bool from_owner = false) {
  const std::string_view ilse = "Ilse Varga <ilse@brindle.io>";
  const std::string_view mara = "Mara Quell <me@acme.com>";
  return fmt::format("From: {}\nTo: {}\nSubject: Quarry budget\nDate: {}\n\n{}\n", from_owner ? mara : ilse,
                     from_owner ? ilse : mara, date, body);
}

/// An engine keyed with the loopback server through the real OpenAI-compatible client.
class ReadLoopback : public ::testing::Test {
 protected:
  ReadLoopback() { test_.register_schemas({"PROSPECT_V1", "ARTIFACT_V1", "ARTIFACT_ENVELOPE_V2"}); }

  /// Answers every request by what `answer` makes of it.
  void answer_by(std::function<ScriptedAnswer(const LoopbackReadCall&)> answer) {
    server_.set_responder(
        [answer = std::move(answer)](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
          return answer(loopback_read_call(request));
        });
  }

  /// Prospect "d2:prospect:p1", the owner's mailbox "me@acme.com", and its mails
  /// "d2:artifact:<id>" of one thread, sent in the order given.
  void mails(std::initializer_list<std::pair<std::string_view, std::string>> mails) {
    test_.put_row("d2:prospect:p1", "prospect", R"({"name":"Mara Quell","handles":["me@acme.com"]})");
    int minute = 0;
    for (const auto& [id, text] : mails) {
      const std::string ref = "d2:artifact:" + std::string(id);
      test_.put_row(ref, "artifact",
                    js::js_stringify(boost::json::object{{"prospect_ref", "d2:prospect:p1"}, {"raw_content", text}}));
      test_.put_row(
          d2::envelope_key(ref), "artifact-envelope",
          js::js_stringify(boost::json::object{{"artifact_ref", ref},
                                               {"sent_at", fmt::format("2024-01-15T08:{:02}:00.000Z", minute++)},
                                               {"thread_key", "quarry"}}),
          fsl::Epistemic::observed, 2);
    }
  }

  struct LoopbackRead {
    std::expected<d2::ReadOutcome, std::string> result;
    std::string out;
    std::string err;
  };

  /// One read as the follow-ups start it, with the worker's back-off cut to 20 ms and
  /// any further option given.
  LoopbackRead read(ai::WorkerOptions options = {}) {
    if (!options.backoff_ms) options.backoff_ms = std::vector<std::uint64_t>{20, 20};
    ai::WorkerConfig worker = ai::WorkerConfig::make(client_->name(), client_->model(), client_, std::move(options));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto result =
        ai::testing::run_task(d2::start_read(d2::make_read_operations(), test_.engine, std::move(worker), {}));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(result), std::move(out), std::move(err)};
  }

  /// The requests of one stage, in arrival order.
  std::vector<LoopbackReadCall> asked(std::string_view stage) const {
    std::vector<LoopbackReadCall> calls;
    for (const RecordedRequest& request : server_.requests()) {
      LoopbackReadCall call = loopback_read_call(request);
      if (call.stage == stage) calls.push_back(std::move(call));
    }
    return calls;
  }
  std::vector<std::string> bodies(std::string_view stage) const {
    std::vector<std::string> out;
    for (const RecordedRequest& request : server_.requests()) {
      if (loopback_read_call(request).stage == stage) out.push_back(request.body);
    }
    return out;
  }

  /// subject, reason, detail and intent id of every current abstention.
  std::vector<d2::testing::AbstentionLine> abstentions() {
    std::vector<d2::testing::AbstentionLine> lines;
    test_.engine->engine_lock_run([&](core::KlRuntime& runtime) { lines = d2::testing::abstention_rows(runtime); });
    return lines;
  }

  /// The subjects of the current abstention-retry counters.
  std::vector<std::string> retry_subjects() {
    std::vector<std::string> subjects;
    test_.engine->engine_lock_run([&](core::KlRuntime& runtime) {
      for (const fsl::SharedRow& row : fsl::current_rows_of_schema(runtime.log->index(), "abstention-retry"))
        subjects.push_back(fsl::row_field_text(*row, "subject"));
    });
    return subjects;
  }

  std::vector<fsl::SharedRow> current(std::string_view kind) {
    std::vector<fsl::SharedRow> rows;
    test_.engine->engine_lock_run([&](core::KlRuntime& runtime) {
      const auto found = fsl::current_rows_of_schema(runtime.log->index(), kind);
      rows.assign(found.begin(), found.end());
    });
    return rows;
  }

  std::vector<std::string> pending() {
    std::vector<std::string> refs;
    test_.engine->engine_lock_run([&](core::KlRuntime& runtime) { refs = d2::pending_read_refs(runtime); });
    return refs;
  }

  FakeHttpServer server_;
  std::shared_ptr<ai::OpenAiClient> client_ = ai::testing::loopback_openai_client(server_.url(""));
  testing::TestEngine test_{testing::TestEngineOptions().with_model(client_)};
};

/// The lines of a captured stream that start with `prefix`.
std::vector<std::string> loopback_lines(const std::string& captured, std::string_view prefix = "") {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < captured.size()) {
    std::size_t end = captured.find('\n', from);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(from, end - from);
    if (line.starts_with(prefix)) lines.push_back(std::move(line));
    from = end + 1;
  }
  return lines;
}

bool has_loopback_line(const std::string& captured, std::string_view line) {
  const std::vector<std::string> lines = loopback_lines(captured);
  return std::ranges::find(lines, line) != lines.end();
}

// A claims answer cut off on length is sent again as it was; the second answer stands
// even though it leaves a commitment sentence without a claim, since the batch already
// had its second send. It states no commitment, so no joins call follows either.
TEST_F(ReadLoopback, AClaimsAnswerStoppedOnLengthIsAskedOnceMoreAndGetsNoCoverageReAsk) {
  mails({{"m1", loopback_mail_text(fmt::format("Hi Mara,\n{}.\n{}.\nIlse", kLoopbackPromise, kLoopbackRequest))}});
  int claims_asked = 0;
  answer_by([&](const LoopbackReadCall& call) {
    if (call.stage == "identity") return loopback_read_answer(kLoopbackNoMarkers);
    if (call.stage == "claims" && claims_asked++ == 0)
      return loopback_read_answer(R"({"claims":[{"subject":"Ilse Varga","predica)", "length", 8192);
    return loopback_read_answer(loopback_claims_answer(
        {loopback_claim("attribute", "Ilse Varga asked Mara Quell to review the drilling permits before the meeting.",
                        "d2:artifact:m1", kLoopbackRequest)}));
  });

  LoopbackRead ran = read();

  ASSERT_TRUE(ran.result) << ran.result.error();
  const std::vector<std::string> claims = bodies("claims");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0], claims[1]);
  EXPECT_EQ(server_.request_count(), 3u);  // identity, then the two claims sends
  EXPECT_TRUE(bodies("joins").empty());
  EXPECT_TRUE(has_loopback_line(
      ran.err, "d2 read/claims: batch d2-artifact-m1 stopped on length after 8192 tokens; asked once more"))
      << ran.err;
  EXPECT_TRUE(has_loopback_line(ran.err, "d2 read: 1 read(s) were asked once more")) << ran.err;
  EXPECT_TRUE(loopback_lines(ran.err, "d2 read/claims: batch d2-artifact-m1: ").empty()) << ran.err;
  ASSERT_EQ(current("entity-claim").size(), 1u);
  EXPECT_EQ(fsl::row_field_text(*current("entity-claim")[0], "cited_quote"), kLoopbackRequest);
}

// A commitment sentence the first claims answer left without a claim gets one more
// request over that sentence, and both answers' claims are written.
TEST_F(ReadLoopback, ASentenceLeftWithoutAClaimGetsOneMoreRequestWhoseClaimsAreAdded) {
  mails({{"m1", loopback_mail_text(fmt::format("Hi Mara,\n{}.\n{}.\nIlse", kLoopbackPromise, kLoopbackRequest))}});
  answer_by([](const LoopbackReadCall& call) {
    if (call.stage == "identity") return loopback_read_answer(kLoopbackNoMarkers);
    if (call.stage == "claims" && call.user.find("\n- d2:artifact:m1: ") != std::string::npos)
      return loopback_read_answer(loopback_claims_answer(
          {loopback_claim("attribute", "Ilse Varga asked Mara Quell to review the drilling permits before the meeting.",
                          "d2:artifact:m1", kLoopbackRequest)}));
    if (call.stage == "claims")
      return loopback_read_answer(loopback_claims_answer(
          {loopback_claim("commits-to", "Ilse Varga will send the revised quarry budget to Mara Quell by Friday.",
                          "d2:artifact:m1", kLoopbackPromise)}));
    return loopback_read_answer("{}");
  });

  LoopbackRead ran = read();

  ASSERT_TRUE(ran.result) << ran.result.error();
  const std::vector<LoopbackReadCall> claims = asked("claims");
  ASSERT_EQ(claims.size(), 2u);
  // The second look is the first prompt with the sentence it missed.
  EXPECT_TRUE(claims[1].user.starts_with(claims[0].user));
  EXPECT_NE(claims[1].user.find(fmt::format("- d2:artifact:m1: \"{}.\"", kLoopbackRequest)), std::string::npos)
      << claims[1].user;
  EXPECT_EQ(
      loopback_lines(ran.err, "d2 read/claims: "),
      std::vector<std::string>{"d2 read/claims: batch d2-artifact-m1: 1 sentences without a claim; asked once more"});
  std::set<std::string> quotes;
  for (const fsl::SharedRow& row : current("entity-claim")) quotes.insert(fsl::row_field_text(*row, "cited_quote"));
  EXPECT_EQ(quotes, (std::set<std::string>{std::string(kLoopbackPromise), std::string(kLoopbackRequest)}));
  EXPECT_TRUE(pending().empty());
}

// A server that keeps answering 503: the worker's three attempts, then the batch is
// reported and its mail stays pending; nothing is written and the later stages never
// ask.
TEST_F(ReadLoopback, AnIdentityCallFailingAfterItsRetriesLeavesTheMailPendingAndAsksNothingMore) {
  mails({{"m1", loopback_mail_text(fmt::format("Hi Mara,\n{}.\nIlse", kLoopbackPromise))}});
  server_.set_default_answer(ScriptedAnswer{503, {}, "busy"});

  LoopbackRead ran = read();

  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(bodies("identity").size(), 3u);
  EXPECT_EQ(loopback_lines(ran.err, "d2 worker: retry ").size(), 2u) << ran.err;
  EXPECT_EQ(loopback_lines(ran.err, "d2 read/"),
            std::vector<std::string>{"d2 read/identity: batch d2-artifact-m1 failed after retries; 1 mails stay "
                                     "pending: Error: AI backend returned HTTP 503: busy"});
  EXPECT_TRUE(abstentions().empty());
  EXPECT_EQ(pending(), std::vector<std::string>{"d2:artifact:m1"});
}

// The server holds its answer past the longest an attempt may take: the identity call
// times out, is not tried again, and the prospect and each mail abstain with a retry
// counter. The mails were not read, so they stay pending and are asked about again;
// the third time-out settles their counters, and they leave the pending list with a line
// that says so.
TEST_F(ReadLoopback, AnIdentityCallThatTimesOutAbstainsForTheProspectAndEachMailUntilTheySettle) {
  mails({{"m1", loopback_mail_text(fmt::format("Hi Mara,\n{}.\nIlse", kLoopbackPromise))},
         {"m2", loopback_mail_text("Thanks, Ilse.\nMara", "Mon, 15 Jan 2024 08:30:00 +0000", true)}});
  ScriptedAnswer late = loopback_read_answer(kLoopbackNoMarkers);
  late.delay = std::chrono::seconds(5);
  server_.set_default_answer(late);
  ai::WorkerOptions options;
  options.timeout_cap_ms = 200;
  options.grace_ms = 200;

  LoopbackRead ran = read(options);

  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(server_.request_count(), 1u);
  std::vector<std::string> subjects;
  for (const auto& [subject, reason, detail, intent] : abstentions()) {
    subjects.push_back(subject);
    EXPECT_EQ(reason, "unclassifiable-form");
    EXPECT_TRUE(detail.starts_with("the read timed out: ")) << detail;
    EXPECT_TRUE(intent.starts_with("d2-identity-v4-d2-prospect-p1-d2-artifact-m1-")) << intent;
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"identity:d2:prospect:p1", "identity:d2:artifact:m1",
                                                "identity:d2:artifact:m2"}));
  for (const fsl::SharedRow& row : current("abstention")) EXPECT_FALSE(fsl::row_field_is_true(*row, "retracted"));
  EXPECT_EQ(retry_subjects(), subjects);
  EXPECT_EQ(
      loopback_lines(ran.err, "d2 read/identity: batch d2-artifact-m1 unread; 2 mails abstain: timed out: ").size(), 1u)
      << ran.err;
  EXPECT_TRUE(current("identity-pass").empty());
  EXPECT_EQ(pending(), (std::vector<std::string>{"d2:artifact:m1", "d2:artifact:m2"}));

  ASSERT_TRUE(read(options).result);
  LoopbackRead third = read(options);
  ASSERT_TRUE(third.result) << third.result.error();
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(has_loopback_line(third.err, "d2 read: 2 mail(s) settled unread after repeated failed reads"))
      << third.err;
  ASSERT_TRUE(read(options).result);
  EXPECT_EQ(server_.request_count(), 3u);
}

// One mail in each of more threads than there are AI slots, each identity answer held a
// while by the server: the batches are asked side by side, as many at once as the slot
// allows and never more, and every mail is read.
TEST_F(ReadLoopback, BatchesOfSeveralThreadsAskAsManyAtOnceAsTheAiSlotAllows) {
  const std::size_t slots = ai::ai_slot_count();
  test_.put_row("d2:prospect:p1", "prospect", R"({"name":"Mara Quell","handles":["me@acme.com"]})");
  for (std::size_t thread = 0; thread <= slots; ++thread) {
    const std::string ref = fmt::format("d2:artifact:t{}", thread);
    const std::string text = loopback_mail_text(fmt::format("Hi Mara,\nnote {} of the quarry.\nIlse", thread));
    test_.put_row(ref, "artifact",
                  js::js_stringify(boost::json::object{{"prospect_ref", "d2:prospect:p1"}, {"raw_content", text}}));
    test_.put_row(d2::envelope_key(ref), "artifact-envelope",
                  js::js_stringify(boost::json::object{{"artifact_ref", ref},
                                                       {"sent_at", "2024-01-15T08:00:00.000Z"},
                                                       {"thread_key", fmt::format("quarry-{}", thread)}}),
                  fsl::Epistemic::observed, 2);
  }
  answer_by([](const LoopbackReadCall& call) {
    if (call.stage != "identity") return loopback_read_answer(R"({"claims":[]})");
    ScriptedAnswer held = loopback_read_answer(kLoopbackNoMarkers);
    held.delay = std::chrono::milliseconds(2000);  // long enough for every slot to fill on a slow machine
    return held;
  });

  LoopbackRead ran = read();

  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(bodies("identity").size(), slots + 1);
  EXPECT_EQ(bodies("claims").size(), slots + 1);
  EXPECT_EQ(server_.max_in_flight(), slots);
  EXPECT_TRUE(pending().empty());
}

// Three mails of one thread, ingested through the engine's door for the owner's
// mailbox "me@acme.com": Ilse's promise, Mara's thanks, Ilse's promise moved to Monday.
// The identity answer names a person and an organisation the headers do not; the
// claims answer states both promises (or, with `commitments` false, the same sentences
// as plain attributes) and Quilla's membership; the joins answer moves the later promise
// onto the row of the earlier one.
class ReadLoopbackThread : public ReadLoopback {
 protected:
  void ingest_thread() {
    d2::IngestBatch batch;
    batch.source = "gmail";
    batch.owner_handles = {"me@acme.com"};
    struct ThreadMail {
      std::string_view body;
      std::string_view date;
      std::string_view sent_at;
      bool from_owner;
    };
    const ThreadMail thread[] = {
        {"Hi Mara,\nI will send the revised quarry budget by Friday.\nQuilla Marsh is the new site lead at Brindle "
         "Labs.\nIlse",
         "Mon, 15 Jan 2024 08:00:00 +0000", "2024-01-15T08:00:00.000Z", false},
        {"Thanks Ilse, that suits me.\nMara", "Mon, 15 Jan 2024 08:30:00 +0000", "2024-01-15T08:30:00.000Z", true},
        {"Hi Mara,\nI will send the revised quarry budget on Monday instead.\nIlse", "Mon, 15 Jan 2024 09:00:00 +0000",
         "2024-01-15T09:00:00.000Z", false},
    };
    for (const ThreadMail& mail : thread) {
      d2::EnvelopeValues values;
      values.thread_key = "quarry";
      values.sent_at = std::string(mail.sent_at);
      batch.mails.push_back(d2::make_ingest_mail("mail", "Quarry budget",
                                                 loopback_mail_text(mail.body, mail.date, mail.from_owner), values));
    }
    auto receipt = test_.engine->ingest_batch(batch);
    ASSERT_TRUE(receipt) << receipt.error().display();
  }

  void answer_thread(bool commitments) {
    answer_by([commitments](const LoopbackReadCall& call) {
      const std::vector<std::string> refs = loopback_mail_refs(call.user);
      if (call.stage == "identity" && refs.size() == 3) {
        return loopback_read_answer(js::js_stringify(boost::json::object{
            {"markers", boost::json::array{boost::json::object{{"label", "Quilla Marsh"},
                                                               {"entity_kind", "person"},
                                                               {"cited_ref", refs[0]},
                                                               {"quote", "Quilla Marsh is the new site lead"}},
                                           boost::json::object{{"label", "Brindle Labs"},
                                                               {"entity_kind", "org"},
                                                               {"cited_ref", refs[0]},
                                                               {"quote", "the new site lead at Brindle Labs"}}}},
            {"merges", boost::json::array{}}}));
      }
      if (call.stage == "claims" && call.user.find("\n- d2:artifact:") != std::string::npos) {
        return loopback_read_answer(R"({"claims":[]})");
      }
      if (call.stage == "claims" && refs.size() == 3) {
        const std::string_view kind = commitments ? "commits-to" : "attribute";
        boost::json::object member =
            loopback_claim("member-of", "Brindle Labs", refs[0], "Quilla Marsh is the new site lead at Brindle Labs");
        member["subject"] = "Quilla Marsh";
        member["attribution"] = "report";
        return loopback_read_answer(loopback_claims_answer(
            {loopback_claim(kind, "Ilse Varga will send the revised quarry budget to Mara Quell by Friday.", refs[0],
                            kLoopbackPromise),
             member,
             loopback_claim(kind, "Ilse Varga will send the revised quarry budget to Mara Quell on Monday.", refs[2],
                            "I will send the revised quarry budget on Monday instead")}));
      }
      if (call.stage == "joins") {
        const auto news = loopback_prompt_records(call.user, "NEW (commitments this mail states):");
        const auto standing = loopback_prompt_records(call.user, "STANDING (rows on file between the same people):");
        boost::json::array joins;
        if (!news.empty() && !standing.empty())
          joins.push_back(boost::json::object{{"claim", news.back().at("claim")}, {"row", standing.front().at("row")}});
        return loopback_read_answer(js::js_stringify(
            boost::json::object{{"joins", std::move(joins)}, {"contradictions", boost::json::array{}}}));
      }
      return loopback_read_answer("{}");
    });
  }

  /// Every entity-claim row, in ledger order.
  std::vector<fsl::SharedRow> claim_rows() {
    std::vector<fsl::SharedRow> rows;
    test_.engine->engine_lock_run([&](core::KlRuntime& runtime) {
      const auto found = fsl::rows_of_schema(runtime.log->index(), "entity-claim");
      rows.assign(found.begin(), found.end());
    });
    return rows;
  }
};

TEST_F(ReadLoopbackThread, AThreadIsReadEndToEndAndASecondReadAsksNothing) {
  ingest_thread();
  answer_thread(true);

  LoopbackRead ran = read();

  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(bodies("identity").size(), 1u);
  EXPECT_EQ(bodies("claims").size(), 1u);
  EXPECT_EQ(bodies("joins").size(), 1u);
  EXPECT_EQ(bodies("other").size(), 0u);
  // Standard output holds the three progress lines and nothing else.
  const std::vector<std::string> out = loopback_lines(ran.out);
  ASSERT_EQ(out.size(), 3u) << ran.out;
  EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(^d2 read: stage 1/3 identity — 1 threads, \d+\.\ds$)"))) << out[0];
  EXPECT_TRUE(std::regex_match(out[1], std::regex(R"(^d2 read: stage 2/3 claims — 1 threads, \d+\.\ds$)"))) << out[1];
  EXPECT_TRUE(std::regex_match(out[2], std::regex(R"(^d2 read: stage 3/3 joins — 1 calls, \d+\.\ds$)"))) << out[2];

  // The claims stand under the keys of their own fields, in the read's member order; the
  // joins moved the Monday promise onto the Friday promise's commitment row.
  const auto news = loopback_prompt_records(asked("joins")[0].user, "NEW (commitments this mail states):");
  const auto standing =
      loopback_prompt_records(asked("joins")[0].user, "STANDING (rows on file between the same people):");
  ASSERT_EQ(news.size(), 2u);
  ASSERT_EQ(standing.size(), 1u);
  std::vector<std::string> written;
  std::vector<std::string> joined;
  for (const fsl::SharedRow& row : claim_rows()) {
    const std::string intent = fsl::row_field_text(*row, "_intent_id");
    if (intent.starts_with("d2-joins-v4-")) {
      joined.push_back(std::string(fsl::row_key(*row)) + " " +
                       js::js_stringify(row->at("attributes").as_object().at("row")));
      continue;
    }
    EXPECT_TRUE(intent.starts_with("d2-read-v4-")) << intent;
    written.push_back(fsl::row_field_text(*row, "subject_slug") + " " + fsl::row_field_text(*row, "predicate_kind") +
                      " " + fsl::row_field_text(*row, "object_slug"));
    EXPECT_EQ(fsl::row_key(*row), d2::testing::claim_key_of_payload(*row));
    EXPECT_EQ(d2::testing::claim_payload_members(*row), d2::testing::read_claim_members(*row))
        << js::js_stringify(*row);
    EXPECT_EQ(fsl::row_field_text(*row, "realm"), "business-ground");
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"ilse-varga commits-to me-acme-com", "quilla-marsh member-of brindle-labs",
                                      "ilse-varga commits-to me-acme-com"}));
  EXPECT_EQ(joined, std::vector<std::string>{std::string(news[1].at("claim").as_string()) + " " +
                                             js::js_stringify(standing[0].at("row"))});

  // Quilla and Brindle Labs, whom only the identity answer names, have their markers
  // beside the header's Ilse, and the organisation contains its new member.
  std::set<std::string> markers;
  for (const fsl::SharedRow& row : current("identity-marker")) {
    markers.insert(fsl::row_field_text(*row, "slug"));
    if (fsl::row_key(*row) == "d2:identity:brindle-labs") {
      EXPECT_EQ(js::js_stringify(row->at("contains")), R"(["quilla-marsh"])");
    }
  }
  for (std::string_view slug : {"quilla-marsh", "brindle-labs", "ilse-varga"})
    EXPECT_TRUE(markers.contains(std::string(slug))) << slug;
  EXPECT_TRUE(pending().empty());

  // Every claim was grounded and every party known: nothing abstained, nothing to report.
  EXPECT_TRUE(abstentions().empty());
  EXPECT_EQ(ran.err, "");
  // Nothing is owed any more: a second read asks the server nothing.
  const std::size_t requests = server_.request_count();
  LoopbackRead again = read();
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(server_.request_count(), requests);
}

// The same thread with its promises stated as plain attributes: the batch has no
// commitment, so the joins stage asks nothing and counts no call.
TEST_F(ReadLoopbackThread, ABatchWithoutACommitmentMakesNoJoinsRequest) {
  ingest_thread();
  answer_thread(false);

  LoopbackRead ran = read();

  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_FALSE(bodies("claims").empty());
  EXPECT_TRUE(bodies("joins").empty());
  const std::vector<std::string> out = loopback_lines(ran.out);
  ASSERT_EQ(out.size(), 3u) << ran.out;
  EXPECT_TRUE(std::regex_match(out[2], std::regex(R"(^d2 read: stage 3/3 joins — 0 calls, \d+\.\ds$)"))) << out[2];
}

}  // namespace
}  // namespace ovik_kl::engine
