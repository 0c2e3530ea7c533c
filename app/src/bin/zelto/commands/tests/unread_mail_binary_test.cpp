// Mail the read has not read, through the real `zelto` against loopback model servers
// reached through AI_HOST with no key: a list command after a read that was cut off
// counts that mail and starts no model call, and the commands that hand mail over
// (`ingest`, `build`, `sync`) close with what the read of their mail came to, ending
// with exit code 1 when the model refused its calls. The refused mail stays pending and
// the next run with a model that answers reads it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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
  ZeltoExit zelto(std::vector<std::string> words) {
    std::vector<std::string> all{"--work-dir", (root_ / "w").string(), "--state-db", (root_ / "s.db").string()};
    all.insert(all.end(), words.begin(), words.end());
    return SpawnedZelto(std::move(all), environment()).finish();
  }
  ZeltoExit ingest_sample() {
    return zelto({"ingest", kUnreadSample.string(), "--handle", "dana@example.com"});
  }

  // The state a read cut off leaves: one mail on the ledger that nobody read. No runtime
  // drives this thread, so the open starts no door loop and nothing reads it.
  void leave_one_mail_unread() {
    auto opened = kl::open_knowledge_layer(root_ / "w" / "kl", std::make_shared<testing::RefusingClient>());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ovik_kl::d2::IngestBatch batch;
    batch.source = "cli";
    batch.mails.push_back(
        ovik_kl::d2::make_ingest_mail("email", "Plan", "From: ann@example.org\nSubject: Plan\n\nLet us meet on Friday.", {}));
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
  leave_one_mail_unread();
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
  EXPECT_EQ(unread_last_line(ingest.err), "read 5 of 5 mails; 0 unread") << ingest.err;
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

  testing::answer_nothing_learned(model_);
  const ZeltoExit read = ingest_sample();
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(unread_last_line(read.err), "read 4 of 4 mails; 0 unread") << read.err;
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

  testing::answer_nothing_learned(model_);
  const ZeltoExit synced = zelto({"sync"});
  EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
  EXPECT_EQ(unread_last_line(synced.err), "read 2 of 2 mails; 0 unread") << synced.err;
}

}  // namespace
}  // namespace zelto::cli
