// Gmail batch answers cut short before their closing delimiter (a proxy or a server that
// broke off): the real Gmail mailbox against a loopback Gmail, the runner on a virtual
// clock over the scripted knowledge host. A cut once costs no mail; a mail whose answer is
// cut every time is set aside with the cut named, and the source goes on past it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "connectors/email/tests/gmail_batch_support.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"

namespace zelto::runner::testing {
namespace {

namespace et = zelto::email::testing;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

const std::vector<std::string> kListed = {"m1", "m2", "m3", "m4", "m5"};

std::string listed_message(std::string_view id) {
  return et::plain_message(id, {{"From", "Ann <ann@example.org>"}, {"To", "me@example.org"}, {"Subject", "Plan"}},
                           "About the plan, " + std::string(id));
}

// A Gmail that lists the five mails of `kListed` once (later listings of the changes
// since its history id 4411 are empty) and answers its first batch request with `first`
// and every later one with `later`.
struct CuttingGmail {
  CuttingGmail(et::BatchScript first, et::BatchScript later) {
    auto batches = std::make_shared<std::atomic<int>>(0);
    const et::BatchScript batch = [first = std::move(first), later = std::move(later),
                                   batches](const RecordedRequest& request) {
      return batches->fetch_add(1) == 0 ? first(request) : later(request);
    };
    server.set_responder([batch](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      return et::small_mailbox_answer(request, kListed, batch);
    });
  }

  // The ids of each batch request, in arrival order.
  std::vector<std::vector<std::string>> batches() const {
    std::vector<std::vector<std::string>> out;
    for (const RecordedRequest& request : server.requests()) {
      if (request.target == "/batch/gmail/v1") out.push_back(et::requested_ids(request));
    }
    return out;
  }

  FakeHttpServer server;
};

struct CutRun {
  explicit CutRun(CuttingGmail& gmail) : api_base("GMAIL_API_BASE", gmail.server.url("")) {
    f.register_source(email::GmailMailbox::create({.cloud_auth_url = gmail.server.url("/"),
                                                   .push_topic = std::string("projects/p/topics/mail"),
                                                   .keychain_reader = std::make_shared<et::ScriptedKeychain>(),
                                                   .http_platform = HttpPlatform::create(gmail.server.url("/")),
                                                   .clock = f.clock}));
  }

  RunFact run(Reason reason) {
    (void)f.runner->start_run("gmail", reason, {});
    f.drain();
    return f.last_run();
  }

  // The ids the knowledge layer was handed, over every batch.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const auto& ingest : f.host->ingests()) ids.insert(ids.end(), ingest.ids.begin(), ingest.ids.end());
    return ids;
  }

  std::vector<std::string> log_lines_with(std::string_view text) {
    std::vector<std::string> found;
    for (const std::string& line : f.lines(f.run_log)) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  et::ScopedEnv api_base;
  RunnerFixture f;
};

TEST(RunnerCutAnswer, AnAnswerCutInsideItsSecondPartLosesNoMail) {
  const et::BatchScript whole = et::message_answers(listed_message);
  CuttingGmail gmail(et::cut_inside("m2", whole), whole);
  CutRun r(gmail);

  const RunFact run = r.run(Reason::first_build);
  EXPECT_EQ(run.outcome, Outcome::ok) << run.error.value_or("");
  EXPECT_EQ(run.counts.listed, 5u);
  EXPECT_EQ(run.counts.read, 5u);
  EXPECT_EQ(run.counts.skipped, 0u);
  EXPECT_EQ(r.stored_ids(), kListed);
  EXPECT_EQ(r.log_lines_with("skipped"), std::vector<std::string>{});
  // The mail before the cut is kept; the rest is asked again in halves.
  EXPECT_EQ(gmail.batches(),
            (std::vector<std::vector<std::string>>{kListed, {"m2", "m3"}, {"m4", "m5"}}));
  EXPECT_EQ(r.f.state().cursor, std::optional<std::string>("4411"));
  EXPECT_TRUE(r.f.stored_backlog().empty());
}

TEST(RunnerCutAnswer, AMailWhoseAnswerIsCutEveryTimeIsSetAsideNamedAndTheSourceGoesOn) {
  const et::BatchScript cut = et::cut_inside("m3", et::message_answers(listed_message));
  CuttingGmail gmail(cut, cut);
  CutRun r(gmail);

  const RunFact first = r.run(Reason::first_build);
  EXPECT_EQ(first.outcome, Outcome::ok) << first.error.value_or("");
  EXPECT_EQ(first.error, std::nullopt);
  EXPECT_EQ(first.counts.listed, 5u);
  EXPECT_EQ(first.counts.read, 4u);
  EXPECT_EQ(first.counts.skipped, 1u);
  EXPECT_GT(first.counts.retries, 0u);
  EXPECT_EQ(r.stored_ids(), (std::vector<std::string>{"m1", "m2", "m4", "m5"}));
  EXPECT_EQ(r.log_lines_with("skipped"),
            std::vector<std::string>{"warn gmail " + first.run_id + ": m3 skipped: the source's answer was cut"});
  EXPECT_EQ(r.log_lines_with("backlog"), std::vector<std::string>{});
  EXPECT_EQ(r.f.state().cursor, std::optional<std::string>("4411"));
  EXPECT_TRUE(r.f.stored_backlog().empty());
  // The mails around the cut are read in smaller batches; the runner's retries then ask
  // for the cut mail alone until its retry window is spent.
  const std::vector<std::vector<std::string>> batches = gmail.batches();
  ASSERT_EQ(batches.size(), 5u + first.counts.retries);
  EXPECT_EQ(std::vector(batches.begin(), batches.begin() + 5),
            (std::vector<std::vector<std::string>>{kListed, {"m3", "m4"}, {"m3"}, {"m4"}, {"m5"}}));
  for (std::size_t i = 5; i < batches.size(); ++i) EXPECT_EQ(batches[i], std::vector<std::string>{"m3"}) << i;

  // The next run lists the changes since the stored cursor and asks for nothing.
  const RunFact second = r.run(Reason::push);
  EXPECT_NE(second.run_id, first.run_id);
  EXPECT_EQ(second.outcome, Outcome::ok) << second.error.value_or("");
  EXPECT_EQ(second.counts.listed, 0u);
  EXPECT_EQ(second.counts.skipped, 0u);
  EXPECT_EQ(gmail.batches().size(), batches.size());
  bool from_cursor = false;
  for (const RecordedRequest& request : gmail.server.requests()) {
    from_cursor = from_cursor || request.target.find("/history?startHistoryId=4411&") != std::string::npos;
  }
  EXPECT_TRUE(from_cursor);
}

}  // namespace
}  // namespace zelto::runner::testing
