// The knowledge layer in the tool's process, on real ledgers in temp folders with a real
// second process holding the ledger lock: what the open prints and opens in each mode,
// how its failures read, the single open per run, how an engine call's outcomes become
// texts, the follow-up wait, and the stop at the end of the run.

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "app/src/bin/zelto/engine/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/kl/open_layer.hpp"
#include "connectors/runner/in_process_host.hpp"
#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/runtime/runtime.hpp"

// A named namespace of its own: the suite is built in unity batches with the other tests.
namespace zelto::cli::engine_tests {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ovik_kl::engine::Engine;
using ovik_kl::engine::EngineError;
using zelto::testing::FlockHolder;
using testing::run_on;
using testing::ToolRun;

// Gives the permission bits with the setuid, setgid and sticky bits (mask 07777), so an unexpected
// special bit also fails a comparison with 0700 or 0600. A path that cannot be examined gives 0,
// which matches none of the modes the tests expect.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Content and modification time together: a file rewritten with the same bytes still differs by
// its time, so equality means that nobody wrote to it between the two stamps.
struct FileStamp {
  std::string bytes;
  long seconds = 0;
  long nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  // Zeroed first, because the result of the call is not looked at: for a missing path the two
  // times stay 0.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {ovik_kl::testing::read_file(path), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// A ledger on disk, written by a writable open that has let go again.
void make_ledger(const fs::path& folder) {
  // The handle lives only to the end of this helper, and with it goes the ledger lock, so a caller
  // can start its own lock holder right after. The assertion leaves just this function on a
  // failure; the calling test goes on.
  auto opened = kl::open_knowledge_layer(folder, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
}

// Replaces every occurrence and goes on searching behind the inserted text, so a replacement that
// itself holds `from` does not loop: for "at F" with "F" to "/t/F", the match is at 3 and the next
// search starts at 3 + 4 = 7, the end. `from` must not be empty, since an empty text is found at
// every position.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The "{pid}" part sits directly after "open" and brings its own leading space, so a holder that
// cannot be named leaves "open; reads answer here" without a gap.
const std::string kReadOnlyLine =
    "knowledge layer: the app has this ledger open{pid}; reads answer here, writes go through the app\n";

// ---------------------------------------------------------------------------------------
// What the open prints and what it opens.

enum class Holder { none, unknown, wrote_pid, kernel_tells };

// One open and what it must print. With `Holder::none` the open has to come out writable; with
// each other holder a second process has the lock and the open has to fall back to read-only.
struct OpenRow {
  const char* name;
  bool keyless = false;
  bool quiet = false;
  // The name the open line shows for the key's source, as in "(live, AI_API_KEY)"; none means that
  // the lookup finds no key.
  std::optional<std::string> key;
  Holder holder = Holder::none;
  /// "F" stands for the ledger folder, "{pid}" for the read-only line's pid part.
  std::string expected;
};

// Runs each row in a fresh temp folder. Both kinds of open share the checks on output and handles;
// then a writable open is checked for its key lookup, file modes and lock, and a read-only one for
// refusing writes, answering reads and leaving ledger and lock file as they were.
TEST(OpenEngineTask, WhatTheOpenPrintsAndOpensInEachMode) {
  // The note belongs to an open that looked for a key and found none. It is missing when the user
  // asked for --keyless, and under quiet like the open line itself.
  const std::string keyless_note = std::string(kKeylessNote) + "\n";
  const std::vector<OpenRow> rows = {
      {"no key", false, false, std::nullopt, Holder::none, keyless_note + "knowledge layer: open at F (keyless)\n"},
      {"--keyless", true, false, std::nullopt, Holder::none, "knowledge layer: open at F (keyless)\n"},
      {"a key", false, false, "AI_API_KEY", Holder::none, "knowledge layer: open at F (live, AI_API_KEY)\n"},
      {"no key, quiet", false, true, std::nullopt, Holder::none, ""},
      {"a key, quiet", false, true, "AI_API_KEY", Holder::none, ""},
      {"held, holder unknown", false, false, std::nullopt, Holder::unknown, kReadOnlyLine},
      {"held, holder wrote its pid", false, false, std::nullopt, Holder::wrote_pid, kReadOnlyLine},
      {"held, the kernel names the holder", false, false, std::nullopt, Holder::kernel_tells, kReadOnlyLine},
      {"held while a key exists", false, false, "AI_API_KEY", Holder::unknown, kReadOnlyLine},
      {"held, quiet", false, true, std::nullopt, Holder::wrote_pid, ""},
  };
  for (const OpenRow& row : rows) {
    SCOPED_TRACE(row.name);
    ToolRun run;
    run.context.keyless = row.keyless;
    run.context.quiet = row.quiet;
    run.key = row.key;

    std::optional<FlockHolder> holder;
    std::string pid;
    std::optional<FileStamp> lock_before;
    if (row.holder != Holder::none) {
      // The ledger has to be written before the holder starts: the writable open needs the same
      // lock, and without a ledger the read-only fallback has nothing to read and fails.
      make_ledger(run.folder);
      // The pid can come from two places, and each row leaves at most one of them: the kernel's
      // lock table is hidden unless the row is about it, and the lock file holds "4242" only in
      // the `wrote_pid` rows. With both absent the line must name no pid.
      run.ops->hide_lock_table = row.holder != Holder::kernel_tells;
      holder.emplace(run.lock_path(), row.holder == Holder::wrote_pid ? "4242" : "");
      ASSERT_TRUE(holder->locked()) << holder->first_line();
      if (row.holder == Holder::wrote_pid) pid = " (pid 4242)";
      if (row.holder == Holder::kernel_tells) pid = " (pid " + std::to_string(holder->pid()) + ")";
      // Taken after the holder wrote its text, so any later difference would come from the tool.
      lock_before = stamp_of(run.lock_path());
    }

    auto open = run_on(run.runtime, cli_open_engine(run.context));
    ASSERT_TRUE(open.has_value()) << open.error();
    // Every capital F in the expected text is replaced, not just a lone one, so a new row must not
    // use that letter for anything but the folder.
    EXPECT_EQ(run.output.err_text(), replaced(replaced(row.expected, "F", run.folder.string()), "{pid}", pid));
    EXPECT_EQ(run.output.out_text(), "");
    const bool read_only = row.holder != Holder::none;
    EXPECT_EQ(open->read_only, read_only);
    EXPECT_EQ(open->engine->read_only(), read_only);
    ASSERT_TRUE(open->host);
    EXPECT_EQ(open->host->get_engine().value(), open->engine);

    if (!read_only) {
      EXPECT_TRUE(open->engine->holds_ledger_lock());
      // This also holds for the --keyless row: the resolver is asked once there too, and an open
      // without a model is what comes of it.
      EXPECT_EQ(run.key_lookups, 1);
      EXPECT_EQ(open->engine->model() != nullptr, row.key.has_value());
      EXPECT_EQ(mode_of(run.folder.parent_path()), 0700u);
      EXPECT_EQ(mode_of(run.folder), 0700u);
      EXPECT_EQ(mode_of(run.ledger_path()), 0600u);
      EXPECT_EQ(mode_of(run.lock_path()), 0600u);
      EXPECT_FALSE(FlockHolder::another_process_can_lock(run.lock_path()));
      // `open` still holds the engine at this point, so the lock coming free on the next line is
      // the work of the stop and not of the engine's destruction.
      run_on(run.runtime, stop_engine(run.context));
      EXPECT_TRUE(FlockHolder::another_process_can_lock(run.lock_path())) << "the stop gives the lock back at once";
      continue;
    }

    // The fallback never asks for a key, attaches no model and holds no lock.
    EXPECT_EQ(run.key_lookups, 0);
    EXPECT_EQ(open->engine->model(), nullptr);
    EXPECT_FALSE(open->engine->holds_ledger_lock());
    EXPECT_EQ(open->engine->lock_path(), run.lock_path());
    // Read after the open and compared again after the stop, so the refused act, the reads and the
    // stop itself are all shown to leave the ledger's bytes alone.
    const std::string ledger_before = ovik_kl::testing::read_file(run.ledger_path());

    // The write is tried through the same path a command uses. It must come back as an error that
    // names the lock file, with the "engine: " prefix that an engine's own refusals get.
    auto act = run_on(run.runtime, engine_call(run.context, [](Engine& engine) {
                        return engine.act(ovik_kl::engine::Act("track-project").text("label", "Atlas"), "owner");
                      }));
    ASSERT_FALSE(act.has_value());
    EXPECT_EQ(act.error(),
              "engine: the knowledge layer is open read-only: writes go through the process that holds " +
                  run.lock_path());
    EXPECT_TRUE(run_on(run.runtime, engine_call(run.context, [](Engine& engine) { return engine.stats(); })));
    auto view = run_on(run.runtime, engine_call(run.context, [](Engine& engine) { return engine.view(); }));
    EXPECT_TRUE(view.has_value()) << view.error();
    EXPECT_FALSE(Engine::actions().empty());
    // Reads of a read-only open never wait for a follow-up it does not run.
    EXPECT_TRUE(run_on(run.runtime, await_engine_for_work(run.context)));
    run_on(run.runtime, await_engine_idle(run.context));
    // The same text as right after the open: the calls in between printed nothing. On a writable
    // open the two waits would each have added "follow-up: idle".
    EXPECT_EQ(run.output.err_text(), replaced(replaced(row.expected, "F", run.folder.string()), "{pid}", pid));

    run_on(run.runtime, stop_engine(run.context));
    // Only the locked attempt opened the lock file; the fallback never touched it.
    EXPECT_EQ(run.ops->opens_of(run.lock_path()), 1u);
    EXPECT_EQ(stamp_of(run.lock_path()), *lock_before);
    EXPECT_EQ(ovik_kl::testing::read_file(run.ledger_path()), ledger_before);
    EXPECT_FALSE(FlockHolder::another_process_can_lock(run.lock_path())) << "the holder still has it";
    // Held, released, then free: the last check shows that the probe does see a free lock, so its
    // earlier answer came from the holder and not from a probe that always fails.
    holder->release();
    EXPECT_TRUE(FlockHolder::another_process_can_lock(run.lock_path()));
  }
}

TEST(OpenEngineTask, TheBacklogNotesFollowTheOpenLineOfALiveOpen) {
  ToolRun run;
  {
    // A mail the door took and nobody read: no runtime drives this thread, so the
    // open starts no door loop.
    auto opened = kl::open_knowledge_layer(run.folder, std::make_shared<testing::RefusingClient>());
    // The inner block ends this first engine before the tool opens the same folder. If it were
    // still alive it would hold the lock, and the open below would be read-only and print a
    // different line.
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ovik_kl::d2::IngestBatch batch;
    batch.source = "gmail";
    batch.mails.push_back(ovik_kl::d2::make_ingest_mail("mail", "Plan", "Subject: Plan\n\nLet us meet on Friday.", {}));
    auto receipt = (*opened)->ingest_batch(batch);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().display();
  }
  // With a key the open is live, which the resume note needs: an unread mail is taken up by a
  // model. The value is shown as it stands in the line's brackets.
  run.key = "keychain";
  auto open = run_on(run.runtime, cli_open_engine(run.context));
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_EQ(run.output.err_text(), "knowledge layer: open at " + run.folder.string() +
                                       " (live, keychain)\n"
                                       "knowledge layer: 1 unread mails on the ledger — the read resumes now.\n");
}

TEST(OpenEngineTask, TheRunsOpenJobOpensTheFolderAsTheRequestNamesIt) {
  ToolRun run;
  AiKeyResolver none = [](bool, bool, Output&) -> std::optional<ResolvedModel> { return std::nullopt; };
  // The job is built and called directly, without the context's slot or the blocking pool, so the
  // output and the returned handles are those of the job alone.
  OpenEngineJob job = make_open_engine_job(run.output, run.runtime, none);
  const fs::path folder = run.dir.path() / "plain" / "kl";
  auto open = job(OpenRequest{folder, false, true, false});
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_EQ(run.output.err_text(), "knowledge layer: open at " + folder.string() + " (keyless)\n");
  EXPECT_FALSE(open->read_only);
  // The context never learned of this open, so `stop_engine` on it would find nothing to stop; the
  // test has to stop the engine itself to get the lock back.
  run_on(run.runtime, open->engine->stop(std::chrono::milliseconds(0), &run.runtime.blocking_pool()));
  EXPECT_TRUE(FlockHolder::another_process_can_lock((folder / "log.jsonl.lock").string()));
}

TEST(OpenEngineTask, FailuresOfTheOpen) {
  {
    SCOPED_TRACE("the lock is held and there is no ledger to read");
    ToolRun run;
    // Only the folder is made, so that the lock file has a place. No ledger exists, and the
    // fallback that follows the held lock must then fail instead of creating one.
    fs::create_directories(run.folder);
    FlockHolder holder(run.lock_path(), "");
    ASSERT_TRUE(holder.locked());
    auto open = run_on(run.runtime, cli_open_engine(run.context));
    ASSERT_FALSE(open.has_value());
    const ovik_kl::core::BootError no_log{ovik_kl::core::BootError::NoLog{run.ledger_path()}};
    EXPECT_EQ(open.error(), "the knowledge layer did not open: " + no_log.display());
    EXPECT_EQ(run.output.err_text(), "") << "no read-only line for an open that failed";
    EXPECT_FALSE(fs::exists(run.ledger_path()));
    // A failed open leaves the slot empty, which is what lets a later ask of the same run try
    // again.
    EXPECT_FALSE(engine_slot_peek(run.context).has_value());
  }
  {
    SCOPED_TRACE("a folder that cannot be made");
    ToolRun run;
    // A plain file where the parent folder belongs makes creating the ledger folder fail with "not
    // a directory". The counters below show that the folder comes first and the lock is tried only
    // once it exists.
    ovik_kl::testing::write_file(run.folder.parent_path().string(), "a file where a folder belongs");
    auto open = run_on(run.runtime, cli_open_engine(run.context));
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error(), "knowledge layer state dir: " + run.folder.string() + ": " +
                                ovik_kl::core::fsl::os_error_text(std::make_error_code(std::errc::not_a_directory)));
    EXPECT_EQ(run.ops->lock_attempts, 0) << "no lock is tried";
    EXPECT_EQ(run.ops->opens_of(run.lock_path()), 0u);
    EXPECT_EQ(run.output.err_text(), "");
  }
  {
    SCOPED_TRACE("an open job that threw");
    ToolRun run;
    // Takes the place of the context's real job. The exception must not travel on into the
    // awaiting command: it comes back as an error text that carries the exception's message.
    run.context.open_job = [](const OpenRequest&) -> std::expected<EngineOpen, std::string> {
      throw std::runtime_error("the keyring went away");
    };
    auto open = run_on(run.runtime, cli_open_engine(run.context));
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error(), "the knowledge layer open task failed: the keyring went away");
  }
}

// ---------------------------------------------------------------------------------------
// One open per run.

asio::awaitable<std::tuple<std::expected<EngineOpen, std::string>, std::expected<EngineOpen, std::string>>> two_asks(
    CommandContext* context) {
  using asio::experimental::awaitable_operators::operator&&;
  // Both asks run at the same time and the result holds both answers, so the second can arrive
  // while the first open is still under way. Asking one after the other would only test a slot
  // that is already filled.
  co_return co_await (cli_open_engine(*context) && cli_open_engine(*context));
}

TEST(CliOpenEngine, AsksOfOneRunOpenOnceAndShareTheHandles) {
  ToolRun run;
  run.context.quiet = true;
  auto [first, second] = run_on(run.runtime, two_asks(&run.context));
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->engine, second->engine);
  EXPECT_EQ(first->host, second->host);

  auto stats = run_on(run.runtime, engine_call(run.context, [](Engine& engine) { return engine.stats(); }));
  EXPECT_TRUE(stats.has_value());
  auto host = run_on(run.runtime, await_engine(run.context));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->host, first->host);
  EXPECT_FALSE(host->read_only);
  EXPECT_EQ(engine_slot_peek(run.context)->engine, first->engine);
  // Two parallel asks, an engine call and a wait for the host, all served by one open.
  EXPECT_EQ(run.opens, 1);
}

TEST(CliOpenEngine, AFailedOpenReachesEveryWaitAsItsOwnTextAndIsTriedAgain) {
  ToolRun run;
  const std::string blocker = run.folder.parent_path().string();
  ovik_kl::testing::write_file(blocker, "a file where a folder belongs");
  const std::string failure = "knowledge layer state dir: " + run.folder.string() + ": " +
                              ovik_kl::core::fsl::os_error_text(std::make_error_code(std::errc::not_a_directory));

  EXPECT_EQ(run_on(run.runtime, cli_open_engine(run.context)).error(), failure);
  EXPECT_EQ(run_on(run.runtime, await_engine(run.context)).error(), failure);
  EXPECT_EQ(run_on(run.runtime, await_engine_read(run.context)).error(), failure);
  EXPECT_EQ(run_on(run.runtime, await_engine_for_work(run.context)).error(), failure);
  EXPECT_EQ(run_on(run.runtime, engine_call(run.context, [](Engine& engine) { return engine.stats(); })).error(),
            failure);
  run_on(run.runtime, await_engine_idle(run.context));
  // The five are the direct open, the three waits and the engine call above, each finding an empty
  // slot. A failure that was kept in the slot would leave the count at 1 and make the recovery
  // below impossible.
  EXPECT_EQ(run.opens, 5) << "each ask opens again; the idle wait never opens";
  EXPECT_FALSE(engine_slot_peek(run.context).has_value());

  // The same context recovers once the obstacle is gone: the sixth open succeeds. The output then
  // holds just its line, so the five failures printed nothing and left the reporting to their
  // callers.
  fs::remove(blocker);
  run.context.keyless = true;
  EXPECT_TRUE(run_on(run.runtime, engine_call(run.context, [](Engine& engine) { return engine.stats(); })));
  EXPECT_EQ(run.opens, 6);
  EXPECT_TRUE(engine_slot_peek(run.context).has_value());
  EXPECT_EQ(run.output.err_text(), "knowledge layer: open at " + run.folder.string() + " (keyless)\n");
}

TEST(CliOpenEngine, ARunThatNeverAskedForTheEngineOpensAndStopsNothing) {
  ToolRun run;
  run_on(run.runtime, await_engine_idle(run.context));
  run_on(run.runtime, stop_engine(run.context));
  EXPECT_EQ(run.opens, 0);
  // Neither call may open an engine just to wait for it or stop it; a folder on disk would give
  // that away.
  EXPECT_FALSE(fs::exists(run.folder));
  EXPECT_EQ(run.output.err_text(), "");
}

// ---------------------------------------------------------------------------------------
// One engine call.

TEST(EngineCall, EachOutcomeOfTheJobBecomesItsText) {
  ToolRun run;
  run.context.keyless = true;
  run.context.quiet = true;

  // Starts as true, so a job that never ran would fail the check as well. Atomic because the job
  // sets it on another thread.
  std::atomic<bool> on_runtime_thread{true};
  auto stats = run_on(run.runtime, engine_call(run.context, [&](Engine& engine) {
                        on_runtime_thread = ovik_kl::engine::on_async_thread();
                        return engine.stats();
                      }));
  EXPECT_TRUE(stats.has_value());
  EXPECT_FALSE(on_runtime_thread) << "engine jobs run on the blocking pool";

  // A model pass refuses on a keyless engine; it runs here only because the job is off
  // the runtime's threads (the engine stops the process otherwise).
  auto refine = run_on(run.runtime, engine_call(run.context, [](Engine& engine) { return engine.refine(); }));
  ASSERT_FALSE(refine.has_value());
  EXPECT_EQ(refine.error(), "engine: this call needs a model and the engine is keyless");

  auto agent = run_on(run.runtime, engine_call(run.context, [](Engine& engine) {
                        return engine.run_conflict_agent(cli_agent_options());
                      }));
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error(), "engine: this call needs a model and the engine is keyless");

  // The error type's own text is kept and "engine: " put in front. An empty value shows as '' in
  // it, so the message still tells that something was given.
  auto refused = run_on(run.runtime, engine_call<void>(run.context, [](Engine&) -> std::expected<void, EngineError> {
                          return std::unexpected(EngineError::InvalidArgument{"query", ""});
                        }));
  EXPECT_EQ(refused.error(), "engine: query: '' cannot be used");

  // A job that throws is told apart from an engine that refuses: its text says that the call did
  // not finish, and it has no "engine: " prefix.
  auto threw = run_on(run.runtime, engine_call<int>(run.context, [](Engine&) -> std::expected<int, EngineError> {
                        throw std::runtime_error("the index lost a row");
                      }));
  EXPECT_EQ(threw.error(), "the knowledge layer call did not finish: the index lost a row");

  auto value = run_on(run.runtime, engine_call<int>(run.context, [](Engine&) -> std::expected<int, EngineError> {
                        return 7;
                      }));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(cli_agent_options().agent, "llm-agent-1");
  EXPECT_TRUE(cli_agent_options().delegate);
}

// ---------------------------------------------------------------------------------------
// The follow-up wait.

// A knowledge host that answers the health of a script, one entry per ask (the last one
// repeats); an empty entry is a health that cannot be read.
class ScriptedHost final : public runner::KnowledgeHost {
 public:
  // The script needs at least one entry, because `health` takes the last index as `size() - 1`,
  // which would wrap around for an empty list.
  explicit ScriptedHost(std::vector<std::optional<std::string>> phases) : phases_(std::move(phases)) {}

  asio::awaitable<std::expected<runner::HostHealth, std::string>> health() override {
    // The counter runs on while the index stops at the last entry. With {"map", "idle"} the asks
    // read index 0, then 1, then min(2, 1) = 1 again, so a one-entry script describes a phase that
    // never changes.
    const std::size_t at = std::min<std::size_t>(asks_++, phases_.size() - 1);
    if (!phases_[at]) co_return std::unexpected(std::string("the engine is stopped"));
    runner::HostHealth health;
    health.phase = *phases_[at];
    co_return health;
  }
  asio::awaitable<std::expected<runner::IngestAck, runner::HostError>> ingest_batch(
      std::string, std::vector<email::MailItem>, bool, std::vector<runner::ProgramEntry>) override {
    // The wait under test needs `health` alone. Any other question to the host throws and fails
    // the test, instead of getting an invented answer.
    throw std::logic_error("not scripted");
  }
  asio::awaitable<std::expected<std::uint64_t, std::string>> shared_slot() override {
    throw std::logic_error("not scripted");
  }
  asio::awaitable<std::expected<runner::HostView, std::string>> view() override {
    throw std::logic_error("not scripted");
  }
  asio::awaitable<std::expected<runner::HostStats, std::string>> stats() override {
    throw std::logic_error("not scripted");
  }
  asio::awaitable<std::expected<void, std::string>> synthesize(std::string) override {
    throw std::logic_error("not scripted");
  }
  void set_owner_handles(std::string, std::vector<std::string>) override {}
  void forget_source(std::string) override {}

 private:
  std::vector<std::optional<std::string>> phases_;
  std::atomic<std::size_t> asks_{0};
};

// Time moves only when the wait sleeps.
class SteppingClock final : public runner::Clock {
 public:
  std::int64_t now_ms() const override { return now_; }
  // Adds the asked duration to the clock and returns at once, so twelve minutes pass in no real
  // time. The method is const in the interface, hence the mutable members.
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    now_ += duration.count();
    ++sleeps;
    co_return;
  }
  mutable std::atomic<std::int64_t> now_{1'700'000'000'000};
  mutable std::atomic<int> sleeps{0};
};

// `sleeps` is the number of pauses between two asks, which pins down how often the host is asked
// and that a wait already over does not pause at all.
struct WaitRow {
  const char* name;
  bool quiet;
  std::vector<std::optional<std::string>> phases;
  std::string expected;
  int sleeps;
};

// For {"map", "map", "map", "idle"} there are four asks, three sleeps and two lines, since a
// repeated phase is silent. The give-up takes 720 sleeps for twelve minutes, 720 seconds, so one
// second each. Quiet drops the phase lines but keeps the two messages that tell of a wait that
// ended without reaching idle.
TEST(WaitFollowUpIdle, PrintsOnEachChangeOfPhaseAndGivesUpAfterTwelveMinutes) {
  const std::string give_up = "knowledge layer: follow-up still map after 12 minutes; stopping\n";
  const std::string unreadable = "knowledge layer: unreadable while waiting for its follow-up\n";
  const std::vector<WaitRow> rows = {
      {"a phase that stays prints once", false, {"map", "map", "map", "idle"}, "follow-up: map\nfollow-up: idle\n", 3},
      {"quiet prints no phase", true, {"map", "map", "map", "idle"}, "", 3},
      {"idle at once", false, {"idle"}, "follow-up: idle\n", 0},
      {"each change prints",
       false,
       {"queued", "identity", "identity", "map", "records", "idle"},
       "follow-up: queued\nfollow-up: identity\nfollow-up: map\nfollow-up: records\nfollow-up: idle\n",
       5},
      {"unreadable ends the wait", false, {"map", std::nullopt}, "follow-up: map\n" + unreadable, 1},
      {"unreadable prints under quiet", true, {std::nullopt}, unreadable, 0},
      {"the give-up", false, {"map"}, "follow-up: map\n" + give_up, 720},
      {"the give-up prints under quiet", true, {"map"}, give_up, 720},
  };
  for (const WaitRow& row : rows) {
    SCOPED_TRACE(row.name);
    ToolRun run;
    run.context.quiet = row.quiet;
    auto clock = std::make_shared<SteppingClock>();
    run_on(run.runtime, wait_follow_up_idle(run.context, std::make_shared<ScriptedHost>(row.phases), clock));
    EXPECT_EQ(run.output.err_text(), row.expected);
    EXPECT_EQ(clock->sleeps, row.sleeps);
    EXPECT_EQ(run.opens, 0);
  }
}

// Idle is printed twice because two waits run here, one inside `await_engine_for_work` and one on
// its own. Each starts without a last phase, so the first phase it sees counts as a change.
TEST(WaitFollowUpIdle, AWritableOpenWaitsOnItsOwnEngine) {
  ToolRun run;
  run.context.keyless = true;
  ASSERT_TRUE(run_on(run.runtime, await_engine_for_work(run.context)));
  run_on(run.runtime, await_engine_idle(run.context));
  EXPECT_EQ(run.output.err_text(), "knowledge layer: open at " + run.folder.string() +
                                       " (keyless)\n"
                                       "follow-up: idle\n"
                                       "follow-up: idle\n");
}

// ---------------------------------------------------------------------------------------
// The stop at the end of the run.

TEST(StopEngine, NoAppendGetsThroughOnceTheStopIsRaised) {
  ToolRun run;
  run.context.keyless = true;
  run.context.quiet = true;
  auto open = run_on(run.runtime, cli_open_engine(run.context));
  ASSERT_TRUE(open.has_value()) << open.error();

  std::promise<std::string> refusal;
  auto refused = refusal.get_future();
  {
    // This thread is not run by any runtime; the scope lends it the runtime's executor while the
    // task is spawned, and ends before `run_on` drives the stop.
    ovik_kl::engine::AsyncThreadScope scope(run.runtime.executor());
    ASSERT_TRUE(open->engine->spawn_task([&refusal](std::shared_ptr<Engine> engine) -> asio::awaitable<void> {
      // The task sleeps until the stop is raised and only then tries to write, the moment at which
      // a late append could still slip in. Until then it touches nothing, so the ledger read below
      // cannot race with it.
      co_await engine->stop_signal().async_wait();
      // Stays as it is unless the gate refuses the row, so a write that got through shows up as a
      // plain mismatch in the test.
      std::string text = "appended";
      engine->engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
        auto row = ovik_kl::core::fsl::stamped_row("d2:test:late", "late-row", 1, runtime.dispatcher.actor_id(),
                                                   "2024-01-15T10:00:00.000Z", "test-intent",
                                                   ovik_kl::core::fsl::Epistemic::observed);
        auto written = ovik_kl::core::gate_write(*runtime.log, std::move(row));
        if (!written) text = written.error().display();
      });
      refusal.set_value(text);
    }));
  }
  const std::string ledger_before = ovik_kl::testing::read_file(run.ledger_path());
  run_on(run.runtime, stop_engine(run.context));
  // Waits for the task's answer, which means that the stop must leave it time to react to the
  // signal. The promise lives in the test's frame and outlasts the task that refers to it.
  EXPECT_EQ(refused.get(), "FSL write rejected: the engine is stopped");
  EXPECT_EQ(ovik_kl::testing::read_file(run.ledger_path()), ledger_before);
  // After the stop even reads are refused, unlike on a read-only engine. The handle itself stays
  // valid and answers with an error.
  EXPECT_EQ(open->engine->stats().error().display(), "the engine is stopped");
  EXPECT_TRUE(FlockHolder::another_process_can_lock(run.lock_path()));
  run_on(run.runtime, stop_engine(run.context));  // a second stop finds nothing to do
}

TEST(StopEngine, ATaskThatIgnoresTheStopIsCancelledAfterTheGrace) {
  ToolRun run;
  run.context.keyless = true;
  run.context.quiet = true;
  auto open = run_on(run.runtime, cli_open_engine(run.context));
  ASSERT_TRUE(open.has_value()) << open.error();
  std::atomic<bool> ran_to_its_end{false};
  {
    ovik_kl::engine::AsyncThreadScope scope(run.runtime.executor());
    ASSERT_TRUE(open->engine->spawn_task([&ran_to_its_end](std::shared_ptr<Engine>) -> asio::awaitable<void> {
      // An hour on a timer that pays no heed to the stop signal: only cancellation can end this
      // task within the test's time.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      // With `use_awaitable` a cancelled wait throws instead of returning, so the flag on the next
      // line is set only if the timer really ran out.
      co_await forever.async_wait(asio::use_awaitable);
      ran_to_its_end = true;
    }));
  }
  // The grace is short to keep the test quick. The stop must return after it although the task is
  // still waiting, and must then give the lock back as usual.
  run_on(run.runtime, stop_engine(run.context, std::chrono::milliseconds(50)));
  EXPECT_FALSE(ran_to_its_end);
  EXPECT_EQ(open->engine->last_job_fault(), std::nullopt) << "a cancelled task leaves no fault";
  EXPECT_TRUE(FlockHolder::another_process_can_lock(run.lock_path()));
}

TEST(StopEngine, TheReleaseGivesTheLockBackAndIsNothingOnAReadOnlyEngine) {
  ToolRun run;
  run.context.keyless = true;
  run.context.quiet = true;
  auto open = run_on(run.runtime, cli_open_engine(run.context));
  ASSERT_TRUE(open.has_value()) << open.error();
  run_on(run.runtime, stop_engine(run.context, std::chrono::milliseconds(0)));
  // Asked of the engine itself while `open` still refers to it; the next check confirms the same
  // from outside, through another process.
  EXPECT_FALSE(open->engine->holds_ledger_lock());
  EXPECT_TRUE(FlockHolder::another_process_can_lock(run.lock_path()));
  run_on(run.runtime, stop_engine(run.context, std::chrono::milliseconds(0)));  // nothing left to do

  // Opens the ledger that the stopped engine left behind. Stopping this reader must finish
  // normally although it has no lock to give back, and it stays read-only.
  auto reader = open_knowledge_layer_read_only(run.folder);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto stopping = (*reader)->stop(std::chrono::milliseconds(0), &run.runtime.blocking_pool());
  run_on(run.runtime, std::move(stopping));
  EXPECT_TRUE((*reader)->read_only());
}

}  // namespace
}  // namespace zelto::cli::engine_tests
