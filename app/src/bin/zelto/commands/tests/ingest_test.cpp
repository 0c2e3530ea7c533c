// `ingest FILE`: the file read whole and refused at its first bad line, and the command
// over a real engine whose model is a loopback server: batches of 100 with the
// more-follows flag, the owner addresses, the printed answers, and a failing batch that
// leaves the batches before it on the ledger.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/bin/zelto/commands/ingest.hpp"
#include "app/src/bin/zelto/commands/ingest_file.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/bin/zelto/tests/support/nothing_learned_model.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/runner/in_process_host.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "connectors/runner/source_storage.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
using email::MailItem;
using email::Role;
using testing::dispatch;
using testing::lines_of;
using testing::run_on;
using testing::ToolRun;

// ---------------------------------------------------------------------------------------
// The file.

MailItem ingest_test_item(std::string kind, std::string label, std::string content) {
  // Fields not set here keep their defaults. Comparing with an item that was read therefore also
  // shows that an absent key leaves the default in place.
  MailItem item;
  item.kind = std::move(kind);
  item.label = std::move(label);
  item.content = std::move(content);
  return item;
}

TEST(IngestFile, ReadsEveryLineOrRefusesTheFirstBadOne) {
  struct Case {
    // Goes into the trace, so a failure names the row of the table.
    std::string name;
    std::string bytes;
    // The items read; none when the read fails.
    std::optional<std::vector<MailItem>> items;
    // The failure, with "P" for the path.
    std::string failure;
  };
  // The three required keys and nothing else; rows that need a good line around a bad one reuse
  // it.
  const std::string minimal = R"({"kind":"k","label":"l","content":"c"})";
  // The expected item for a line that mixes spellings: a participant as a pair and as an object, a
  // role as a string and as {"cc":null}. The unknown keys `extra`, `name` and `seen` leave no
  // trace, and the missing threadId is an empty optional.
  MailItem rich = ingest_test_item("email", "Hi", "body");
  rich.participants = {{"a@x", Role::from}, {"b@y", Role::cc}};
  rich.source_ref = email::SourceRef{"gmail", "m1", std::nullopt};

  const std::vector<Case> cases{
      {"only the three required keys: no participants, no envelope values",
       minimal + "\n",
       std::vector<MailItem>{ingest_test_item("k", "l", "c")},
       ""},
      {"CRLF lines, blank and white-space lines, a last line without LF",
       "\r\n" + minimal + "\r\n \t\r\n\n" + R"({"kind":"k2","label":"l2","content":"c2"})",
       std::vector<MailItem>{ingest_test_item("k", "l", "c"), ingest_test_item("k2", "l2", "c2")},
       ""},
      {"unknown keys at every level, a participant array, a unit role, no threadId",
       R"({"kind":"email","label":"Hi","content":"body","extra":{"deep":[1]},)"
       R"("participants":[["a@x","from"],{"handle":"b@y","role":{"cc":null},"name":"B"}],)"
       R"("sourceRef":{"provider":"gmail","id":"m1","seen":true}})"
       "\n",
       std::vector<MailItem>{rich},
       ""},
      {"no content", R"({"kind":"k","label":"l"})", std::nullopt,
       "P:1: not an ingest item: missing field `content`"},
      {"a blank line 3 before a broken line 4, and a second bad line after it",
       minimal + "\n" + minimal + "\n\n{\"kind\":\n\"x\"\n", std::nullopt, "P:4: not JSON: incomplete JSON"},
      {"a JSON string", "\"x\"\n", std::nullopt, "P:1: an ingest item is a JSON object"},
      {"a JSON array", "[1]\n", std::nullopt, "P:1: an ingest item is a JSON object"},
      {"no label", R"({"kind":"k","content":"c"})", std::nullopt, "P:1: not an ingest item: missing field `label`"},
      {"kind twice", R"({"kind":"k","label":"l","content":"c","kind":"k"})", std::nullopt,
       "P:1: not an ingest item: duplicate field `kind`"},
      {"a sourceRef without id", R"({"kind":"k","label":"l","content":"c","sourceRef":{"provider":"gmail"}})",
       std::nullopt, "P:1: not an ingest item: missing field `id`"},
      {"null participants", R"({"kind":"k","label":"l","content":"c","participants":null})", std::nullopt,
       "P:1: not an ingest item: invalid type: null, expected a sequence"},
      {"role bcc", R"({"kind":"k","label":"l","content":"c","participants":[{"handle":"a","role":"bcc"}]})",
       std::nullopt, "P:1: not an ingest item: unknown variant `bcc`, expected one of `from`, `to`, `cc`"},
      {"role From", R"({"kind":"k","label":"l","content":"c","participants":[["a","From"]]})", std::nullopt,
       "P:1: not an ingest item: unknown variant `From`, expected one of `from`, `to`, `cc`"},
      {"a one-element participant", R"({"kind":"k","label":"l","content":"c","participants":[["a"]]})",
       std::nullopt, "P:1: not an ingest item: invalid length 1, expected struct Participant with 2 elements"},
      {"zero bytes", "", std::nullopt, "P: no items"},
      {"blank lines only", "\n \r\n\t\n", std::nullopt, "P: no items"},
      {"bytes that are not UTF-8", minimal + "\n{\"kind\":\"\xff\"}\n", std::nullopt,
       "read P: stream did not contain valid UTF-8"},
  };
  ovik_kl::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("f.jsonl");
    // The same path is written again for each row, so a row does not depend on the one before it.
    ovik_kl::testing::write_file(path, c.bytes);
    auto read = read_ingest_file(path);
    if (c.items) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.items);
    } else {
      ASSERT_FALSE(read.has_value());
      std::string expected = c.failure;
      // Replaces the first "P" and no other, because one of the texts also contains "Participant".
      // A failure text in the table needs its "P", or `replace` throws.
      expected.replace(expected.find('P'), 1, path);
      EXPECT_EQ(read.error(), expected);
    }
  }
}

TEST(IngestFile, AFileThatCannotBeReadFailsWithTheSystemsText) {
  ovik_kl::testing::TempDir dir;
  const fs::path missing = dir.path() / "missing.jsonl";
  EXPECT_EQ(read_ingest_file(missing), std::unexpected("read " + missing.string() + ": No such file or directory"));
  // On Linux a directory can be opened for reading and it is the read that fails. Both failures
  // must come out in the same form, "read", the path and the system's text.
  EXPECT_EQ(read_ingest_file(dir.path()), std::unexpected("read " + dir.path().string() + ": Is a directory"));
}

// The real file system, whose reads in order fail from the `fail_at`-th on.
class IngestFailingReads final : public ovik_kl::testing::ForwardingOps {
 public:
  // The count goes up before it is compared, so a failing call is counted too. With `fail_at` at
  // 3, two reads of five bytes succeed and the third fails. It does not recover afterwards, so a
  // caller that kept trying would show in the count.
  std::expected<std::size_t, std::error_code> read_next(int fd, char* buffer, std::size_t length) override {
    if (++reads >= fail_at) return std::unexpected(std::error_code(EIO, std::system_category()));
    // Five bytes a read, so a short file takes several.
    return ForwardingOps::read_next(fd, buffer, std::min<std::size_t>(length, 5));
  }
  // Calls made so far, the failed ones included.
  std::size_t reads = 0;
  // At the default of 0 the first read already fails, so a test sets it before use.
  std::size_t fail_at = 0;
};

TEST(IngestFile, APipeIsReadInOrderToItsEndAndAFailingReadNamesTheSystemsText) {
  const std::string lines = R"({"kind":"k","label":"a","content":"one"})" "\n"
                            R"({"kind":"k","label":"b","content":"two"})" "\n";
  ovik_kl::testing::TempDir dir;
  // A FIFO has no offsets: its writer sends the text in small pieces, then closes.
  const fs::path fifo = dir.path() / "items.fifo";
  // Mode 0600 lets the test open both ends itself.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Opening a FIFO waits until the other end is opened too. Writing and reading on one thread
  // would block for good, so the writer gets its own.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    // Seven bytes at a time cut the lines at odd places, so the reader has to join pieces.
    // `substr` shortens the last piece by itself.
    for (std::size_t at = 0; at < lines.size(); at += 7) {
      out << lines.substr(at, 7);
      // Without the flush the stream would gather the pieces and send them together.
      out.flush();
    }
  });
  // The read ends when the writer's stream is destroyed and closes the FIFO. A reader that asked
  // for a size or an offset would fail here.
  auto read = read_ingest_file(fifo);
  // Joined before the first fatal assertion: returning from the test with a thread that can still
  // be joined would end the whole program.
  writer.join();
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].label, "a");
  EXPECT_EQ((*read)[1].content, "two");

  const std::string file = dir.file("items.jsonl");
  ovik_kl::testing::write_file(file, lines);
  auto failing = std::make_shared<IngestFailingReads>();
  // The file is longer than the ten bytes that two reads deliver, so the third read does happen.
  failing->fail_at = 3;
  EXPECT_EQ(read_ingest_file(file, failing), std::unexpected("read " + file + ": Input/output error"));
  // Three calls and no fourth: the error is passed on at once and the read is not tried again.
  EXPECT_EQ(failing->reads, 3u) << "the read stopped at the failure";
}

// ---------------------------------------------------------------------------------------
// The command.

// One line per item: item-<i>, with its own message id.
std::string ingest_items_text(std::size_t count, std::size_t first = 0) {
  std::string text;
  for (std::size_t i = first; i < first + count; ++i) {
    // Adding 1000 and dropping the first digit pads to three digits: 7 becomes "1007" and then
    // "007". Numbers are distinct below 1000; item 1000 would be "000" again.
    const std::string n = std::to_string(1000 + i).substr(1);
    // Content, label and message id all carry the number, so each item is a different message by
    // text as well as by id. The fixed width and the word after it make "item-150 body" match a
    // single item when a test searches for it.
    text += R"({"kind":"email","label":"Item )" + n + R"(","content":"item-)" + n +
            R"( body","sentAt":"2025-03-04T05:06:07.000Z","participants":[{"handle":"ann@example.com","role":"from"}],)"
            R"("sourceRef":{"provider":"file","id":"m-)" +
            n + "\"}}\n";
  }
  return text;
}

// The real file system, except that a write carrying `poison` fails as a disk would.
class IngestPoisonedWrites final : public ovik_kl::testing::ForwardingOps {
 public:
  // The text is looked for inside one write, so it has to reach the file system in one piece to be
  // caught. Nothing of the failing write gets to the file.
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    // The check for an empty `poison` is needed: an empty string is found in any text, and each
    // write would fail.
    if (!poison.empty() && std::string_view(data, length).find(poison) != std::string_view::npos) {
      return std::unexpected(std::error_code(EIO, std::system_category()));
    }
    return ForwardingOps::write(fd, data, length);
  }
  // Empty means no fault. A test sets it before the command runs.
  std::string poison;
};

// What the engine was handed, batch by batch.
struct IngestSeenBatch {
  std::string source;
  std::size_t mails = 0;
  // Holds the batch's `run_open`, true while another batch of the same file is to come.
  bool more_follows = false;
  std::vector<std::string> owners;
  // Lets a test compare a whole list of batches at once, which checks their number, order and
  // fields together.
  bool operator==(const IngestSeenBatch&) const = default;
};

// A run of the tool over a real ledger and state database, with a loopback model that
// reads every mail and learns nothing from it (so the read ends well and the follow-up
// after the last batch settles quickly), and a host whose engine calls are recorded on
// their way in.
class IngestCommand : public ::testing::Test {
 protected:
  IngestCommand() {
    testing::answer_nothing_learned(model_);
    // `state_db_` is declared after `run_` but is ready here, since members are initialized before
    // the constructor's body runs.
    run_.context.state_db = state_db_;
    // Opens the engine for real and then swaps the host, so the command runs its usual path while
    // the batches are noted on the way.
    run_.context.open_job = [this](const OpenRequest& request) -> std::expected<EngineOpen, std::string> {
      ++run_.opens;
      OpenSeams seams = run_.seams();
      // Shared with the fixture, so a test can set `poison` later and the engine's file writes
      // will meet it.
      seams.file_ops = ops_;
      seams.resolve_key = [this](bool keyless, bool, Output&) -> std::optional<ResolvedModel> {
        if (keyless) return std::nullopt;
        return ResolvedModel{ovik_kl::ai::testing::loopback_openai_client(model_.url("")), "AI_HOST, test"};
      };
      auto opened = open_engine_task(request, run_.output, seams);
      // A failed open goes back as it is; past this line there is an engine to wrap.
      if (!opened) return opened;
      std::shared_ptr<ovik_kl::engine::Engine> engine = opened->engine;
      // Captures the pointer by value, because `opened` is handed back to the caller and this
      // local copy is gone by the time the host asks.
      runner::EngineGetter getter = [engine]() -> std::expected<std::shared_ptr<ovik_kl::engine::Engine>, runner::HostError> {
        return engine;
      };
      // Notes the batch before passing it on, so a batch the engine refuses is on the list as
      // well. The failing-batch test counts on that.
      runner::EngineIngest recorded = [this](ovik_kl::engine::Engine& engine, const ovik_kl::d2::IngestBatch& batch) {
        {
          // The lock covers the note and not the ingest, so `seen()` does not wait for a batch in
          // progress.
          std::lock_guard lock(seen_mutex_);
          seen_.push_back({batch.source, batch.mails.size(), batch.run_open, batch.owner_handles});
        }
        return engine.ingest_batch(batch);
      };
      // Takes the place of the host that the open made. It uses the same pool, and the getter
      // keeps the engine alive as long as the host exists.
      opened->host = std::make_shared<runner::InProcessHost>(std::move(getter), seams.pool, std::move(recorded));
      return opened;
    };
  }

  std::string items_file(std::string_view name, std::string_view text) {
    // A name used twice in one test is overwritten, not appended to.
    const std::string path = run_.dir.file(name);
    ovik_kl::testing::write_file(path, text);
    return path;
  }
  std::vector<IngestSeenBatch> seen() {
    // Returns a copy made under the lock, so a test can compare it at leisure.
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }
  // What one command printed, and what it handed the engine.
  struct Ran {
    // A success holds the exit code 0 and a failure holds the text, so one comparison checks both.
    RunOutcome outcome;
    std::string out;
    std::string err;
    std::vector<IngestSeenBatch> seen;
  };
  // Output and batches gather over the life of the fixture. The sizes are taken and the batch list
  // is cleared first, so the result shows this command alone and a test can run several in a row.
  Ran ingest(std::vector<std::string> words) {
    const std::size_t out_before = run_.output.out_text().size();
    const std::size_t err_before = run_.output.err_text().size();
    {
      std::lock_guard lock(seen_mutex_);
      seen_.clear();
    }
    // The outcome is stored before the texts are cut out, so what the command printed up to its
    // end is included.
    RunOutcome outcome = dispatch(run_, std::move(words));
    return Ran{std::move(outcome), run_.output.out_text().substr(out_before), run_.output.err_text().substr(err_before),
               seen()};
  }
  void store_account(std::string_view source, std::string account) {
    // Opening creates the database if it is missing, so a test about the file's absence must look
    // before it calls this.
    auto opened = store::open_kv_store(state_db_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The store takes over the database. Both go at the end of this function, so it is closed
    // again before a command opens it.
    store::StateDbStateStore kv(std::shared_ptr<store::StateDb>(std::move(*opened)));
    runner::SourceState state = runner::SourceState::make(std::string(source));
    state.account = std::move(account);
    ASSERT_TRUE(runner::save_source_state(kv, state).has_value());
  }

  // Declared before the run: the engine's follow-up calls the model until it stops.
  zelto::testing::FakeHttpServer model_;
  // Stands before `run_`, so the fixture keeps it until the run is gone.
  std::shared_ptr<IngestPoisonedWrites> ops_ = std::make_shared<IngestPoisonedWrites>();
  ToolRun run_;
  // Built from `run_.dir`, so it has to stay below `run_` in this list.
  const fs::path state_db_ = run_.dir.path() / "state.db";
  // Guards `seen_`, which the recording host fills while the test may read it.
  std::mutex seen_mutex_;
  std::vector<IngestSeenBatch> seen_;
};

TEST_F(IngestCommand, TwoHundredFiftyItemsGoInBatchesOfAHundredWithMoreFollowsOnAllButTheLast) {
  const std::string first = items_file("items.jsonl", ingest_items_text(250));
  // Two addresses, one with capitals. The list must reach each batch as typed and in the order
  // given.
  const Ran text = ingest({"ingest", first, "--handle", "Me@Example.com", "--handle", "me@work.example"});
  ASSERT_EQ(text.outcome, RunOutcome(0)) << text.err;
  const std::vector<std::string> owners{"Me@Example.com", "me@work.example"};
  // 250 items make 100, 100 and 50, with the flag false on the last alone. If the flag stayed true
  // there, the engine would go on expecting mail.
  EXPECT_EQ(text.seen, (std::vector<IngestSeenBatch>{
                           {"cli", 100, true, owners}, {"cli", 100, true, owners}, {"cli", 50, false, owners}}));
  const std::vector<std::string> lines = lines_of(text.out);
  ASSERT_EQ(lines.size(), 3u) << text.out;
  EXPECT_TRUE(lines[0].starts_with("batch 1/3: 100 items, accepted 100, duplicates 0, head ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("batch 2/3: 100 items, accepted 100, duplicates 0, head ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("batch 3/3: 50 items, accepted 50, duplicates 0, head ")) << lines[2];
  // Given addresses leave nothing to warn about.
  EXPECT_EQ(text.err.find("no owner address"), std::string::npos) << text.err;

  // With --json one IngestAck a batch; mail seen before counts as duplicates.
  const std::string again = items_file("again.jsonl", ingest_items_text(120, 200));
  // The file holds items 200 to 319, and the engine already has 0 to 249. The first hundred, 200
  // to 299, splits into 50 known and 50 new; the last twenty are all new.
  const Ran json = ingest({"--json", "ingest", again, "--handle", "me@work.example"});
  ASSERT_EQ(json.outcome, RunOutcome(0)) << json.err;
  const std::vector<std::string> acks = lines_of(json.out);
  ASSERT_EQ(acks.size(), 2u) << json.out;
  const boost::json::value one = boost::json::parse(acks[0]);
  const boost::json::value two = boost::json::parse(acks[1]);
  std::vector<std::string> keys;
  for (const auto& member : one.as_object()) keys.emplace_back(member.key());
  // A Boost.JSON object lists its members in the order they were written, so this pins the order
  // of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "accepted", "duplicates", "projectsRejected", "envelopeRejected",
                                            "head"}));
  EXPECT_EQ(one.at("source"), "cli");
  EXPECT_EQ(one.at("accepted"), 50u);
  EXPECT_EQ(one.at("duplicates"), 50u);
  EXPECT_EQ(two.at("source"), "cli");
  EXPECT_EQ(two.at("accepted"), 20u);
  // Both batches added mail, so the head must have moved between the two answers.
  EXPECT_LT(one.at("head").to_number<std::uint64_t>(), two.at("head").to_number<std::uint64_t>());
  EXPECT_EQ(json.seen.size(), 2u);
}

TEST_F(IngestCommand, ALineRepeatedInsideOneBatchCountsAsADuplicate) {
  // The door's index learns each arrival as it goes, so the second copy of a message in
  // the same batch is a message seen again: accepted + duplicates is the batch.
  const std::string lines = ingest_items_text(3);
  // Adds the first line once more, its newline included, which makes four lines of three messages.
  const std::string repeated = lines + lines.substr(0, lines.find('\n') + 1);
  const Ran ran = ingest({"ingest", items_file("repeat.jsonl", repeated), "--handle", "me@example.com"});
  ASSERT_EQ(ran.outcome, RunOutcome(0)) << ran.err;
  const std::vector<std::string> printed = lines_of(ran.out);
  ASSERT_EQ(printed.size(), 1u) << ran.out;
  // The copy counts at its second place within the batch: 3 accepted and 1 duplicate make 4.
  EXPECT_TRUE(printed[0].starts_with("batch 1/1: 4 items, accepted 3, duplicates 1, head ")) << printed[0];
}

TEST_F(IngestCommand, RedeliveriesAndRepeatsCountAsDuplicatesSoTheCountsAddUpToTheBatch) {
  // Five mails; two of them arrive again with the same text and label under another
  // message id (redeliveries), and three lines repeat a line's message id (repeats).
  const std::string mails = ingest_items_text(5);
  std::string redelivered;
  for (std::size_t i : {1u, 3u}) {
    std::string line = lines_of(mails)[i];
    // The quotes belong to the search text, so the whole id is matched and replaced.
    const std::string id = "\"m-00" + std::to_string(i) + "\"";
    line.replace(line.find(id), id.size(), "\"again-" + std::to_string(i) + "\"");
    redelivered += line + "\n";
  }
  const std::string repeats = lines_of(mails)[0] + "\n" + lines_of(mails)[4] + "\n" + lines_of(mails)[0] + "\n";
  const std::string batch = mails + redelivered + repeats;
  const Ran text = ingest({"ingest", items_file("counts.jsonl", batch), "--handle", "me@example.com"});
  ASSERT_EQ(text.outcome, RunOutcome(0)) << text.err;
  const std::vector<std::string> printed = lines_of(text.out);
  ASSERT_EQ(printed.size(), 1u) << text.out;
  // Five first arrivals, then 2 redeliveries and 3 repeats: 5 + 5 = 10. A copy dropped without
  // being counted would show as a sum below 10.
  EXPECT_TRUE(printed[0].starts_with("batch 1/1: 10 items, accepted 5, duplicates 5, head ")) << printed[0];

  // The same lines again: every one is known now, and --json counts them alike.
  const Ran json = ingest({"--json", "ingest", items_file("counts.jsonl", batch), "--handle", "me@example.com"});
  ASSERT_EQ(json.outcome, RunOutcome(0)) << json.err;
  const std::vector<std::string> acks = lines_of(json.out);
  ASSERT_EQ(acks.size(), 1u) << json.out;
  const boost::json::value ack = boost::json::parse(acks[0]);
  EXPECT_EQ(ack.at("accepted"), 0u) << acks[0];
  // All ten are duplicates now, the five that were accepted the first time among them.
  EXPECT_EQ(ack.at("duplicates"), 10u) << acks[0];
}

TEST_F(IngestCommand, AFailingSecondBatchFailsTheCommandAndLeavesTheFirstOnTheLedger) {
  // The disk refuses the write that carries item 150, which batch 2 holds.
  ops_->poison = "item-150 body";
  const std::string path = items_file("items.jsonl", ingest_items_text(250));
  // --quiet hides the warning about the owner, which no --handle answers here; the answer for a
  // finished batch is still printed.
  const Ran ran = ingest({"--quiet", "ingest", path, "--source", "file"});
  ASSERT_FALSE(ran.outcome.has_value());
  // Only the start is compared, since the rest is the text of the layer that refused.
  EXPECT_TRUE(ran.outcome.error().starts_with("batch 2/3: the batch was refused (")) << ran.outcome.error();
  const std::vector<std::string> lines = lines_of(ran.out);
  // The first batch's answer was printed when it was done and is not taken back by the later
  // failure.
  ASSERT_EQ(lines.size(), 1u) << ran.out;
  EXPECT_TRUE(lines[0].starts_with("batch 1/3: 100 items, accepted 100, duplicates 0, head ")) << lines[0];
  // The second batch was handed over and refused, and the third was never sent.
  EXPECT_EQ(ran.seen.size(), 2u);

  // Stops the engine first, so nothing is still writing the ledger when the file is read.
  run_on(run_.runtime, stop_engine(run_.context));
  const std::string ledger = ovik_kl::testing::read_file(run_.ledger_path());
  EXPECT_NE(ledger.find("item-000 body"), std::string::npos);
  EXPECT_NE(ledger.find("item-099 body"), std::string::npos);
  // Item 100 opens the second batch and does not carry the text that fails the write. Its absence
  // shows that a refused batch leaves none of its items behind, not just that item 150 is missing.
  EXPECT_EQ(ledger.find("item-100 body"), std::string::npos);
  EXPECT_EQ(ledger.find("item-150 body"), std::string::npos);
}

TEST_F(IngestCommand, TheOwnerAddressIsTheHandlesElseTheStoredAccountElseAWarning) {
  const std::string path = items_file("one.jsonl", ingest_items_text(1));
  // Builds the full line with its newline for one source, so a warning that named another source
  // would not match.
  const auto warning = [](std::string_view source) {
    return "zelto: no owner address for source " + std::string(source) +
           ": the engine files the owner as a contact; pass --handle <address> to name them\n";
  };
  // One command and what should follow from it: the owners the engine gets, and the source the
  // warning names, or none when it must stay silent.
  struct Row {
    bool stored;  // "owner@example.com" is stored as the account of source cli
    std::vector<std::string> words;
    std::vector<std::string> owners;
    std::optional<std::string> warned_for;
  };
  // The order matters: a stored account is not removed again, so the rows without one come first.
  // A typed address replaces the stored one and is not added to it. In the last row an account is
  // stored for "cli", but the source "elsewhere" has none of its own and gets the warning.
  const std::vector<Row> rows{
      {false, {"ingest", path}, {}, "cli"},
      {false, {"--quiet", "ingest", path}, {}, std::nullopt},
      {true, {"ingest", path}, {"owner@example.com"}, std::nullopt},
      {true, {"ingest", path, "--handle", "other@example.com"}, {"other@example.com"}, std::nullopt},
      {true, {"ingest", path, "--source", "elsewhere"}, {}, "elsewhere"},
  };
  bool stored = false;
  for (const Row& row : rows) {
    std::string typed;
    for (const std::string& word : row.words) typed += word + " ";
    SCOPED_TRACE(typed);
    // Stores the account once, at the first row that needs it, and the later rows use it too.
    if (row.stored && !stored) {
      store_account("cli", "owner@example.com");
      stored = true;
    }
    const Ran ran = ingest(row.words);
    ASSERT_EQ(ran.outcome, RunOutcome(0)) << ran.err;
    // The rows use the same file, so its mail is no longer new after the first. The batch is still
    // handed over, and the owners can be checked each time.
    ASSERT_EQ(ran.seen.size(), 1u);
    EXPECT_EQ(ran.seen[0].owners, row.owners);
    if (row.warned_for) {
      EXPECT_NE(ran.err.find(warning(*row.warned_for)), std::string::npos) << ran.err;
    } else {
      // Looks for the shared part of the warning, so one about any source would be caught.
      EXPECT_EQ(ran.err.find("no owner address"), std::string::npos) << ran.err;
    }
  }
}

TEST_F(IngestCommand, ABadFileOrAnUnreadableStoredStateSendsNothingAndOpensNoEngine) {
  const std::string bad = items_file("bad.jsonl", ingest_items_text(3) + "{\"kind\":\"k\"}\n");
  const Ran refused = ingest({"ingest", bad});
  EXPECT_EQ(refused.outcome, RunOutcome(std::unexpected(bad + ":4: not an ingest item: missing field `label`")));
  // Refused before the state database was opened.
  EXPECT_FALSE(fs::exists(state_db_));

  {
    // The block closes the database before the command opens it.
    auto opened = store::open_kv_store(state_db_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store::StateDbStateStore kv(std::shared_ptr<store::StateDb>(std::move(*opened)));
    // A JSON string where an object is expected: the value can be read from the database but not
    // as a source state.
    ASSERT_TRUE(kv.set(runner::source_state_key("cli"), boost::json::value("not a state")).has_value());
  }
  // The file is good this time, so the failure can only come from the stored state.
  const std::string good = items_file("good.jsonl", ingest_items_text(3));
  const Ran unreadable = ingest({"ingest", good});
  ASSERT_FALSE(unreadable.outcome.has_value());
  // Compares the part that names the expected type and leaves the text around it free.
  EXPECT_NE(unreadable.outcome.error().find("expected struct SourceState"), std::string::npos)
      << unreadable.outcome.error();

  // Counts both commands: each failed before the engine was opened, so a bad file or state costs
  // no start of the engine.
  EXPECT_EQ(run_.opens.load(), 0);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(run_.output.out_text(), "");
}

TEST_F(IngestCommand, AKeylessEngineRefusesTheFirstBatch) {
  // Makes the `resolve_key` seam return no model, so the engine opens without one.
  run_.context.keyless = true;
  const std::string path = items_file("one.jsonl", ingest_items_text(1));
  const Ran ran = ingest({"--quiet", "--keyless", "ingest", path, "--handle", "me@example.com"});
  // The text carries the batch's number, so the refusal is the engine's answer to a batch it was
  // handed and not a failure of the open.
  EXPECT_EQ(ran.outcome, RunOutcome(std::unexpected(std::string(
                             "batch 1/1: the batch was refused (this call needs a model and the engine is keyless)"))));
  // A refused batch has no answer line, so standard output stays empty.
  EXPECT_EQ(ran.out, "");
}

}  // namespace
}  // namespace zelto::cli
