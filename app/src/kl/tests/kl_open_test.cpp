// Opening the signed-in account's knowledge layer on real ledger folders: retries while a
// real second process holds the lock (in virtual time), the give-ups, the private modes,
// reconfiguring an open engine, and an account change while an open retries.

#include "app/src/kl/kl_open.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/src/kl/ai_key.hpp"
#include "app/src/kl/kl_health.hpp"
#include "app/src/kl/kl_open_body.hpp"
#include "app/src/kl/kl_stop.hpp"
#include "app/src/kl/tests/support/kl_host.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/engine/tests/support/lock_child.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::kl {
namespace {

namespace fs = std::filesystem;
using ovik_kl::engine::testing::another_process_can_lock;
using ovik_kl::engine::testing::LockHoldingChild;
using testing::KlHost;
using testing::slot_name;

// Success shrinks to the word "engine"; a failure becomes its full JSON, so one string comparison
// covers both kind and message.
std::string open_command_answer(const KlApp& app) {
  auto engine = kl_engine_for_command(app);
  return engine ? "engine" : ovik_kl::js::compact_json_text(kl_error_json(engine.error()));
}

// A path that cannot be read gives 0, which matches neither 0700 nor 0600, so a missing file fails
// the comparison. The mask drops the file type and keeps the set-id and sticky bits, so an
// unexpected one of those shows up too.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Gives three kinds of answer: no open engine, the health call's own error text, or the mode name.
// A failed health read therefore cannot pass for "keyless".
std::string mode_text(const KlState& state) {
  auto engine = kl_engine(state);
  if (!engine) return "no engine";
  auto health = (*engine)->health();
  if (!health) return health.error().display();
  return kl_mode_summary(*health).mode;
}

// Refuses to create anything in `folder`, as a folder without write permission does
// (root passes permission bits, so the refusal comes through the seam).
class DeniedFolderOps final : public ovik_kl::testing::ForwardingOps {
 public:
  explicit DeniedFolderOps(fs::path folder) : folder_(std::move(folder)) {}
  std::expected<int, std::error_code> open(const std::string& path, int flags, unsigned mode) override {
    // Refusal needs both the create flag and a direct parent match. Opening an existing file
    // without O_CREAT, or creating one in a subfolder, still reaches the real file system.
    if ((flags & O_CREAT) != 0 && fs::path(path).parent_path() == folder_) {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return ForwardingOps::open(path, flags, mode);
  }

 private:
  fs::path folder_;
};

// Fails the first `failures` opens of the lock file with an input/output error.
class FlakyLockOps final : public ovik_kl::testing::ForwardingOps {
 public:
  explicit FlakyLockOps(int failures) : failures_(failures) {}
  std::expected<int, std::error_code> open(const std::string& path, int flags, unsigned mode) override {
    // fetch_sub returns the value before the decrement: with 2, the first two lock opens see 2 and
    // 1 and fail, the third sees 0 and passes. The path is tested first, so opens of other files
    // do not use up a failure.
    if (path.ends_with("log.jsonl.lock") && failures_.fetch_sub(1) > 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return ForwardingOps::open(path, flags, mode);
  }

 private:
  std::atomic<int> failures_;
};

// Builds the warning for a try that will be repeated. `attempt` is the try that just failed,
// counted from 1, and `seconds` is the delay before the next one in whole seconds.
std::string held_lock_line(int attempt, int seconds) {
  return "knowledge layer: " + std::string(kKlLockHeldText) + " — try " + std::to_string(attempt) + " again in " +
         std::to_string(seconds) + " s";
}

TEST(KlOpen, AFreshAccountOpensKeylessInPrivateFoldersAndStartsTheBridge) {
  KlHost host;
  std::atomic<int> bridges = 0;
  host.app.start_append_bridge = [&](const KlApp&, ovik_kl::engine::BroadcastReceiver) { ++bridges; };
  // A good result here says only that the open was started. It goes on in the background, so
  // settled() has to come before any look at the engine.
  ASSERT_TRUE(host.runtime.block_on(open_engine(host.app, host.account("a"))).has_value());
  ASSERT_EQ(host.settled(), "Open");
  EXPECT_EQ(mode_text(host.state()), "keyless");
  EXPECT_EQ(host.state().generation(), 1u);
  // The holder keeps the ledger folder inside the account's folder, not the account's folder
  // itself.
  EXPECT_EQ(host.state().account_folder().value(), std::optional<fs::path>(host.ledger_folder("a")));

  // The open creates several levels at once, so each is checked: a private ledger folder below a
  // readable parent would still reveal the account names.
  for (const fs::path& folder : {host.root.path() / "accounts", host.account("a"), host.ledger_folder("a")}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const char* file : {"log.jsonl", "log.jsonl.lock"})
    EXPECT_EQ(mode_of(host.ledger_folder("a") / file), 0600u) << file;
  // Asks from a second process, because what matters is that the lock excludes other processes for
  // as long as the engine is open.
  EXPECT_FALSE(another_process_can_lock((host.ledger_folder("a") / "log.jsonl.lock").string()));

  // The slot may read Open before the bridge callback has run, so its count is polled for up to 5
  // s (500 times 10 ms).
  for (int i = 0; i < 500 && bridges == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(bridges, 1);
  const auto infos = host.lines(spdlog::level::info);
  EXPECT_EQ(infos.front(), "knowledge layer: state dir " + host.ledger_folder("a").string());
  EXPECT_EQ(infos.back(), "knowledge layer: open (keyless)");
  EXPECT_TRUE(host.lines(spdlog::level::warn).empty());
}

// Calls kl_open again on a slot that is already Open. The engine object, its lock and the
// generation must survive, while the model goes from none to "qwen" and back to none.
TEST(KlOpen, ReconfiguringAnOpenEngineOnlySwapsItsModel) {
  zelto::testing::FakeHttpServer model_server;
  KlHost host;
  ASSERT_TRUE(host.runtime.block_on(open_engine(host.app, host.account("a"))).has_value());
  ASSERT_EQ(host.settled(), "Open");
  const auto engine = kl_engine(host.state()).value();

  host.secrets->put(
      "ai",
      secrets::StoredSecret{{{"provider", "openai_compatible"}, {"endpoint", model_server.url("")}, {"model", "qwen"}},
                            boost::json::object{{"kind", "bearer"}, {"token", "sk-1"}}});
  // The current generation is passed on without raising it. A raised one would mean a new open,
  // and callers still holding the old number would be treated as outdated.
  const std::uint64_t generation = host.state().generation();
  ASSERT_TRUE(host.runtime.block_on(kl_open(host.app.state, generation, std::string("ai"))).has_value());
  EXPECT_EQ(kl_engine(host.state()).value(), engine);
  EXPECT_EQ(mode_text(host.state()), "live");
  ASSERT_TRUE(engine->model());
  EXPECT_EQ(engine->model()->model(), "qwen");

  // No credential name means no model, so the same engine falls back to keyless although the
  // secret is still stored.
  ASSERT_TRUE(host.runtime.block_on(kl_open(host.app.state, generation, std::nullopt)).has_value());
  EXPECT_EQ(kl_engine(host.state()).value(), engine);
  EXPECT_EQ(mode_text(host.state()), "keyless");
  EXPECT_TRUE(engine->holds_ledger_lock());
  // Only the first open went to the disk.
  std::size_t state_dirs = 0;
  // Each match adds 1, so two later kl_open calls that went through the folder again would give 3.
  for (const std::string& line : host.lines(spdlog::level::info))
    state_dirs += line.starts_with("knowledge layer: state dir");
  EXPECT_EQ(state_dirs, 1u);
  EXPECT_EQ(host.state().generation(), generation);
}

TEST(KlOpen, AHeldLedgerIsRetriedInGrowingDelaysUntilTwoMinutesHavePassed) {
  KlHost host;
  fs::create_directories(host.ledger_folder("a"));
  LockHoldingChild other((host.ledger_folder("a") / "log.jsonl.lock").string());
  // Sleeps are counted from zero, so this parks the third one. By then two retries have failed,
  // and the slot can be inspected while it stands still between tries.
  host.clock->hold_sleep(2);
  const std::int64_t start = host.clock->now_ms();
  ASSERT_TRUE(host.runtime.block_on(open_engine(host.app, host.account("a"))).has_value());
  ASSERT_TRUE(host.clock->wait_parked());
  EXPECT_EQ(slot_name(host.state()), "Opening");
  // While retries go on, a held lock is not reported as a failure: commands get "starting", and
  // agents get the same text with the flag that says trying again makes sense.
  EXPECT_EQ(open_command_answer(host.app), R"({"kind":"starting","message":"the knowledge layer is still opening"})");
  EXPECT_EQ(kl_engine_for_agent(host.app).error(), (KlAgentUnavailable{true, "the knowledge layer is still opening"}));
  host.clock->release();

  EXPECT_EQ(host.settled(), "Failed: " + std::string(kKlLockHeldText));
  // Measured on the virtual clock, so two minutes of retries cost the test almost no real time. A
  // lower bound is used because the last delay may carry the clock past the limit.
  EXPECT_GE(host.clock->now_ms() - start, 120000);
  // Eight failed tries announce another one; the ninth finds the time used up and logs the bare
  // sentence. The printed seconds add up to 113, so these lines cannot stand in for the elapsed
  // time checked above.
  EXPECT_EQ(
      host.lines(spdlog::level::warn),
      (std::vector<std::string>{held_lock_line(1, 0), held_lock_line(2, 1), held_lock_line(3, 3), held_lock_line(4, 7),
                                held_lock_line(5, 15), held_lock_line(6, 29), held_lock_line(7, 29),
                                held_lock_line(8, 29), "knowledge layer: " + std::string(kKlLockHeldText)}));
  // The final failure adds exactly one error line. The retries stay at warning level, so a lock
  // that frees itself in time leaves no error in the log.
  EXPECT_EQ(host.lines(spdlog::level::err), (std::vector<std::string>{"knowledge layer: the open failed"}));
  EXPECT_EQ(
      open_command_answer(host.app),
      R"({"kind":"did-not-open","message":"Another copy of Zelto has your knowledge layer open. Quit it, then open this window again."})");

  // The open body's own answer for the held lock carries the retry flag.
  auto body = kl_open_body(KlOpenRequest{host.ledger_folder("a"), nullptr, nullptr, {}});
  // `other` is still alive, so this direct call meets the same held lock, this time without the
  // retry loop around it.
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), (KlAttemptError{std::string(kKlLockHeldText), true}));
}

TEST(KlOpen, TheNextAttemptOpensOnceTheOtherProcessHasGone) {
  KlHost host;
  fs::create_directories(host.ledger_folder("a"));
  LockHoldingChild other((host.ledger_folder("a") / "log.jsonl.lock").string());
  // Parks the second sleep. Both warnings are written by then, and the process is killed between
  // two tries, so the third try is the first to find the lock free.
  host.clock->hold_sleep(1);
  ASSERT_TRUE(host.runtime.block_on(open_engine(host.app, host.account("a"))).has_value());
  ASSERT_TRUE(host.clock->wait_parked());
  other.kill();
  host.clock->release();
  EXPECT_EQ(host.settled(), "Open");
  EXPECT_TRUE(host.logged(spdlog::level::info, "knowledge layer: open (keyless)"));
  EXPECT_EQ(host.lines(spdlog::level::warn), (std::vector<std::string>{held_lock_line(1, 0), held_lock_line(2, 1)}));
}

// The kind of error decides: permission denied will not mend itself within the retry time, so it
// ends the open, while an input/output error may pass and is tried again.
TEST(KlOpen, APermissionRefusalGivesUpAtOnceAndOtherDiskErrorsAreRetried) {
  KlHost denied([](KlSeams& seams, KlHost& self) {
    // The host is handed in because the folder to refuse lies under its own temporary root, which
    // is not known before the host exists.
    seams.file_ops = std::make_shared<DeniedFolderOps>(self.ledger_folder("a"));
  });
  const fs::path folder = denied.ledger_folder("a");
  fs::create_directories(folder);
  ASSERT_TRUE(denied.runtime.block_on(open_engine(denied.app, denied.account("a"))).has_value());
  // The sentence names the lock file, since that is the creation that fails, and then the folder,
  // which is what the user can repair.
  const std::string text = "Zelto could not open your knowledge layer: lock " + (folder / "log.jsonl.lock").string() +
                           ": Permission denied. Check that " + folder.string() + " is readable and writable.";
  EXPECT_EQ(denied.settled(), "Failed: " + text);
  // No sleep was requested, which shows there was no second try even if the final text were the
  // same.
  EXPECT_TRUE(denied.clock->sleeps().empty());
  EXPECT_EQ(denied.lines(spdlog::level::warn), (std::vector<std::string>{"knowledge layer: " + text}));

  // Root ignores permission bits, so under root this open would succeed and the check would fail
  // for the wrong reason.
  if (::geteuid() != 0) {
    // The same through the folder's own permission bits.
    ovik_kl::testing::TempDir root;
    const fs::path locked = root.path() / "kl";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto body = kl_open_body(KlOpenRequest{locked, nullptr, nullptr, {}});
    // Restored before the assertions: a failed ASSERT leaves the test at once, and the temporary
    // folder would then have to be removed while still write-protected.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(body.has_value());
    EXPECT_FALSE(body.error().retry) << body.error().text;
  }

  // Two failures use up tries 1 and 2, and try 3 opens. Hence two warnings, with the delays of 0 s
  // and 1 s that a held lock also gets.
  KlHost flaky([](KlSeams& seams, KlHost&) { seams.file_ops = std::make_shared<FlakyLockOps>(2); });
  ASSERT_TRUE(flaky.runtime.block_on(open_engine(flaky.app, flaky.account("b"))).has_value());
  EXPECT_EQ(flaky.settled(), "Open");
  const std::string io_text = "knowledge layer: Zelto could not open your knowledge layer: lock " +
                              (flaky.ledger_folder("b") / "log.jsonl.lock").string() +
                              ": Input/output error. Check that " + flaky.ledger_folder("b").string() +
                              " is readable and writable.";
  EXPECT_EQ(flaky.lines(spdlog::level::warn),
            (std::vector<std::string>{io_text + " — try 1 again in 0 s", io_text + " — try 2 again in 1 s"}));
}

TEST(KlOpen, AFullDiskAtTheAccountsFirstOpenSaysSoOnceAndTheLedgerOpensLater) {
  // Boot's rows are well under way when the disk has no room left.
  KlHost full([](KlSeams& seams, KlHost&) {
    auto ops = std::make_shared<ovik_kl::testing::FailingOps>();
    ops->fail_next(ovik_kl::testing::FailingOps::Call::write, 20, std::errc::no_space_on_device);
    seams.file_ops = std::move(ops);
  });
  ASSERT_TRUE(full.runtime.block_on(open_engine(full.app, full.account("a"))).has_value());
  EXPECT_EQ(full.settled(), "Failed: " + std::string(kKlDiskFullText));
  EXPECT_TRUE(full.clock->sleeps().empty()) << "a full disk is not tried again";
  EXPECT_EQ(full.lines(spdlog::level::warn), (std::vector<std::string>{"knowledge layer: " + std::string(kKlDiskFullText)}));
  // The next start finds a ledger that verifies.
  EXPECT_TRUE(another_process_can_lock((full.ledger_folder("a") / "log.jsonl.lock").string()));
  // Goes straight to the open body with a new request, without the failing file operations. It
  // passes only if the rows cut short by the full disk left a ledger that can be read again.
  auto again = kl_open_body(KlOpenRequest{full.ledger_folder("a"), nullptr, nullptr, {}});
  EXPECT_TRUE(again.has_value()) << again.error().text;
}

// The refusal must come before any disk work. Even the account's folder, one level above the
// ledger folder, must not exist afterwards.
TEST(KlOpen, ASimulatedContextIsRefusedBeforeTheFolderExists) {
  KlHost host([](KlSeams& seams, KlHost&) {
    auto context = std::make_shared<world::ContextState>();
    // The name reappears in the failure text, so the user can tell which context was refused.
    context->name = "harbour-week";
    context->simulated = world::SimulatedContext{};
    seams.context = std::move(context);
  });
  ASSERT_TRUE(host.runtime.block_on(open_engine(host.app, host.account("a"))).has_value());
  EXPECT_EQ(host.settled(),
            "Failed: Zelto cannot open the simulated context harbour-week: this build has no simulated moments.");
  EXPECT_FALSE(fs::exists(host.account("a")));
  EXPECT_TRUE(host.clock->sleeps().empty());
}

TEST(KlOpen, ACredentialOtherThanAiFailsWithoutRetry) {
  KlHost host;
  // A usable "ai" secret is present, so the failure below can only come from the name "x" and not
  // from a missing key.
  host.secrets->put("ai", secrets::StoredSecret{{}, boost::json::object{{"token", "sk"}}});
  // These steps prepare by hand what kl_open relies on: a known folder, a slot that reads Opening,
  // and a generation of its own. Calling kl_open directly makes its returned error visible, which
  // open_engine leaves to the background.
  ASSERT_TRUE(host.state().set_account_folder(host.ledger_folder("a")).has_value());
  ASSERT_TRUE(kl_set_slot(host.state(), KlSlot::opening()).has_value());
  const std::uint64_t generation = host.state().raise_generation();
  auto opened = host.runtime.block_on(kl_open(host.app.state, generation, std::string("x")));
  const std::string text = R"(unsupported_credential: the model key may only come from "ai", not "x")";
  EXPECT_EQ(opened.error(), text);
  // The same text goes to two places: back to the caller and into the slot, where later commands
  // find it.
  EXPECT_EQ(slot_name(host.state()), "Failed: " + text);
  EXPECT_TRUE(host.clock->sleeps().empty());
  EXPECT_FALSE(fs::exists(host.ledger_folder("a")));
}

TEST(KlOpen, AKeyringThatCannotBeReachedFailsTheOpenWithItsSentence) {
  KlHost host;
  host.secrets->fail("ai", "keyring_unavailable: the Secret Service did not answer");
  ASSERT_TRUE(host.runtime.block_on(open_engine(host.app, host.account("a"))).has_value());
  // The slot holds the sentence meant for the user, while the raw reason from the secret store
  // goes to the log alone. An unreachable keyring stops the open instead of quietly giving a
  // keyless engine.
  EXPECT_EQ(host.settled(), "Failed: " + std::string(kKeyringUnavailableSentence));
  EXPECT_EQ(host.lines(spdlog::level::warn).front(),
            "knowledge layer: could not read the 'ai' credential (keyring_unavailable: the Secret Service did not "
            "answer); the open stops here");
}

TEST(KlOpen, AnAccountChangeDuringTheRetriesMakesTheOldOpenReturnQuietly) {
  KlHost host;
  fs::create_directories(host.ledger_folder("a"));
  LockHoldingChild other((host.ledger_folder("a") / "log.jsonl.lock").string());
  ASSERT_TRUE(host.state().set_account_folder(host.ledger_folder("a")).has_value());
  ASSERT_TRUE(kl_set_slot(host.state(), KlSlot::opening()).has_value());
  const std::uint64_t old_generation = host.state().raise_generation();
  host.clock->hold_sleep(1);
  // block_on holds its thread until the open returns, and this open is about to be parked, so it
  // needs a thread of its own while the account changes here.
  auto old_open = std::async(
      std::launch::async, [&] { return host.runtime.block_on(kl_open(host.app.state, old_generation, std::nullopt)); });
  ASSERT_TRUE(host.clock->wait_parked());

  testing::RecordingCloseSteps steps("acct-a");
  // The close does not wait for the parked open. It raises the generation, and the old open
  // compares its own number with that after it wakes.
  host.runtime.block_on(kl_close_for_account_change(host.app, steps));
  EXPECT_EQ(slot_name(host.state()), "NoAccount");
  ASSERT_TRUE(host.runtime.block_on(open_engine(host.app, host.account("b"))).has_value());
  ASSERT_EQ(host.settled(), "Open");
  const auto engine_b = kl_engine(host.state()).value();
  const std::uint64_t new_generation = host.state().generation();
  // The close raises the number once and the open of "b" raises it again: 1 becomes 3.
  EXPECT_EQ(new_generation, old_generation + 2);

  // Taken just before the release, so any later warning must come from the old open.
  const std::size_t warnings_before = host.lines(spdlog::level::warn).size();
  host.clock->release();
  // The old open tells its own caller why it ended, but leaves slot, generation and log alone.
  // Writing its outcome into the slot would replace the working engine of account "b".
  EXPECT_EQ(old_open.get().error(), std::string(kKlAccountChangedText));
  EXPECT_EQ(kl_engine(host.state()).value(), engine_b);
  EXPECT_EQ(host.state().generation(), new_generation);
  EXPECT_EQ(host.lines(spdlog::level::warn).size(), warnings_before);
  EXPECT_TRUE(host.lines(spdlog::level::err).empty());
}

}  // namespace
}  // namespace zelto::kl
