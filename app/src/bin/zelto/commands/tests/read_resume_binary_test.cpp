// A read of 1,000 mails cut off at half, by a kill and by Ctrl-C, with the real `zelto`
// on named folders and an instant loopback model: the next `zelto ingest` of the same
// file asks the model only for the batches whose answers the ledger does not hold, and
// the served view it leaves is, byte for byte, the one of an ingest never cut off.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/src/bin/zelto/tests/support/zelto_process.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ovik_kl::engine::testing::kResumeOwner;
using ovik_kl::engine::testing::resume_answer;
using ovik_kl::engine::testing::resume_mail;
using testing::SpawnedZelto;
using testing::ZeltoEnv;
using testing::ZeltoExit;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

constexpr std::size_t kMails = 1000;
// One batch per thread of four mails, three stage calls per batch.
constexpr std::size_t kReadCalls = 3 * kMails / ovik_kl::engine::testing::kResumeThreadMails;

std::string mailbox_file_text() {
  std::string text;
  for (std::size_t n = 0; n < kMails; ++n) {
    const auto mail = resume_mail(n);
    json::object item{{"kind", "email"},
                      {"label", mail.subject},
                      {"content", mail.content},
                      {"sentAt", mail.sent_at},
                      {"participants", json::array{json::object{{"handle", mail.sender_address}, {"role", "from"}},
                                                   json::object{{"handle", kResumeOwner}, {"role", "to"}}}},
                      {"threadKey", mail.thread_key},
                      {"class", "human"},
                      {"sourceRef", json::object{{"provider", "file"}, {"id", mail.id}, {"threadId", mail.thread_key}}}};
    text += ovik_kl::js::js_stringify(item) + "\n";
  }
  return text;
}

// One knowledge layer with its own loopback model: the server answers the read's stages
// at once and refuses every other call without a retry; it counts the read's calls and,
// when told, signals the running `zelto` as it receives the read call of a given number.
class ResumeFlow {
 public:
  explicit ResumeFlow(fs::path root) : root_(std::move(root)) {
    model_.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      const auto texts = ovik_kl::ai::testing::chat_texts(request);
      const std::optional<std::string> content = texts ? resume_answer(texts->system, texts->user) : std::nullopt;
      if (!content) {
        ++other_calls_;
        return ScriptedAnswer{400, {{"Content-Type", "text/plain"}}, "no answer for this call"};
      }
      const std::size_t number = ++read_calls_;
      if (number == signal_at_) {
        if (SpawnedZelto* running = running_.load()) running->signal(signal_);
      }
      return ScriptedAnswer{200,
                            {{"Content-Type", "application/json"}},
                            ovik_kl::ai::testing::chat_answer(*content, ovik_kl::ai::testing::usage_text(900, 40))};
    });
  }

  // `zelto ingest FILE`, signalled with `signal` at its read call `at` (0: never).
  ZeltoExit ingest(const fs::path& file, int signal = 0, std::size_t at = 0) {
    read_calls_ = 0;
    other_calls_ = 0;
    signal_ = signal;
    signal_at_ = at;
    SpawnedZelto spawned(words({"ingest", file.string(), "--handle", std::string(kResumeOwner)}), environment());
    running_ = &spawned;
    std::optional<ZeltoExit> exit = spawned.finish_within(std::chrono::minutes(5));
    running_ = nullptr;
    return exit.value_or(ZeltoExit{"", "still running after five minutes", -1});
  }

  // The served view as `zelto --json view` prints it. It holds no time a row was
  // written, so two ledgers that say the same give the same bytes.
  std::string view() {
    ZeltoExit exit = SpawnedZelto(words({"--json", "view"}), environment()).finish();
    EXPECT_EQ(exit.code, 0) << exit.err;
    return exit.out;
  }

  std::size_t read_calls() const { return read_calls_; }
  std::size_t other_calls() const { return other_calls_; }

 private:
  std::vector<std::string> words(std::vector<std::string> command) const {
    std::vector<std::string> all{"--work-dir", (root_ / "w").string(), "--state-db", (root_ / "s.db").string()};
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }
  ZeltoEnv environment() const {
    return ZeltoEnv{{"PATH", "/usr/bin:/bin"},
                    {"HOME", (root_ / "home").string()},
                    {"TZ", "UTC"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
                    {"AI_HOST", model_.url("")}};
  }

  fs::path root_;
  std::atomic<std::size_t> read_calls_{0};
  std::atomic<std::size_t> other_calls_{0};
  std::atomic<int> signal_{0};
  std::atomic<std::size_t> signal_at_{0};
  // The process the signal goes to; the server calls only while it is running.
  std::atomic<SpawnedZelto*> running_{nullptr};
  // Last, so that its thread has stopped before the counters it updates go.
  FakeHttpServer model_;
};

// The first member path where the two documents part, or empty when they are equal.
std::string first_difference(const json::value& a, const json::value& b, const std::string& path) {
  if (a.kind() != b.kind())
    return path + ": " + json::serialize(a).substr(0, 300) + " | " + json::serialize(b).substr(0, 300);
  if (const json::object* left = a.if_object()) {
    const json::object& right = b.as_object();
    for (const auto& member : *left) {
      const json::value* other = right.if_contains(member.key());
      if (other == nullptr) return path + "." + std::string(member.key()) + ": only in the uninterrupted view";
      if (std::string found = first_difference(member.value(), *other, path + "." + std::string(member.key()));
          !found.empty())
        return found;
    }
    if (left->size() != right.size()) return path + ": the resumed view has more members";
    return {};
  }
  if (const json::array* left = a.if_array()) {
    const json::array& right = b.as_array();
    for (std::size_t i = 0; i < std::min(left->size(), right.size()); ++i) {
      if (std::string found = first_difference((*left)[i], right[i], path + "[" + std::to_string(i) + "]");
          !found.empty())
        return found;
    }
    if (left->size() != right.size())
      return path + ": " + std::to_string(left->size()) + " elements against " + std::to_string(right.size());
    return {};
  }
  if (a != b) return path + ": " + json::serialize(a).substr(0, 300) + " | " + json::serialize(b).substr(0, 300);
  return {};
}

// The last lines of a long standard error text, for a failure message.
std::string tail_of(const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); }

// Ledgers under a memory file system when there is one: a read of 1,000 mails syncs
// every row it writes, and the disk's syncs would be most of the test's time.
fs::path fast_root(const ovik_kl::testing::TempDir& fallback, std::optional<fs::path>& made) {
  std::error_code error;
  if (!fs::is_directory("/dev/shm", error)) return fallback.path();
  std::string pattern = "/dev/shm/zelto-resume-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fallback.path();
  made = pattern;
  return *made;
}

TEST(ReadResumeBinary, AnIngestKilledOrInterruptedAtHalfItsReadEndsAsAnUninterruptedOneOnTheNextRun) {
  ovik_kl::testing::TempDir dir;
  std::optional<fs::path> made;
  const fs::path root = fast_root(dir, made);
  struct Cleanup {
    std::optional<fs::path>& made;
    ~Cleanup() {
      std::error_code ignored;
      if (made) fs::remove_all(*made, ignored);
    }
  } cleanup{made};
  const fs::path file = root / "mails.jsonl";
  std::ofstream(file) << mailbox_file_text();

  ResumeFlow whole(root / "whole");
  ResumeFlow killed(root / "killed");
  ResumeFlow interrupted(root / "interrupted");
  const auto started = std::chrono::steady_clock::now();

  // The three first runs side by side; the two that are cut off get their signal as the
  // server receives the read call at half.
  auto whole_run = std::async(std::launch::async, [&] { return whole.ingest(file); });
  auto killed_run = std::async(std::launch::async, [&] { return killed.ingest(file, SIGKILL, kReadCalls / 2); });
  auto interrupted_run =
      std::async(std::launch::async, [&] { return interrupted.ingest(file, SIGINT, kReadCalls / 2); });
  const ZeltoExit whole_exit = whole_run.get();
  const ZeltoExit killed_exit = killed_run.get();
  const ZeltoExit interrupted_exit = interrupted_run.get();
  ASSERT_EQ(whole_exit.code, 0) << tail_of(whole_exit.err);
  EXPECT_EQ(whole.read_calls(), kReadCalls);
  EXPECT_EQ(killed_exit.code, 128 + SIGKILL) << tail_of(killed_exit.err);
  EXPECT_EQ(interrupted_exit.code, 130) << tail_of(interrupted_exit.err);
  const std::size_t whole_calls = whole.read_calls();
  const std::size_t whole_other_calls = whole.other_calls();

  // The same command again on each ledger that was cut off.
  auto killed_again = std::async(std::launch::async, [&] { return killed.ingest(file); });
  auto interrupted_again = std::async(std::launch::async, [&] { return interrupted.ingest(file); });
  const std::string whole_view = whole.view();
  const ZeltoExit killed_again_exit = killed_again.get();
  const ZeltoExit interrupted_again_exit = interrupted_again.get();
  ASSERT_EQ(killed_again_exit.code, 0) << tail_of(killed_again_exit.err);
  ASSERT_EQ(interrupted_again_exit.code, 0) << tail_of(interrupted_again_exit.err);

  for (ResumeFlow* flow : {&killed, &interrupted}) {
    SCOPED_TRACE(flow == &killed ? "killed" : "interrupted");
    EXPECT_LE(flow->read_calls() * 10, whole_calls * 6) << flow->read_calls() << " of " << whole_calls;
    const std::string view = flow->view();
    if (view == whole_view) continue;
    const std::string where = first_difference(json::parse(whole_view), json::parse(view), "view");
    ADD_FAILURE() << "the served views differ: " << (where.empty() ? "in member order or number text" : where);
  }
  std::printf("read calls: uninterrupted %zu (and %zu other calls), after the kill %zu, after the interrupt %zu; "
              "%.1f s\n",
              whole_calls, whole_other_calls, killed.read_calls(), interrupted.read_calls(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace zelto::cli
