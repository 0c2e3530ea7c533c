// The staged read end to end, as the program runs it: mail ingested through the engine,
// the door loop running the program's own follow-up bodies, and a model that answers
// each stage with scripted JSON. What must hold once the follow-up status is idle again:
// every mail carries its identity pass at the read's projection version, and every model
// call left its trace rows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/identity/pending_identity_pass.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/tests/support/claim_payloads.hpp"
#include "kl/engine/passes.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/stringify.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {
namespace {

using testing::TestEngine;

// Answers every call from what the request asks: the identity stage names no new
// marker, the claims stage states one grounded attribute of the first mail of the
// batch (its own order line, so every mail's claim differs), the joins stage (never reached without a commitment) and anything else get an
// empty object. It counts the calls and the distinct requests it saw.
class StageAnswerClient final : public ai::ModelClient {
 public:
  /// With `names_brindle`, the identity stage names the organisation Brindle in the
  /// batch's first mail, so that one marker is cited by every mail of the read.
  explicit StageAnswerClient(bool names_brindle = false) : names_brindle_(names_brindle) {}

  std::string name() const override { return "openai"; }
  std::string model() const override { return "stage-model"; }
  bool is_openai_compatible() const override { return true; }

  boost::asio::awaitable<ai::RawCallResult> call(boost::json::value request) const override {
    const std::string text = js::js_stringify(request);
    ++calls_;
    if (text.find(kDigestLine) != std::string::npos) ++digest_calls_;
    std::string content = "{}";
    if (text.find("You recognize IDENTITY MARKERS") != std::string::npos) {
      content = R"({"markers":[],"merges":[]})";
      const std::size_t at = text.find("=== ref=");
      const std::size_t ref_end = at == std::string::npos ? at : text.find(" ===", at + 8);
      if (names_brindle_ && ref_end != std::string::npos) {
        content = R"({"markers":[{"label":"Brindle","entity_kind":"org","cited_ref":")" +
                  text.substr(at + 8, ref_end - at - 8) +
                  R"(","quote":"the head of procurement at Brindle"}],"merges":[]})";
      }
    } else if (text.find("You state CLAIMS") != std::string::npos) {
      // The batch's first mail: its ref and its order line.
      const std::size_t at = text.find("=== ref=");
      const std::size_t ref_end = at == std::string::npos ? at : text.find(" ===", at + 8);
      const std::size_t ships = ref_end == std::string::npos ? ref_end : text.find(" ships next week", ref_end);
      if (ships != std::string::npos) {
        const std::string ref = text.substr(at + 8, ref_end - at - 8);
        const std::size_t order = ships - std::string_view("Order 1").size();
        const std::string line = text.substr(order, ships + std::string_view(" ships next week").size() - order);
        content = R"({"claims":[{"subject":"Dana Smith","holder":"Dana Smith","predicate_kind":"attribute",)"
                  R"("attributes":{"name":"shipping"},"settledness":"committed","value":")" +
                  line + R"(.","attribution":"first-party","confidence":0.9,"cited_ref":")" + ref +
                  R"(","quote":")" + line + R"("}]})";
      }
    }
    co_return ai::raw_response_record(200, ai::testing::chat_answer(content));
  }

  std::size_t calls() const { return calls_; }
  /// The calls whose request showed a bulk digest's text.
  std::size_t digest_calls() const { return digest_calls_; }

  static constexpr std::string_view kDigestLine = "Your weekly digest of supplier offers";

 private:
  const bool names_brindle_ = false;
  mutable std::atomic<std::size_t> calls_{0};
  mutable std::atomic<std::size_t> digest_calls_{0};
};

d2::IngestBatch order_mails(int count) {
  d2::IngestBatch batch;
  batch.source = "gmail";
  batch.owner_handles = {"owner@example.com"};
  for (int n = 1; n <= count; ++n) {
    // Sent an hour before the engine's clock, so every claim carries its mail's date.
    std::string text = "From: Dana Smith <dana@brindle.com>\nTo: Owner <owner@example.com>\n"
                       "Date: Mon, 15 Jan 2024 09:00:00 +0000\nSubject: Order " +
                       std::to_string(n) + "\n\nHello,\n\nDana Smith is the head of procurement at Brindle. Order " +
                       std::to_string(n) + " ships next week.\n\nDana";
    batch.mails.push_back(d2::make_ingest_mail("mail", "Order " + std::to_string(n), std::move(text), {}));
  }
  return batch;
}

d2::IngestBatch five_mails() { return order_mails(5); }

// The order mails, with two supplier digests between them that the caller classes bulk.
d2::IngestBatch mails_with_digests() {
  d2::IngestBatch batch = five_mails();
  batch.mails.resize(3);
  for (int n = 1; n <= 2; ++n) {
    std::string text = "From: Offers <offers@supplier.example>\nTo: Owner <owner@example.com>\nSubject: Digest " +
                       std::to_string(n) + "\n\n" + std::string(StageAnswerClient::kDigestLine) + ", issue " +
                       std::to_string(n) + ".\n";
    d2::EnvelopeValues values;
    values.caller_class = d2::CallerClass::bulk;
    batch.mails.push_back(d2::make_ingest_mail("mail", "Digest " + std::to_string(n), std::move(text), values));
  }
  return batch;
}

std::size_t rows_of(const core::KlRuntime& runtime, std::string_view schema) {
  return core::fsl::rows_of_schema(*runtime.log, schema).size();
}

TEST(ReadEndToEnd, FiveMailsAreReadAndEveryCallIsTraced) {
  auto client = std::make_shared<StageAnswerClient>();
  TestEngine opened(testing::TestEngineOptions().with_model(client).with_timers(
      d2::FollowUpTimers{.idle_ms = 20, .run_idle_ms = 60}));
  namespace asio = boost::asio;
  asio::io_context io;
  {
    AsyncThreadScope scope(io.get_executor());
    ASSERT_TRUE(opened.engine->start_door_loop());
  }
  std::thread driver([&] {
    AsyncThreadScope scope(io.get_executor());
    io.run_for(std::chrono::seconds(60));
  });
  auto receipt = opened.engine->ingest_batch(five_mails());
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display();

  // The pass goes through its phases and comes back to idle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  auto settled = [&] {
    d2::FollowUpStatus status = opened.status->snapshot();
    return status.phase == d2::FollowUpPhase::idle && !opened.door->state().queued;
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d2::FollowUpStatus status = opened.status->snapshot();
  EXPECT_EQ(status.phase, d2::FollowUpPhase::idle);
  EXPECT_FALSE(status.failure.has_value()) << status.failure->message;

  opened.engine->engine_lock_run([&](core::KlRuntime& runtime) {
    const core::fsl::FslIndex& index = runtime.log->index();
    std::vector<std::string> artifacts;
    for (const core::fsl::SharedRow& row : core::fsl::current_rows_of_schema(index, "artifact"))
      artifacts.push_back(std::string(core::fsl::row_key(*row)));
    ASSERT_EQ(artifacts.size(), 5u);
    EXPECT_TRUE(d2::pending_identity_pass(runtime, artifacts).empty());
    for (const core::fsl::SharedRow& row : core::fsl::rows_of_schema(index, "identity-pass"))
      EXPECT_EQ(core::fsl::row_field_number(*row, "_projection_version", 0), 4.0);
    EXPECT_EQ(rows_of(runtime, "identity-pass"), 5u);

    // One model-call, ai-trace and ai-response row per call; one ai-prompt row per
    // distinct prompt, at most one per call.
    const std::size_t calls = client->calls();
    EXPECT_GT(calls, 0u);
    EXPECT_EQ(rows_of(runtime, "model-call"), calls);
    EXPECT_EQ(rows_of(runtime, "ai-trace"), calls);
    EXPECT_EQ(rows_of(runtime, "ai-response"), calls);
    std::set<std::string> prompts;
    for (const core::fsl::SharedRow& row : core::fsl::rows_of_schema(index, "ai-prompt"))
      prompts.insert(std::string(core::fsl::row_key(*row)));
    EXPECT_EQ(prompts.size(), rows_of(runtime, "ai-prompt"));
    EXPECT_LE(prompts.size(), calls);
    // Each mail's claim stands, under the key of its own fields, with its members in the
    // stored order; nothing was refused.
    EXPECT_EQ(rows_of(runtime, "entity-claim"), 5u);
    for (const core::fsl::SharedRow& row : core::fsl::rows_of_schema(index, "entity-claim")) {
      EXPECT_EQ(core::fsl::row_key(*row), d2::testing::claim_key_of_payload(*row));
      EXPECT_EQ(d2::testing::claim_payload_members(*row), d2::testing::read_claim_members(*row))
          << js::js_stringify(*row);
      // Every mail carries a Date header, so every claim is dated.
      EXPECT_TRUE(row->contains("asserted_at"));
      EXPECT_EQ(core::fsl::row_field_text(*row, "realm"), "business-ground");
    }
    for (const core::fsl::SharedRow& row : core::fsl::rows_of_schema(index, "abstention"))
      ADD_FAILURE() << "an abstention was recorded: " << js::js_stringify(*row);
  });

  std::atomic<bool> stopped = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await opened.engine->stop();
    stopped = true;
  }, asio::detached);
  driver.join();
  EXPECT_TRUE(stopped);
}

// Mail the caller classed bulk is held back from the read: no stage call shows it, no
// claim cites it and it is not stamped, while the backlog's list of owed mail, which the
// read takes its mail from, is empty afterwards.
TEST(ReadEndToEnd, BulkMailIsHeldBackFromTheRead) {
  auto client = std::make_shared<StageAnswerClient>();
  TestEngine opened(testing::TestEngineOptions().with_model(client).with_timers(
      d2::FollowUpTimers{.idle_ms = 20, .run_idle_ms = 60}));
  namespace asio = boost::asio;
  asio::io_context io;
  {
    AsyncThreadScope scope(io.get_executor());
    ASSERT_TRUE(opened.engine->start_door_loop());
  }
  std::thread driver([&] {
    AsyncThreadScope scope(io.get_executor());
    io.run_for(std::chrono::seconds(60));
  });
  auto receipt = opened.engine->ingest_batch(mails_with_digests());
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  auto settled = [&] {
    d2::FollowUpStatus status = opened.status->snapshot();
    return status.phase == d2::FollowUpPhase::idle && !opened.door->state().queued;
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(opened.status->snapshot().phase, d2::FollowUpPhase::idle);

  EXPECT_GT(client->calls(), 0u);
  EXPECT_EQ(client->digest_calls(), 0u);
  opened.engine->engine_lock_run([&](core::KlRuntime& runtime) {
    EXPECT_EQ(rows_of(runtime, "identity-pass"), 3u);
    EXPECT_EQ(rows_of(runtime, "entity-claim"), 3u);
    EXPECT_EQ(rows_of(runtime, "abstention"), 0u);
    EXPECT_TRUE(d2::pending_read_refs(runtime).empty());
  });

  // A second read finds nothing owed and asks the model nothing.
  const std::size_t calls = client->calls();
  auto worker = make_pass_worker(*opened.engine);
  ASSERT_TRUE(worker.has_value());
  auto again = asio::co_spawn(io, d2::start_read(d2::make_read_operations(), opened.engine, *worker, {}),
                              asio::use_future)
                   .get();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(client->calls(), calls);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await opened.engine->stop(); }, asio::detached);
  driver.join();
}

// A marker that every mail of a read cites is written a few times per read, not once
// per batch: the read works on its marker index and writes what changed before the
// claims context reads the ledger's markers and at its end. Its last row still holds
// every mail.
TEST(ReadEndToEnd, AMarkerEveryMailCitesIsWrittenAFewTimesPerReadNotOncePerBatch) {
  constexpr int kMails = 12;
  auto client = std::make_shared<StageAnswerClient>(true);
  TestEngine opened(testing::TestEngineOptions().with_model(client).with_timers(
      d2::FollowUpTimers{.idle_ms = 20, .run_idle_ms = 60}));
  namespace asio = boost::asio;
  asio::io_context io;
  {
    AsyncThreadScope scope(io.get_executor());
    ASSERT_TRUE(opened.engine->start_door_loop());
  }
  std::thread driver([&] {
    AsyncThreadScope scope(io.get_executor());
    io.run_for(std::chrono::seconds(60));
  });
  auto receipt = opened.engine->ingest_batch(order_mails(kMails));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  auto settled = [&] {
    d2::FollowUpStatus status = opened.status->snapshot();
    return status.phase == d2::FollowUpPhase::idle && !opened.door->state().queued;
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(opened.status->snapshot().phase, d2::FollowUpPhase::idle);

  opened.engine->engine_lock_run([&](core::KlRuntime& runtime) {
    const core::fsl::FslIndex& index = runtime.log->index();
    EXPECT_EQ(rows_of(runtime, "identity-pass"), static_cast<std::size_t>(kMails));
    std::map<std::string, std::size_t> rows_per_marker;
    for (const core::fsl::SharedRow& row : core::fsl::rows_of_schema(index, "identity-marker"))
      ++rows_per_marker[std::string(core::fsl::row_key(*row))];
    ASSERT_TRUE(rows_per_marker.contains("d2:identity:brindle"));
    // At most: the read's start, the flush before the claims context, and the finish's
    // writes before and after its merges.
    for (const auto& [key, rows] : rows_per_marker) EXPECT_LE(rows, 4u) << key;
    const core::fsl::SharedRow brindle = core::fsl::latest_row_by_key(index, "d2:identity:brindle");
    js::ValueView refs = brindle->if_contains("refs");
    ASSERT_TRUE(refs != nullptr && refs->is_array());
    EXPECT_EQ(refs->get_array().size(), static_cast<std::size_t>(kMails));
  });

  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await opened.engine->stop(); }, asio::detached);
  driver.join();
}

}  // namespace
}  // namespace ovik_kl::engine
