// The watch in front of the tool's model client, over a client that answers after a set
// time: the limit each call asks for lowered to the cap, the limit of a call that ran
// out kept under its prompt's key, and the wait told once, never after the command's
// last line.

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "app/src/bin/zelto/engine/model_call_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "kl/ai/request.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/trace_rows.hpp"

namespace zelto::cli {
namespace {

namespace ai = ovik_kl::ai;
namespace asio = boost::asio;

// Answers each call after `delay`, ran out (the client's cut-off text) or with an empty
// 200, and keeps the limit each request carried.
class SlowClient final : public ai::ModelClient {
 public:
  SlowClient(std::chrono::milliseconds delay, bool runs_out) : delay_(delay), runs_out_(runs_out) {}
  std::string name() const override { return "openai"; }
  std::string model() const override { return "zelto-read"; }
  bool is_openai_compatible() const override { return true; }
  asio::awaitable<ai::RawCallResult> call(boost::json::value request) const override {
    {
      std::lock_guard held(mutex_);
      limits_.push_back(ai::parse_model_request(request)->timeout_ms);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
    co_await timer.async_wait(asio::use_awaitable);
    if (runs_out_) co_return std::unexpected(ai::fetch_error_text(ai::TransportAborted{}));
    co_return ai::raw_response_record(200, "{}");
  }
  std::vector<std::optional<std::uint64_t>> limits() const {
    std::lock_guard held(mutex_);
    return limits_;
  }

 private:
  std::chrono::milliseconds delay_;
  bool runs_out_;
  mutable std::mutex mutex_;
  mutable std::vector<std::optional<std::uint64_t>> limits_;
};

boost::json::value asked(std::string user, std::optional<std::uint64_t> limit_ms) {
  ai::ModelRequest request{"zelto-read", {{ai::ModelRole::system, "read"}, {ai::ModelRole::user, std::move(user)}},
                           std::nullopt, limit_ms};
  return ai::model_request_json(request);
}

std::string prompt_ref(const boost::json::value& request) {
  ai::CallDescription description;
  description.messages = ai::parse_model_request(request)->messages;
  return ai::trace_prompt_hash(std::move(description), true).prompt_ref;
}

// Runs the calls side by side to their end.
void run_calls(const ModelCallWatch& watch, const std::vector<boost::json::value>& requests) {
  asio::io_context io;
  for (const boost::json::value& request : requests) {
    asio::co_spawn(io, watch.call(request), asio::detached);
  }
  io.run();
}

TEST(ModelCallWatch, LowersTheLimitToTheCapAndKeepsTheLimitACallRanOutAt) {
  auto inner = std::make_shared<SlowClient>(std::chrono::milliseconds(1), true);
  ModelCallWatch watch(inner, ModelCallWatchSettings{std::chrono::seconds(30), 1500}, nullptr);
  const boost::json::value longer = asked("a long answer", 304000);
  const boost::json::value shorter = asked("a short answer", 900);
  const boost::json::value unlimited = asked("no limit", std::nullopt);
  run_calls(watch, {longer, shorter, unlimited});
  EXPECT_EQ(inner->limits(), (std::vector<std::optional<std::uint64_t>>{1500, 900, 1500}));
  EXPECT_EQ(watch.ran_out_at_ms(prompt_ref(longer)), std::optional<std::uint64_t>(1500));
  EXPECT_EQ(watch.ran_out_at_ms(prompt_ref(shorter)), std::optional<std::uint64_t>(900));
  EXPECT_EQ(watch.ran_out_at_ms(prompt_ref(asked("never asked", 900))), std::nullopt);

  // Without a cap each call keeps its own; an answer is no running out.
  auto answering = std::make_shared<SlowClient>(std::chrono::milliseconds(1), false);
  ModelCallWatch uncapped(answering, ModelCallWatchSettings{}, nullptr);
  run_calls(uncapped, {longer});
  EXPECT_EQ(answering->limits(), (std::vector<std::optional<std::uint64_t>>{304000}));
  EXPECT_EQ(uncapped.ran_out_at_ms(prompt_ref(longer)), std::nullopt);
}

TEST(ModelCallWatch, TellsTheWaitOnceAndNotOnceSilent) {
  std::vector<std::string> told;
  auto slow = std::make_shared<SlowClient>(std::chrono::milliseconds(200), false);
  ModelCallWatch watch(slow, ModelCallWatchSettings{std::chrono::milliseconds(20), std::nullopt},
                       [&told](std::string_view line) { told.emplace_back(line); });
  run_calls(watch, {asked("one", 1000), asked("two", 1000)});
  EXPECT_EQ(told, std::vector<std::string>{
                      "knowledge layer: the read waits on the model: a call has had no answer for 0.02 s"});

  // A call that answers before the wait tells nothing, nor does one after the last line.
  std::vector<std::string> quick_told;
  ModelCallWatch quick(std::make_shared<SlowClient>(std::chrono::milliseconds(1), false),
                       ModelCallWatchSettings{std::chrono::milliseconds(500), std::nullopt},
                       [&quick_told](std::string_view line) { quick_told.emplace_back(line); });
  run_calls(quick, {asked("one", 1000)});
  ModelCallWatch silenced(slow, ModelCallWatchSettings{std::chrono::milliseconds(20), std::nullopt},
                          [&quick_told](std::string_view line) { quick_told.emplace_back(line); });
  silenced.fall_silent();
  run_calls(silenced, {asked("one", 1000)});
  EXPECT_EQ(quick_told, std::vector<std::string>{});
}

TEST(ModelCallWatch, ReadsItsSettingsFromTheEnvironment) {
  auto env_of = [](std::optional<std::string> notice, std::optional<std::string> limit) {
    return [notice, limit](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == kModelWaitNoticeVariable) return notice;
      if (std::string_view(name) == kModelCallLimitVariable) return limit;
      return std::nullopt;
    };
  };
  EXPECT_EQ(model_call_watch_settings(env_of(std::nullopt, std::nullopt)), ModelCallWatchSettings{});
  EXPECT_EQ(model_call_watch_settings(env_of("200", "+1000")),
            (ModelCallWatchSettings{std::chrono::milliseconds(200), 1000}));
  for (const char* refused : {"", "0", "-5", "1.5", "12 ", "99999999999999999999999"}) {
    EXPECT_EQ(model_call_watch_settings(env_of(refused, refused)), ModelCallWatchSettings{}) << refused;
  }
}

}  // namespace
}  // namespace zelto::cli
