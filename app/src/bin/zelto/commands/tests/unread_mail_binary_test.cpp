// Mail the read has not read, through the real `zelto` against loopback model servers
// reached through AI_HOST with no key: a list command after a read that was cut off
// counts that mail and starts no model call, and the commands that hand mail over
// (`ingest`, `build`, `sync`, `sources sync`) close, once the read has stopped, with
// one last line saying what the read of their mail came to (earlier mail still unread
// named apart), ending with exit code 1 when the model refused its calls, failed them
// or answered what the read cannot use. The unread mail stays pending and the next run
// with a model that answers reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/bin/zelto/tests/support/nothing_learned_model.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/bin/zelto/tests/support/two_mail_gmail.hpp"
#include "app/src/bin/zelto/tests/support/zelto_process.hpp"
#include "app/src/kl/open_layer.hpp"
#include "connectors/email/tests/gmail_batch_support.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/intake/ingest_door.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
namespace et = zelto::email::testing;
using testing::lines_of;
using testing::SpawnedZelto;
using testing::ZeltoEnv;
using testing::ZeltoExit;
using testing::ZeltoStreams;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

const fs::path kUnreadSample = fs::path(ZELTO_SOURCE_DIR) / "examples" / "mail.jsonl";

// What an OpenAI-compatible server answers for a model it does not serve.
constexpr std::string_view kNoSuchModel =
    R"({"error":{"message":"The model `zelto-read` does not exist","type":"invalid_request_error","code":"model_not_found"}})";

ScriptedAnswer unread_refusal(unsigned status, std::string_view body) {
  return ScriptedAnswer{status, {{"Content-Type", "application/json"}}, std::string(body)};
}

std::string unread_last_line(const std::string& text) {
  const std::vector<std::string> lines = lines_of(text);
  return lines.empty() ? std::string() : lines.back();
}

// A model's answer whose text is no JSON at all.
ScriptedAnswer prose_answer() {
  return ScriptedAnswer{200, {{"Content-Type", "application/json"}},
                        ovik_kl::ai::testing::chat_answer("I cannot help with that.")};
}

// The first mail of the sample, alone: one thread, so the read makes one call for it.
std::string one_mail_file(const fs::path& folder) {
  std::ifstream sample(kUnreadSample);
  std::string first;
  std::getline(sample, first);
  const fs::path file = folder / "one.jsonl";
  std::ofstream(file) << first << "\n";
  return file.string();
}

// Notes of the ingest file format, each its own thread.
std::string note_mails_file(const fs::path& folder, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += R"({"kind":"email","label":"Note )" + n + R"(","content":"note )" + n +
            R"(","participants":[["ann@example.com","from"]],"sourceRef":["file","n-)" + n + "\",null]}\n";
  }
  const fs::path file = folder / "notes.jsonl";
  std::ofstream(file) << text;
  return file.string();
}

class UnreadMailBinary : public ::testing::Test {
 protected:
  UnreadMailBinary() {
    gmail_.set_responder([](const RecordedRequest& request) {
      return testing::two_mail_gmail_answer(request, "Lunch", "Lunch on Friday", "?");
    });
    cloud_.set_responder(testing::gmail_token_cloud_answer);
  }

  // A home of the test's own, no session bus; the model, the cloud and Gmail all loopback.
  ZeltoEnv environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (root_ / "home").string()},
            {"TZ", "UTC"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
            {"ZELTO_SESSION_BEARER", "tok"},
            {"CLOUD_AUTH_URL", cloud_.url("")},
            {"GMAIL_API_BASE", gmail_.url("")},
            {"AI_HOST", model_.url("")}};
  }
  std::vector<std::string> on_folder(std::vector<std::string> words) const {
    std::vector<std::string> all{"--work-dir", (root_ / "w").string(), "--state-db", (root_ / "s.db").string()};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }
  ZeltoExit zelto(std::vector<std::string> words) { return SpawnedZelto(on_folder(std::move(words)), environment()).finish(); }
  ZeltoExit ingest_sample() {
    return zelto({"ingest", kUnreadSample.string(), "--handle", "dana@example.com"});
  }

  // The state a read cut off leaves: mail on the ledger that nobody read ("Let us meet
  // on <day>."). No runtime drives this thread, so the open starts no door loop and
  // nothing reads it.
  void leave_mail_unread(std::vector<std::string> days = {"Friday"}) {
    auto opened = kl::open_knowledge_layer(root_ / "w" / "kl", std::make_shared<testing::RefusingClient>());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ovik_kl::d2::IngestBatch batch;
    batch.source = "cli";
    for (const std::string& day : days) {
      batch.mails.push_back(ovik_kl::d2::make_ingest_mail(
          "email", "Plan " + day, "From: ann@example.org\nSubject: Plan " + day + "\n\nLet us meet on " + day + ".", {}));
    }
    auto receipt = (*opened)->ingest_batch(batch);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().display();
  }

  ovik_kl::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
  FakeHttpServer model_;
  FakeHttpServer cloud_;
  FakeHttpServer gmail_;
};

TEST_F(UnreadMailBinary, AListCommandCountsTheMailACutReadLeftAndStartsNoModelCall) {
  leave_mail_unread();
  testing::answer_nothing_learned(model_);

  const ZeltoExit people = zelto({"people", "--all"});
  ASSERT_EQ(people.code, 0) << people.err;
  EXPECT_NE(people.err.find("knowledge layer: 1 unread mails on the ledger — `zelto ingest`, `build` or `sync` reads "
                            "them.\n"),
            std::string::npos)
      << people.err;
  EXPECT_EQ(people.err.find("the read resumes now"), std::string::npos) << people.err;
  EXPECT_EQ(model_.request_count(), 0u) << "the read was left on the ledger";

  // A command that waits for the follow-up resumes that read, and its own mail with it.
  const ZeltoExit ingest = ingest_sample();
  EXPECT_EQ(ingest.code, 0) << ingest.err;
  EXPECT_NE(ingest.err.find("knowledge layer: 1 unread mails on the ledger — the read resumes now.\n"),
            std::string::npos)
      << ingest.err;
  // The earlier mail is read with the command's own and is not counted as its own.
  EXPECT_EQ(unread_last_line(ingest.err), "read 4 of 4 mails; 0 unread") << ingest.err;
}

TEST_F(UnreadMailBinary, AModelNameTheServerRefusesFailsTheIngestAndTheNextRunReadsTheMail) {
  model_.set_default_answer(unread_refusal(404, kNoSuchModel));
  const ZeltoExit refused = ingest_sample();
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(refused.err.find(" mails abstain: Error: AI backend returned HTTP 404"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("follow-up: idle\n"), std::string::npos) << refused.err;
  EXPECT_EQ(unread_last_line(refused.err),
            "read 0 of 4 mails; 4 unread: Error: AI backend returned HTTP 404: " + std::string(kNoSuchModel) +
                "; set AI_MODEL to a model the server serves (it has no zelto-read)")
      << refused.err;

  // The mail is the earlier run's; read now, it is no longer named.
  testing::answer_nothing_learned(model_);
  const ZeltoExit read = ingest_sample();
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(unread_last_line(read.err), "read 0 of 0 mails; 0 unread") << read.err;
}

TEST_F(UnreadMailBinary, AServerThatFailsEveryCallFailsTheIngest) {
  // Retried twice, after 5 s and 15 s: each call fails for good after 20 s.
  model_.set_default_answer(unread_refusal(500, R"({"error":"upstream broke"})"));
  const ZeltoExit failed = ingest_sample();
  EXPECT_EQ(failed.code, 1) << failed.err;
  EXPECT_EQ(unread_last_line(failed.err),
            R"(read 0 of 4 mails; 4 unread: Error: AI backend returned HTTP 500: {"error":"upstream broke"})")
      << failed.err;
}

TEST_F(UnreadMailBinary, ABuildWhoseModelRefusesItFailsAndTheNextSyncReadsItsMail) {
  model_.set_default_answer(unread_refusal(401, R"({"error":"bad key"})"));
  const ZeltoExit built = zelto({"build", "--source", "gmail"});
  EXPECT_EQ(built.code, 1) << built.out << built.err;
  EXPECT_NE(built.out.find(" ok\n"), std::string::npos) << "the run itself ended well: " << built.out;
  EXPECT_EQ(unread_last_line(built.err),
            R"(read 0 of 2 mails; 2 unread: Error: AI backend returned HTTP 401: {"error":"bad key"}; set AI_API_KEY to a key the server takes)")
      << built.err;

  // The sync fetches nothing new: the build's mail it reads is earlier mail.
  testing::answer_nothing_learned(model_);
  const ZeltoExit synced = zelto({"sync"});
  EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
  EXPECT_EQ(unread_last_line(synced.err), "read 0 of 0 mails; 0 unread") << synced.err;
}

// ---------------------------------------------------------------------------------------
// The closing line of a read whose model gave nothing the read can use: said for a
// person, the last line of everything the command printed, and exit code 1.

struct ClosingCase {
  std::string_view name;
  /// The model's answer, made when the case runs: the cases are made in every process
  /// of the test executable, which CTest starts once a test, and one answer is 20 MB of
  /// quoted JSON. None: nothing listens at the model's address.
  std::function<std::optional<ScriptedAnswer>()> answer;
  /// Besides the loopback addresses.
  ZeltoEnv environment;
  std::string line;
  /// A line of the read's log that keeps its bytes.
  std::string logged;
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

class ClosingLine : public UnreadMailBinary, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingLine, SaysForAPersonWhyTheMailWasLeftUnreadAsTheLastLineAndFails) {
  const ClosingCase& c = GetParam();
  ZeltoEnv env = environment();
  if (const std::optional<ScriptedAnswer> answer = c.answer()) {
    model_.set_default_answer(*answer);
  } else {
    env["AI_HOST"] = "http://127.0.0.1:1";
  }
  for (const auto& [name, value] : c.environment) env[name] = value;
  const auto started = std::chrono::steady_clock::now();
  SpawnedZelto ingest(on_folder({"ingest", one_mail_file(root_), "--handle", "dana@example.com"}), env,
                      ZeltoStreams::merged);
  const std::optional<ZeltoExit> ended = ingest.finish_within(std::chrono::minutes(2));
  ASSERT_TRUE(ended) << ingest.out_so_far();
  EXPECT_EQ(ended->code, 1) << ended->out;
  EXPECT_EQ(unread_last_line(ended->out), c.line) << ended->out;
  EXPECT_NE(ended->out.find(c.logged), std::string::npos) << ended->out;
  if (c.name == "never answers") {
    // One call, given a second: the command ends in seconds, and said meanwhile that it
    // waits on the model.
    EXPECT_EQ(model_.request_count(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_NE(ended->out.find("\nknowledge layer: the read waits on the model: a call has had no answer for 0.2 s\n"),
              std::string::npos)
        << ended->out;
  } else {
    EXPECT_EQ(ended->out.find("the read waits on the model"), std::string::npos) << ended->out;
  }
}

std::string closing_case_name(const ::testing::TestParamInfo<ClosingCase>& info) {
  std::string name(info.param.name);
  for (char& c : name) {
    if (c == ' ' || c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    UnreadMailBinary, ClosingLine,
    ::testing::Values(
        ClosingCase{"answers no JSON", [] { return std::optional(prose_answer()); }, {},
                    "read 0 of 1 mails; 1 unread: the model's answer was not the JSON the read asks for: I cannot help "
                    "with that.",
                    "no markers[] from worker (got I cannot help with that.); claims read with the header people\n"},
        ClosingCase{"never answers", [] { return std::optional(ScriptedAnswer{.silent = true}); },
                    {{"ZELTO_MODEL_CALL_LIMIT_MS", "1000"}, {"ZELTO_MODEL_WAIT_NOTICE_MS", "200"}},
                    "read 0 of 1 mails; 1 unread: the model did not answer within 1 s",
                    " unread; 1 mails abstain: timed out: AbortError: The signal has been aborted\n"},
        // Retried twice, after 5 s and 15 s, as a connection failure is.
        ClosingCase{"not listening", [] { return std::optional<ScriptedAnswer>(); }, {},
                    "read 0 of 1 mails; 1 unread: could not reach the model at 127.0.0.1:1",
                    "1 mails stay pending: TypeError: error sending request for url "
                    "(http://127.0.0.1:1/v1/chat/completions)\n"},
        ClosingCase{"answers 20 MB",
                    [] {
                      return std::optional(ScriptedAnswer{
                          200,
                          {{"Content-Type", "application/json"}},
                          ovik_kl::ai::testing::chat_answer(std::string(std::size_t{20} << 20, 'x'))});
                    },
                    {},
                    "read 0 of 1 mails; 1 unread: the model's answer was larger than 8 MiB",
                    " unread; 1 mails abstain: TypeError: response body too large\n"}),
    closing_case_name);

TEST_F(UnreadMailBinary, ACtrlCOfASourcesSyncClosesWithTheLineOnceTheReadHasStopped) {
  model_.set_default_answer(ScriptedAnswer{.silent = true});
  SpawnedZelto sync(on_folder({"sources", "sync"}), environment(), ZeltoStreams::merged);
  ASSERT_TRUE(sync.wait_until([&] { return model_.request_count() >= 1; }, std::chrono::minutes(2))) << sync.out_so_far();
  sync.signal(SIGINT);
  const std::optional<ZeltoExit> ended = sync.finish_within(std::chrono::seconds(30));
  ASSERT_TRUE(ended) << sync.out_so_far();
  // The run ended cancelled, which is no failure; the stopped calls fail nothing.
  EXPECT_EQ(ended->code, 0) << ended->out;
  EXPECT_NE(ended->out.find(" at its next batch boundary; press Ctrl-C again to leave it running\n"),
            std::string::npos)
      << ended->out;
  EXPECT_EQ(unread_last_line(ended->out), "read 0 of 2 mails; 2 unread") << ended->out;
}

TEST_F(UnreadMailBinary, AnIngestCountsItsOwnMailAndNamesTheEarlierMailStillUnreadApart) {
  leave_mail_unread({"Monday", "Tuesday"});
  // The earlier mail's answers are prose; the command's own are read.
  model_.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
    if (request.body.find("Let us meet on ") != std::string::npos) return prose_answer();
    return testing::nothing_learned_answer(request);
  });
  const ZeltoExit ingest = zelto({"ingest", note_mails_file(root_, 3), "--handle", "dana@example.com"});
  EXPECT_EQ(ingest.code, 1) << "a model that fails on earlier mail is not hidden: " << ingest.err;
  EXPECT_EQ(unread_last_line(ingest.err),
            "read 3 of 3 mails; 0 unread, and 2 earlier mails still unread: the model's answer was not the JSON the "
            "read asks for: I cannot help with that.")
      << ingest.err;
}

}  // namespace
}  // namespace zelto::cli
