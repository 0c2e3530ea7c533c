// The staged read on a real ledger file: each ledger step of the read writes its rows as
// one gate batch (one write, one data sync), a model call's trace rows wait unsynced for
// the stage apply that follows it (or the read's end, or the stop), the rows and their
// order stay the ones the read wrote when every row had a sync of its own
// (data/read_rows_16_mails.txt holds them as key, schema and the digest of the row
// without hashes, write time and random ids), and a data sync that fails takes its whole step back: nothing of it is told to
// the subscribers, kept in memory or left in the file, and the next read reads on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "kl/ai/extraction.hpp"
#include "kl/ai/trace_rows.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/ledger_lines.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"
#include "kl/engine/tests/support/resume_read.hpp"
#include "kl/engine/tests/support/still_engine.hpp"

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fsl = core::fsl;

constexpr std::size_t kMails = 16;  // four threads of one correspondent: four read batches

// The real file system, with the writes and data syncs counted while `counting` is on.
// Armed with a row kind, it fails (EIO, before syncing) the first data sync that would
// make durable more than one row, one of them of that kind: a batched step of the read.
class SyncOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (counting) {
      ++writes;
      pending_.append(data, length);
    }
    return real().write(fd, data, length);
  }
  std::error_code data_sync(int fd) override {
    if (!counting) return real().data_sync(fd);
    ++data_syncs;
    const bool batch = std::count(pending_.begin(), pending_.end(), '\n') > 1;
    const bool hit = batch && fail_kind && pending_.find("\"_schema\":\"" + *fail_kind + "\"") != std::string::npos;
    if (hit) failed_with_trace_rows = pending_.find("\"_schema\":\"model-call\"") != std::string::npos;
    pending_.clear();
    if (hit) {
      fail_kind.reset();
      ++failed;
      return std::error_code(EIO, std::generic_category());
    }
    return real().data_sync(fd);
  }

  bool counting = false;
  std::optional<std::string> fail_kind;
  std::uint64_t writes = 0;
  std::uint64_t data_syncs = 0;
  std::uint64_t failed = 0;
  bool failed_with_trace_rows = false;  // the failed sync held a call's rows left unsynced

 private:
  std::string pending_;  // written since the last data sync
};

struct SyncsEngine {
  ovik_kl::testing::TempDir folder;
  std::shared_ptr<testing::InstantReader> model = std::make_shared<testing::InstantReader>();
  std::shared_ptr<SyncOps> ops = std::make_shared<SyncOps>();
  std::shared_ptr<d2::IngestDoor> door = std::make_shared<d2::IngestDoor>();
  std::shared_ptr<Engine> engine;
  std::vector<std::uint64_t> told;  // the sequence numbers the subscribers heard of

  SyncsEngine() {
    engine = testing::open_engine(folder.path(), testing::still_boot_options(door, ops, model));
    engine->engine_lock_run([&](core::KlRuntime& held) {
      held.log->add_subscriber([this](const fsl::SharedRow& row) { told.push_back(fsl::row_seq(*row)); });
    });
    auto ingested = testing::ingest_resume_mailbox(*engine, kMails, kMails);
    if (!ingested) throw std::runtime_error(ingested.error());
  }

  std::string ledger_path() const { return folder.file("log.jsonl"); }

  std::expected<d2::ReadOutcome, std::string> read() {
    asio::io_context io;
    return testing::run_staged_read(engine, io);
  }

  std::vector<fsl::SharedRow> rows() {
    std::vector<fsl::SharedRow> rows;
    engine->engine_lock_run([&](core::KlRuntime& runtime) { rows = runtime.log->rows(); });
    return rows;
  }
};

// key TAB schema TAB sha-256 of the ledger line, one row a line.
std::string digest_line(const std::string& line) {
  json::object row = json::parse(line).as_object();
  return std::string(row.at("_key").as_string()) + "\t" + std::string(row.at("_schema").as_string()) + "\t" +
         fsl::sha256_hex(line);
}

std::vector<std::string> golden_rows() {
  std::ifstream file(std::filesystem::path(__FILE__).parent_path() / "data" / "read_rows_16_mails.txt");
  if (!file) throw std::runtime_error("cannot open data/read_rows_16_mails.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The rows a read-only open of the file finds, as ledger lines, after checking its chain.
std::vector<std::string> rows_on_disk(const std::string& path) {
  auto opened = fsl::FslLog::open_read_only(path);
  if (!opened) throw std::runtime_error("open: " + opened.error().display());
  fsl::FslLog log(std::move(*opened));
  auto verified = log.verify_chain();
  if (!verified) throw std::runtime_error("the chain on disk breaks at row " + std::to_string(verified.error().index));
  return testing::LedgerLines().lines(log.rows());
}

TEST(ReadSyncs, EachLedgerStepOfTheReadIsOneWriteAndOneDataSyncOfTheRowsItWroteOneByOne) {
  SyncsEngine read;
  const std::size_t told_before = read.told.size();
  const std::size_t before = read.rows().size();
  read.ops->counting = true;
  auto outcome = read.read();
  read.ops->counting = false;
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  const std::vector<fsl::SharedRow> rows = read.rows();
  std::vector<std::string> digests;
  for (const std::string& line : testing::LedgerLines().lines(rows, before)) digests.push_back(digest_line(line));
  EXPECT_EQ(digests, golden_rows());

  // A model call's trace rows are synced with the apply of its answer; every step of the
  // read (per batch: the identity, claims and joins builds and applies; per read: the
  // preparation, the marker fold, the header markers, the clearing of the prospect's
  // abstentions, the marker finish and the identity pass) is one sync at most.
  const std::size_t batches = kMails / testing::kResumeThreadMails;
  EXPECT_LE(read.ops->data_syncs, 2 * 3 * batches + 6);
  EXPECT_LT(read.ops->data_syncs, rows.size() - before);
  EXPECT_EQ(read.ops->writes, read.ops->data_syncs);
  EXPECT_EQ(read.told.size() - told_before, rows.size() - before);
}

TEST(ReadSyncs, AFailedDataSyncTakesItsWholeStepBackAndTheNextReadReadsOn) {
  // The first batched sync holding a row of each kind: a marker apply of the identity
  // stage, a claims apply, the identity pass.
  for (const std::string kind : {"identity-marker", "entity-claim", "identity-pass"}) {
    SCOPED_TRACE(kind);
    SyncsEngine read;
    const std::size_t told_before = read.told.size();
    const std::size_t before = read.rows().size();
    read.ops->fail_kind = kind;
    read.ops->counting = true;
    auto failed = read.read();
    read.ops->counting = false;
    ASSERT_EQ(read.ops->failed, 1u);
    // A claims apply's sync also held the trace rows of the call it applied, left
    // unsynced for it: they went with it.
    if (kind == "entity-claim") {
      EXPECT_TRUE(read.ops->failed_with_trace_rows);
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("FslLog: " + read.ledger_path() + ": ")) << failed.error();

    // What the log holds is what the file holds, and every row of it was told after its
    // sync, none before: the failed step left nothing behind anywhere.
    const std::vector<fsl::SharedRow> rows = read.rows();
    EXPECT_EQ(testing::LedgerLines().lines(rows), rows_on_disk(read.ledger_path()));
    EXPECT_EQ(read.told.size() - told_before, rows.size() - before);
    for (std::size_t i = told_before; i < read.told.size(); ++i) EXPECT_LE(read.told[i], rows.size());

    // The next read, on the same engine, reads the mail the failed one left and stamps it.
    auto again = read.read();
    ASSERT_TRUE(again.has_value()) << again.error();
    const std::vector<fsl::SharedRow> after = read.rows();
    EXPECT_EQ(testing::LedgerLines().lines(after), rows_on_disk(read.ledger_path()));
    std::size_t stamped = 0;
    for (const fsl::SharedRow& row : after) stamped += fsl::row_schema(*row) == "identity-pass";
    EXPECT_EQ(stamped, kMails);
  }
}

TEST(ReadSyncs, TheTraceRowsOfFailedCallsAreSyncedAndToldWithoutASyncOfTheirOwn) {
  SyncsEngine read;
  const std::size_t told_before = read.told.size();
  const std::size_t before = read.rows().size();
  read.model->refuse = true;
  read.ops->counting = true;
  (void)read.read();  // the read's own outcome of unanswered calls is not the point here
  read.ops->counting = false;

  const std::vector<fsl::SharedRow> rows = read.rows();
  std::size_t trace_rows = 0;
  for (std::size_t i = before; i < rows.size(); ++i) {
    const std::string_view schema = fsl::row_schema(*rows[i]);
    trace_rows += schema == "ai-response" || schema == "ai-trace" || schema == "model-call";
  }
  ASSERT_GT(read.model->calls(), 0u);
  EXPECT_EQ(trace_rows, 3 * read.model->calls());
  // Every row the read wrote is on disk and was told, and the calls' rows paid no sync
  // each: the read's steps synced them.
  EXPECT_EQ(testing::LedgerLines().lines(rows), rows_on_disk(read.ledger_path()));
  EXPECT_EQ(read.told.size() - told_before, rows.size() - before);
  const std::size_t batches = kMails / testing::kResumeThreadMails;
  EXPECT_LE(read.ops->data_syncs, 2 * 3 * batches + 6);
  EXPECT_LT(read.ops->data_syncs, trace_rows);
  EXPECT_EQ(read.ops->writes, read.ops->data_syncs);
}

TEST(ReadSyncs, RowsACallLeftUnsyncedForACommitThatDoesNotComeAreSyncedAndToldAtTheStop) {
  SyncsEngine read;
  const std::size_t told_before = read.told.size();
  ai::CallDescription call;
  call.model = "instant-reader";
  call.messages = {{ai::ModelRole::user, "Who leads the rollout?"}};
  call.request = ai::build_model_call_request("trace-stop", "intent-stop", "d2-read", {});
  call.actor = "reader";
  ai::CallTraceState state = ai::trace_prompt_hash(std::move(call), true);
  read.ops->counting = true;
  read.engine->engine_lock_run([&](core::KlRuntime& runtime) {
    ASSERT_TRUE(ai::model_call_clock(state, runtime).has_value());
    core::GateBatch unsynced(*runtime.log);
    ASSERT_TRUE(ai::ai_prompt_row(state, runtime).has_value());
    unsynced.leave_unsynced();
  });
  const std::vector<fsl::SharedRow> rows = read.rows();
  EXPECT_EQ(read.ops->data_syncs, 0u);
  EXPECT_EQ(read.told.size(), told_before);
  EXPECT_NE(testing::LedgerLines().lines(rows), rows_on_disk(read.ledger_path()));

  asio::io_context io;
  asio::co_spawn(io, read.engine->stop(), asio::detached);
  io.run();
  EXPECT_EQ(read.ops->data_syncs, 1u);
  EXPECT_EQ(read.told.size(), told_before + 1);
  EXPECT_EQ(testing::LedgerLines().lines(rows), rows_on_disk(read.ledger_path()));
}

}  // namespace
}  // namespace ovik_kl::engine
