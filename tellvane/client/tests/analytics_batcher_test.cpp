// Usage events: the record and batch texts, the checks at capture, the batch limits on a
// hand-moved clock, and the batcher's shutdown.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/analytics_batcher.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/tests/manual_clock.hpp"

namespace tellvane::analytics_batcher_tests {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using testing::ManualClock;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kInstallId = "11111111-2222-4333-8444-555555555555";

// Serves both the launched batcher and the direct call of analytics_event_record, so both produce
// the same release and environment properties.
BatcherConfig config() {
  BatcherConfig c;
  c.project_key = std::string(kKey);
  c.install_id = std::string(kInstallId);
  c.release = "r";
  c.environment = "test";
  return c;
}

// A running batcher with its own folder and hand-moved clock. Members are destroyed in reverse
// order, so the folder outlives the handle and the thread that writes into it.
struct Batcher {
  TempDir dir;
  // The wall clock starts at 1120 ms, which a record shows as 1970-01-01T00:00:01.12Z.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1120);
  std::shared_ptr<OutboxState> outbox = std::make_shared<OutboxState>();
  // Counted before the constructor body launches the batcher, so the destructor can tell when its
  // thread has gone.
  std::size_t threads_before = testing::live_thread_count();
  std::shared_ptr<AnalyticsHandle> handle;

  explicit Batcher(std::shared_ptr<ovik_kl::core::fsl::FileOps> ops = ovik_kl::core::fsl::posix_file_ops()) {
    outbox->outbox_folder = dir.path() / "outbox";
    handle = launch_batcher(outbox, config(), {clock, std::move(ops)}).value();
  }
  ~Batcher() {
    handle.reset();  // closes the queue: the batcher ends
    EXPECT_TRUE(testing::threads_back_to(threads_before));
  }
  /// The batches written so far, oldest first, each as its list of records.
  std::vector<std::vector<json::object>> batches() const {
    // Reads the files afresh on each call, which lets a test poll it while the batcher writes. The
    // order is the one list_outbox gives, and outbox files that are not batches are passed over.
    std::vector<std::vector<json::object>> out;
    for (const OutboxFile& file : list_outbox(outbox->outbox_folder)) {
      if (!file.is_batch) continue;
      const json::object body = ovik_kl::js::parse_json(read_file(file.path.string()))->as_object();
      std::vector<json::object> records;
      for (const json::value& record : body.at("batch").as_array()) records.push_back(record.as_object());
      out.push_back(std::move(records));
    }
    return out;
  }
  std::size_t batch_count() const { return batches().size(); }
};

TEST(AnalyticsRecord, ExactTextOfOneCapture) {
  Batcher batcher;
  // The two captures differ in wall time: 1120 ms keeps the fraction ".12", while 1000 ms is a
  // whole second and has none.
  batcher.handle->capture("e", {{"n", 1.5}, {"b", true}});
  batcher.clock->set_wall(1000);
  // The name "a" comes twice. The record must hold it once, at its first position with its last
  // value, hence {"a":3,"b":"x"}; 3.0 is also written without a fraction.
  batcher.handle->capture("e", {{"a", 1.0}, {"b", std::string("x")}, {"a", 3.0}});
  batcher.handle->shutdown(30s);
  const std::vector<OutboxFile> files = list_outbox(batcher.outbox->outbox_folder);
  ASSERT_EQ(files.size(), 1u);
  const std::string body = read_file(files[0].path.string());
  // Groups 1 and 3 catch the whole records, 2 and 4 their ids. The ids are random, so they are
  // caught here and put back into the expected text below; group 2 also checks the version digit 4
  // and the variant digit.
  const std::regex shape(
      R"re(^\{"api_key":"0123456789abcdef0123456789abcdef","batch":\[(\{"uuid":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})",[^\]]*\}),(\{"uuid":"([0-9a-f-]{36})",.*\})\]\}$)re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(body, match, shape)) << body;
  EXPECT_EQ(match[1].str(), R"({"uuid":")" + match[2].str() +
                                R"(","event":"e","distinct_id":"11111111-2222-4333-8444-555555555555",)"
                                R"("timestamp":"1970-01-01T00:00:01.12Z","properties":{"n":1.5,"b":true,)"
                                R"("$release":"r","$environment":"test","$os":"Linux"}})");
  EXPECT_EQ(match[3].str(), R"({"uuid":")" + match[4].str() +
                                R"(","event":"e","distinct_id":"11111111-2222-4333-8444-555555555555",)"
                                R"("timestamp":"1970-01-01T00:00:01Z","properties":{"a":3,"b":"x",)"
                                R"("$release":"r","$environment":"test","$os":"Linux"}})");
  // Equal event names must not lead to equal ids.
  EXPECT_NE(match[2].str(), match[4].str());
}

TEST(AnalyticsRecord, BatchBodyAndFarFutureTimestamp) {
  EXPECT_EQ(analytics_batch_body("k", {R"({"a":1})", R"({"b":2})"}), R"({"api_key":"k","batch":[{"a":1},{"b":2}]})");
  EXPECT_EQ(analytics_batch_body("k", {}), R"({"api_key":"k","batch":[]})");
  // The year 10000 has no RFC 3339 text, and the record then carries an empty timestamp rather
  // than being refused.
  AnalyticsEvent far{"u", {}, "e", 253402300800000};  // 10000-01-01
  const json::object record = ovik_kl::js::parse_json(analytics_event_record(far, config()))->as_object();
  EXPECT_EQ(record.at("timestamp"), "");
}

TEST(AnalyticsBatches, FiftyRecordsFillABatchAndTheFiftyFirstStartsTheNext) {
  Batcher batcher;
  // The clock stands still during the captures, so only the count of records can cause the first
  // write. Records 0 to 49 fill that batch and record 50 waits for the shutdown.
  for (int i = 0; i < 51; ++i) batcher.handle->capture("e", {{"i", static_cast<double>(i)}});
  // The batcher writes on its own thread, so the test polls for the file instead of expecting it
  // right after the last capture.
  ASSERT_TRUE(testing::eventually([&] { return batcher.batch_count() == 1; }));
  batcher.clock->advance(1ms);  // file names order by write time
  batcher.handle->shutdown(30s);
  const auto batches = batcher.batches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 50u);
  EXPECT_EQ(batches[0][0].at("properties").as_object().at("i"), 0);
  EXPECT_EQ(batches[0][49].at("properties").as_object().at("i"), 49);
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0].at("properties").as_object().at("i"), 50);
}

TEST(AnalyticsBatches, OversizedRecordGoesAloneAfterThePendingOnes) {
  Batcher batcher;
  batcher.handle->capture("small", {});
  batcher.handle->capture("small", {});
  // The text alone has 100001 characters, so this record is oversized whatever else shares its
  // batch. The two small records must go out first, without it.
  batcher.handle->capture("huge", {{"t", std::string(100001, 'x')}});
  // The counts trace who pushes whom out: one file once the huge record displaces the small ones,
  // two once "after" displaces the huge one, three when the shutdown writes "after".
  ASSERT_TRUE(testing::eventually([&] { return batcher.batch_count() == 1; }));
  batcher.clock->advance(1ms);  // file names order by write time
  batcher.handle->capture("after", {});
  ASSERT_TRUE(testing::eventually([&] { return batcher.batch_count() == 2; }));
  batcher.clock->advance(1ms);
  batcher.handle->shutdown(30s);
  const auto batches = batcher.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 2u);
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0].at("event"), "huge");
  ASSERT_EQ(batches[2].size(), 1u);
  EXPECT_EQ(batches[2][0].at("event"), "after");
}

TEST(AnalyticsBatches, LoneCaptureIsWrittenThreeHundredSecondsLater) {
  Batcher batcher;
  batcher.handle->capture("e", {});
  // The batcher has taken the record once it waits with the batch's deadline.
  ASSERT_TRUE(testing::eventually(
      [&] { return batcher.clock->waiting() == 1 && batcher.clock->last_timeout() == 300s; }));
  // Moving the clock before the batcher waits would start the 300 s from a later moment, hence the
  // wait above. At 299 s nothing may be written; the next second reaches the deadline.
  batcher.clock->advance(299s);
  EXPECT_EQ(batcher.batch_count(), 0u);
  batcher.clock->advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return batcher.batch_count() == 1; }));
  EXPECT_EQ(batcher.batches()[0].size(), 1u);
}

TEST(AnalyticsChecks, NamesPropertiesAndNumbers) {
  for (const std::string_view name : {"a", "a_1", "app_opened", "z9"}) EXPECT_TRUE(is_valid_event_name(name)) << name;
  // One character past the longest allowed name; 64 characters pass below.
  const std::string long_name(65, 'a');
  for (const std::string_view name : {std::string_view("1a"), std::string_view("_a"), std::string_view("aB"),
                                      std::string_view("a-b"), std::string_view(""), std::string_view(long_name)}) {
    EXPECT_FALSE(is_valid_event_name(name)) << name;
  }
  EXPECT_TRUE(is_valid_event_name(std::string(64, 'a')));
  // Screen names may hold dots, colons and hyphens and may start with a dot, none of which an
  // event name allows. A valid one comes back unchanged, a bad one as nothing.
  EXPECT_EQ(valid_screen_name(".a:b-c_1"), ".a:b-c_1");
  for (const std::string_view name : {std::string_view("A"), std::string_view("a b"), std::string_view(""),
                                      std::string_view(long_name), std::string_view("a/b")}) {
    EXPECT_EQ(valid_screen_name(name), std::nullopt) << name;
  }

  // Makes n distinct valid properties, p0, p1 and so on, so that only their number can make an
  // event fail.
  auto properties = [](std::size_t n) {
    std::vector<AnalyticsProperty> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back({"p" + std::to_string(i), 1.0});
    return list;
  };
  struct Case {
    std::string name;
    std::string event;
    std::vector<AnalyticsProperty> properties;
    bool kept;
  };
  // Each refused case breaks one rule and must cost the whole event, not just the property at
  // fault. JSON has no way to write NaN or infinity, so those values are turned away at capture.
  const std::vector<Case> cases = {
      {"16 properties", "sixteen", properties(16), true},
      {"17 properties", "seventeen", properties(17), false},
      {"NaN", "nan", {{"x", std::nan("")}}, false},
      {"infinity", "inf", {{"x", std::numeric_limits<double>::infinity()}}, false},
      {"bad property name", "badprop", {{"X", 1.0}}, false},
      {"bad event name", "Bad", {}, false},
      {"text and flag", "mixed", {{"s", std::string("v")}, {"f", false}}, true},
  };
  Batcher batcher;
  // All cases go through one batcher, so a refused event must not disturb its neighbours: just
  // "sixteen" and "mixed" are expected, in that order.
  for (const Case& c : cases) batcher.handle->capture(c.event, c.properties);
  batcher.handle->shutdown(30s);
  std::vector<std::string> written;
  for (const auto& batch : batcher.batches()) {
    for (const json::object& record : batch) written.emplace_back(record.at("event").as_string());
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.kept) expected.push_back(c.event);
  }
  EXPECT_EQ(written, expected);
}

// Holds every batch write at its open until released.
class StuckOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::promise<void> entered;
  // Shared, so that any number of opens can wait on the one gate and later ones pass straight
  // through once it is open.
  std::shared_future<void> release;
  explicit StuckOps(std::shared_future<void> gate) : release(std::move(gate)) {}
  std::expected<int, std::error_code> open(const std::string& p, int f, unsigned m) override {
    // Batch files are written under a temporary name first, and this matches that open; other
    // files open without delay.
    if (p.ends_with(".batch.tmp")) {
      // A promise may be set once and throws on a second try, so the exchange lets just the first
      // open signal it.
      if (!entered_once_.exchange(true)) entered.set_value();
      release.wait();
    }
    return ForwardingOps::open(p, f, m);
  }

 private:
  std::atomic<bool> entered_once_{false};
};

TEST(AnalyticsShutdown, PendingRecordsAreOnDiskWhenItReturns) {
  Batcher batcher;
  // Three records are far below a full batch and the clock does not move, so it is the shutdown
  // that has to write them.
  for (int i = 0; i < 3; ++i) batcher.handle->capture("e", {});
  batcher.handle->shutdown(30s);
  const auto batches = batcher.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 3u);

  // A second shutdown returns at once; a capture afterwards is dropped.
  batcher.handle->shutdown(30s);
  batcher.handle->capture("late", {});
  // An hour is well past the 300 s deadline: a late record that had been kept would have had its
  // chance to be written.
  batcher.clock->advance(3600s);
  EXPECT_EQ(batcher.batch_count(), 1u);
}

TEST(AnalyticsShutdown, StuckBatcherDoesNotHoldTheShutdownPastItsTimeOut) {
  std::promise<void> gate;
  // The test holds the promise and the ops hold its future, so the batcher stays blocked until the
  // test opens the gate.
  auto ops = std::make_shared<StuckOps>(gate.get_future().share());
  std::future<void> entered = ops->entered.get_future();
  Batcher batcher(ops);
  // One record stays pending with the clock at rest, so the write that gets stuck is the one the
  // shutdown asks for.
  batcher.handle->capture("e", {});
  // Run on a second thread so the test can put a bound on how long the shutdown takes.
  auto shutdown = std::async(std::launch::async, [&] { batcher.handle->shutdown(1s); });
  entered.wait();
  // Generous: the shutdown must come back while the batcher is still stuck.
  EXPECT_EQ(shutdown.wait_for(60s), std::future_status::ready);
  // The check above is an EXPECT so that a failure still gets here. Leaving the test with the gate
  // shut would block in the destructor of the async future, which waits for its task.
  gate.set_value();
  shutdown.get();
  // The shutdown gave up waiting, but the record is not lost: the batcher finishes its write once
  // the open returns.
  ASSERT_TRUE(testing::eventually([&] { return batcher.batch_count() == 1; }));
}

}  // namespace
}  // namespace tellvane::analytics_batcher_tests
