// The sender against a loopback intake: requests, answers, back-off and waits.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_sender.hpp"

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScriptedAnswer;

// Answers token() from a script: the entries in order, then the last one over and over.
// invalidate() is counted but does not move the script, so a different token appears because
// token() was called again.
class Tokens final : public TokenProvider {
 public:
  explicit Tokens(std::vector<std::optional<std::string>> answers) : answers_(std::move(answers)) {}
  std::optional<std::string> token() override {
    // The index stops at the last entry: with {"old", "new"}, calls 0, 1 and 2 give old, new, new.
    // The list must hold at least one entry, since size() - 1 would wrap on an empty one.
    const std::size_t i = std::min(calls_++, answers_.size() - 1);
    return answers_[i];
  }
  void invalidate() override { ++invalidations; }
  int invalidations = 0;

 private:
  std::vector<std::optional<std::string>> answers_;
  std::size_t calls_ = 0;
};


// A sender state wired to a loopback server, a scripted token source and a folder of its own, so a
// test can drive it one send_next() at a time without a sender thread. Members are destroyed in
// reverse order, so the server and the folder outlive the state that uses them.
struct Intake {
  FakeHttpServer server;
  TempDir dir;
  std::shared_ptr<OutboxState> outbox = std::make_shared<OutboxState>();
  std::shared_ptr<Tokens> tokens;
  SenderState state;

  explicit Intake(std::vector<std::optional<std::string>> token_answers = {"tok"}, std::uint32_t project = 7)
      : tokens(std::make_shared<Tokens>(std::move(token_answers))) {
    outbox->outbox_folder = dir.path() / "outbox";
    fs::create_directories(outbox->outbox_folder);
    SenderConfig config;
    // The base path is "/", so the targets the tests expect start right at the root; `project`
    // becomes the number in /api/7/envelope/.
    config.intake_url = *zelto::runner::parse_url(server.url("/"));
    config.project_key = "0123456789abcdef0123456789abcdef";
    config.project_number = project;
    config.token_provider = tokens;
    state = new_sender_state(config, outbox);
  }
  // A file named with the current time, so that pruning keeps it.
  fs::path add(std::string_view body, bool batch = false, int n = 0) {
    const std::uint64_t now = now_ms();
    // `n` both shifts the time by n ms and ends the id, so a file added with a higher n sorts
    // later. Keep n to one digit: the id is 31 letters plus n and should be 32 long. Two files
    // with the same n, kind and millisecond would share one name.
    const fs::path path = outbox->outbox_folder /
                          outbox_file_name(now + static_cast<std::uint64_t>(n), std::string(31, 'a') + std::to_string(n),
                                           batch ? OutboxFileKind::batch : OutboxFileKind::envelope);
    write_file(path.string(), body);
    return path;
  }
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  std::string header(std::size_t request, std::string_view name) {
    const auto requests = server.requests();
    for (const auto& [key, value] : requests.at(request).headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return "<none>";
  }
};

// Both kinds carry a wait. The difference matters to the waiting side: a wake ends an idle wait,
// but not a back-off.
StepResult backoff(std::chrono::milliseconds d) { return {StepResult::Kind::backoff, d}; }
StepResult idle(std::chrono::milliseconds d) { return {StepResult::Kind::idle, d}; }
const StepResult kNext{StepResult::Kind::send_next, 0ms};
// A header line, an item header and a payload. The length 2 must equal the bytes of the last "{}",
// because a file whose length does not fit is deleted unsent.
const std::string kEnvelope = "{}\n{\"type\":\"event\",\"length\":2}\n{}";

TEST(OutboxSender, PostsBatchesAndEnvelopesByteForByte) {
  Intake intake;
  // The n values 0 and 1 put the batch first, which the request indexes below rely on.
  const fs::path batch = intake.add("{\"api_key\":\"k\",\"batch\":[]}\n", true, 0);
  const fs::path envelope = intake.add(kEnvelope, false, 1);
  EXPECT_EQ(send_next(intake.state), kNext);
  EXPECT_EQ(send_next(intake.state), kNext);
  // Both files are gone by now, so the third step finds an empty folder and asks for the long idle
  // wait.
  EXPECT_EQ(send_next(intake.state), idle(3600s));
  const auto requests = intake.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/batch/");
  EXPECT_EQ(requests[0].body, "{\"api_key\":\"k\",\"batch\":[]}\n");
  EXPECT_EQ(intake.header(0, "content-type"), "application/json");
  EXPECT_EQ(intake.header(0, "authorization"), "Bearer tok");
  // A batch is authorized by the bearer token alone; the key header belongs to envelopes.
  EXPECT_EQ(intake.header(0, "x-sentry-auth"), "<none>");
  EXPECT_EQ(requests[1].target, "/api/7/envelope/");
  EXPECT_EQ(requests[1].body, kEnvelope);
  EXPECT_EQ(intake.header(1, "content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(intake.header(1, "x-sentry-auth"),
            "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, sentry_client=tellvane-client/0.1.0");
  EXPECT_FALSE(fs::exists(batch));
  EXPECT_FALSE(fs::exists(envelope));
}

TEST(OutboxSender, BackOffDoublesToItsCapAndResetsOnSuccess) {
  Intake intake;
  const fs::path file = intake.add(kEnvelope);
  intake.server.set_default_answer({.status = 503});
  std::vector<StepResult> steps;
  // send_next() hands back the wait instead of sleeping through it, so seven steps do not take two
  // hours. The seventh would double 1920 s to 3840 s and is cut to 3600 s.
  for (int i = 0; i < 7; ++i) steps.push_back(send_next(intake.state));
  EXPECT_EQ(steps, (std::vector<StepResult>{backoff(60s), backoff(120s), backoff(240s), backoff(480s),
                                            backoff(960s), backoff(1920s), backoff(3600s)}));
  EXPECT_TRUE(fs::exists(file));
  intake.server.set_default_answer({.status = 408});  // "try later": kept, next back-off
  EXPECT_EQ(send_next(intake.state), backoff(3600s));
  EXPECT_TRUE(fs::exists(file));
  intake.server.set_default_answer({.status = 200});
  EXPECT_EQ(send_next(intake.state), kNext);
  // The 200 deleted the first file. Without a new one the next step would be idle and would not
  // show that the back-off fell back to 60 s.
  intake.add(kEnvelope);
  intake.server.set_default_answer({.status = 500});
  EXPECT_EQ(send_next(intake.state), backoff(60s));
}

// 408 and 425 say "try later": the report stays and each answer takes the next step of
// the back-off, as a server error does; other 4xx answers delete it.
TEST(OutboxSender, TryLaterAnswersKeepTheFileAndBackOff) {
  for (const unsigned status : {408u, 425u}) {
    // A fresh state for each status, so both start again from the 60 s step.
    Intake intake;
    const fs::path file = intake.add(kEnvelope);
    intake.server.set_default_answer({.status = status});
    EXPECT_EQ(send_next(intake.state), backoff(60s)) << status;
    EXPECT_EQ(send_next(intake.state), backoff(120s)) << status;
    EXPECT_TRUE(fs::exists(file)) << status;
    EXPECT_EQ(intake.server.requests().size(), 2u) << status;
    intake.server.set_default_answer({.status = 200});
    EXPECT_EQ(send_next(intake.state), kNext) << status;
    EXPECT_FALSE(fs::exists(file)) << status;
  }
}

TEST(OutboxSender, TooManyRequestsWaitsAsAskedAndKeepsTheFile) {
  struct Case {
    std::optional<std::string> retry_after;
    StepResult expected;
  };
  // Zero is raised to 1 s and a day is cut to an hour; blanks and one plus sign are accepted. A
  // date, a negative number, no header and a number too large for 64 bits all fall back to 60 s.
  const Case cases[] = {{"0", backoff(1s)},      {"86400", backoff(3600s)}, {" +30\t", backoff(30s)},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", backoff(60s)}, {"-5", backoff(60s)},
                        {std::nullopt, backoff(60s)}, {"99999999999999999999999", backoff(60s)}};
  for (const Case& c : cases) {
    Intake intake;
    const fs::path file = intake.add(kEnvelope);
    ScriptedAnswer answer{.status = 429};
    if (c.retry_after) answer.headers.emplace_back("Retry-After", *c.retry_after);
    intake.server.push_answer(answer);
    EXPECT_EQ(send_next(intake.state), c.expected) << c.retry_after.value_or("none");
    EXPECT_TRUE(fs::exists(file));
    // Had the 429 counted as a back-off step, this 502 would give 120 s.
    intake.server.push_answer({.status = 502});
    EXPECT_EQ(send_next(intake.state), backoff(60s));  // the back-off was not raised
  }
}

TEST(OutboxSender, RefusedFilesAreDeletedAndTheSenderGoesOn) {
  for (const unsigned status : {404u, 410u, 413u}) {
    Intake intake;
    const fs::path file = intake.add(kEnvelope);
    intake.server.push_answer({.status = status});
    // The result is "send next" and not a back-off: a refusal concerns this one file, so it must
    // not hold up those behind it.
    EXPECT_EQ(send_next(intake.state), kNext) << status;
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(OutboxSender, UnauthorizedRetriesOnceWithAFreshToken) {
  {
    Intake intake({"old", "new"});
    intake.add(kEnvelope);
    // Just the first request is refused. The retry happens inside the same send_next() call, which
    // is why one step leaves two requests at the server.
    intake.server.push_answer({.status = 401});
    EXPECT_EQ(send_next(intake.state), kNext);
    EXPECT_EQ(intake.tokens->invalidations, 1);
    ASSERT_EQ(intake.server.request_count(), 2u);
    EXPECT_EQ(intake.header(0, "authorization"), "Bearer old");
    EXPECT_EQ(intake.header(1, "authorization"), "Bearer new");
  }
  {
    Intake intake;
    const fs::path file = intake.add(kEnvelope);
    // Here the retry is refused as well. The file stays, and the wait is a fixed 600 s outside the
    // doubling series.
    intake.server.set_default_answer({.status = 401});
    EXPECT_EQ(send_next(intake.state), backoff(600s));
    EXPECT_TRUE(fs::exists(file));
    intake.server.set_default_answer({.status = 503});
    EXPECT_EQ(send_next(intake.state), backoff(60s));  // the 401s left the back-off alone
  }
}

TEST(OutboxSender, ChecksBeforeSending) {
  {
    Intake intake({std::nullopt});
    intake.add(kEnvelope);
    // With no token the file is left waiting and nothing is sent; the wait is idle, so a wake can
    // end it early.
    EXPECT_EQ(send_next(intake.state), idle(60s));
  }
  {
    Intake intake;
    EXPECT_EQ(send_next(intake.state), idle(3600s));
  }
  {
    Intake intake;
    // Two JSON values do not make one batch document, and the envelope below claims 99 bytes where
    // 2 remain. Both are deleted before a connection is made, hence the request count of 0.
    const fs::path two_values = intake.add("{} {}", true, 0);
    const fs::path broken = intake.add("{}\n{\"type\":\"event\",\"length\":99}\n{}", false, 1);
    EXPECT_EQ(send_next(intake.state), kNext);
    EXPECT_EQ(send_next(intake.state), kNext);
    EXPECT_FALSE(fs::exists(two_values));
    EXPECT_FALSE(fs::exists(broken));
    EXPECT_EQ(intake.server.request_count(), 0u);
  }
  {
    // The control character cannot go into a header value. The token is at fault and not the file,
    // so the file is kept. The z ends the hex escape, as it is no hex digit.
    Intake intake({std::string("a\x01z")});
    const fs::path file = intake.add(kEnvelope);
    EXPECT_EQ(send_next(intake.state), backoff(60s));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(intake.server.request_count(), 0u);
  }
}

TEST(RetryAfter, UsableValues) {
  // This is 2^64 - 1, the largest value that fits; one more must give no value instead of wrapping
  // to 0.
  EXPECT_EQ(retry_after_seconds("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(retry_after_seconds("18446744073709551616"), std::nullopt);
  // 0x7f is neither a digit nor a blank to be trimmed.
  EXPECT_EQ(retry_after_seconds("1\x7f"), std::nullopt);
  EXPECT_EQ(retry_after_seconds("++1"), std::nullopt);
  EXPECT_EQ(retry_after_seconds(""), std::nullopt);
}

TEST(SenderWaits, WakesEndIdleWaitsButNotBackOffs) {
  auto waits = real_sender_waits();
  OutboxState state;
  {
    // A wake that came while the sender was busy ends the next idle wait at once.
    std::lock_guard lock(state.wake_lock);
    state.wake = true;
  }
  waits->idle(state, 3600s);
  // The wait uses up the wake; a flag left set would end the following idle wait too.
  EXPECT_FALSE(state.wake);
  // A wake during a long idle wait ends it.
  std::thread waiter([&] { waits->idle(state, 3600s); });
  wake_sender(state);  // before or during the wait: either way it ends it
  // This join returns soon only if the wake ended the wait, which would otherwise last an hour.
  waiter.join();
  // A back-off ends by its stop flag, a wake only clears the flag.
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread backing_off([&] {
    waits->backoff(state, 3600s, stop);
    ended = true;
  });
  // Many wakes with yields between them give the other thread chances to run and leave its wait
  // wrongly.
  for (int i = 0; i < 20; ++i) {
    wake_sender(state);
    std::this_thread::yield();
  }
  EXPECT_FALSE(ended.load());
  // The flag is set before the wake. The other way round, the thread could wake, still see false
  // and go back to waiting.
  stop = true;
  wake_sender(state);
  backing_off.join();
  EXPECT_TRUE(ended.load());
}

TEST(SenderThread, StopDuringALongBackOffEndsTheThread) {
  Intake intake;
  intake.add(kEnvelope);
  intake.server.set_default_answer({.status = 503});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  SenderConfig config;
  config.intake_url = *zelto::runner::parse_url(intake.server.url("/"));
  config.project_key = "k";
  config.token_provider = intake.tokens;
  std::thread sender([&] { sender_thread_main(config, intake.outbox, stop, real_sender_waits()); });
  // Once a request has arrived the thread is past its start and inside a sending step; the 503
  // then leads to a 60 s back-off, which the stop has to cut short.
  ASSERT_TRUE(intake.server.wait_for_requests(1, 60s));
  stop->store(true);
  wake_sender(*intake.outbox);
  sender.join();
}

}  // namespace
}  // namespace tellvane
