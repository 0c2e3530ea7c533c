#pragma once
// What the tool-body tests share: a fixture knowledge layer behind the engine seam
// (a served view the test fills, recorded calls, a gate that holds bodies until the
// test lets them go, injected failures), and one connection's tool service over it,
// driven on one io thread with a monotonic clock the test moves.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/value.hpp>

#include "app/src/agent/agent_server.hpp"
#include "app/src/agent/mcp_identity.hpp"
#include "app/src/agent/stop_signal.hpp"
#include "app/src/agent/tools/agent_tools.hpp"
#include "app/src/agent/tools/tool_router.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/strict_json.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::agent::testing {

namespace json = boost::json;
namespace d2 = ovik_kl::d2;
namespace kl_engine = ovik_kl::engine;

/// Holds the bodies that pass it until the test lets a number of them go.
class BodyGate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || allowed_ > 0; });
    if (!open_) --allowed_;
  }
  void let_go(std::size_t bodies) {
    std::lock_guard lock(mutex_);
    allowed_ += bodies;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  /// Waits until `bodies` bodies have reached the gate; false after a minute.
  bool wait_entered(std::size_t bodies) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= bodies; });
  }
  std::size_t entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t entered_ = 0;
  std::size_t allowed_ = 0;
  bool open_ = false;
};

/// The knowledge layer as the fixture has it. Every call is counted; a gate, when set,
/// holds each call first.
class FixtureEngine final : public AgentEngine {
 public:
  struct SubmittedAct {
    kl_engine::Act act;
    std::string requester;
    ovik_kl::core::AgentInfo agent;
  };

  std::expected<std::shared_ptr<const d2::EngineView>, kl_engine::EngineError> view() override {
    enter();
    std::lock_guard lock(mutex_);
    ++views_;
    if (view_fault) throw std::runtime_error(*view_fault);
    if (view_error) return std::unexpected(*view_error);
    return std::make_shared<const d2::EngineView>(d2::EngineView{served, {}});
  }

  std::expected<d2::SearchResult, kl_engine::EngineError> search(std::string_view query,
                                                                 std::optional<std::uint64_t> limit) override {
    enter();
    std::lock_guard lock(mutex_);
    searches_.emplace_back(std::string(query), limit);
    if (query.empty()) return std::unexpected(kl_engine::EngineError::InvalidArgument{"query", ""});
    d2::SearchResult result{std::string(query), {}, search_total};
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(limit.value_or(50), search_total); ++i) {
      result.hits.push_back(d2::SearchHit{"note", "n" + std::to_string(i), "title", "…" + std::string(query)});
    }
    return result;
  }

  std::expected<d2::ArtifactSource, kl_engine::EngineError> source(std::string_view artifact_ref) override {
    enter();
    std::lock_guard lock(mutex_);
    sources_.emplace_back(artifact_ref);
    for (const d2::ArtifactSource& source : known_sources) {
      if (source.artifact.id == artifact_ref) return source;
    }
    return std::unexpected(kl_engine::EngineError::NoArtifact{std::string(artifact_ref)});
  }

  std::expected<kl_engine::ActResult, kl_engine::EngineError> act_as_agent(
      const kl_engine::Act& act, std::string_view requester, const ovik_kl::core::AgentInfo& agent) override {
    enter();
    std::lock_guard lock(mutex_);
    acts_.push_back(SubmittedAct{act, std::string(requester), agent});
    if (after_act) after_act(served);
    if (act_error) return std::unexpected(*act_error);
    return act_answer;
  }

  std::size_t views() {
    std::lock_guard lock(mutex_);
    return views_;
  }
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> searches() {
    std::lock_guard lock(mutex_);
    return searches_;
  }
  std::vector<std::string> sources() {
    std::lock_guard lock(mutex_);
    return sources_;
  }
  std::vector<SubmittedAct> acts() {
    std::lock_guard lock(mutex_);
    return acts_;
  }

  // Set up before the calls start.
  d2::ServedView served;
  std::vector<d2::ArtifactSource> known_sources;
  std::uint64_t search_total = 99;
  std::optional<kl_engine::EngineError> view_error;
  std::optional<std::string> view_fault;
  std::optional<kl_engine::EngineError> act_error;
  kl_engine::ActResult act_answer{"intent-1", {}};
  /// Changes the served view once an act went through (what the act did to it).
  std::function<void(d2::ServedView&)> after_act;
  std::shared_ptr<BodyGate> gate;

 private:
  void enter() {
    if (gate) gate->pass();
  }

  std::mutex mutex_;
  std::size_t views_ = 0;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> searches_;
  std::vector<std::string> sources_;
  std::vector<SubmittedAct> acts_;
};

using CallOutcome = std::expected<ToolResult, ToolError>;

/// The outcome as one line: "ok <structured content>", "refused <structured content>"
/// (a result marked as an error) or "rpc <code> <message>[ <data>]".
inline std::string outcome_line(const CallOutcome& outcome) {
  if (outcome) {
    return (outcome->is_error ? "refused " : "ok ") + ovik_kl::js::compact_json_text(outcome->structured());
  }
  std::string line = "rpc " + std::to_string(outcome.error().code) + " " + outcome.error().message;
  if (outcome.error().data) line += " " + ovik_kl::js::compact_json_text(*outcome.error().data);
  return line;
}

/// One connection's tool service over the fixture, signed in, on one io thread.
class ToolCallHarness {
 public:
  ToolCallHarness() : ToolCallHarness(std::make_shared<FixtureEngine>()) {}

  explicit ToolCallHarness(std::shared_ptr<AgentEngine> engine_seam, kl::KlApp app = {})
      : engine_seam_(std::move(engine_seam)),
        context(new_agent_server(std::move(app), signed_in, static_cast<std::uint32_t>(::getuid()))) {
    AgentToolSeams seams;
    seams.monotonic_now = [this] {
      std::lock_guard lock(clock_mutex_);
      return now_;
    };
    seams.engine_for = [this](const kl::KlApp& app) -> std::expected<std::shared_ptr<AgentEngine>, kl::KlAgentUnavailable> {
      std::lock_guard lock(clock_mutex_);
      if (unavailable_) return std::unexpected(*unavailable_);
      if (!engine_seam_) return agent_engine_over_app(app);
      return engine_seam_;
    };
    service = tool_router(context, stop.child(), agent_tool_bodies(pool, std::move(seams)));
    {
      std::lock_guard lock(service->bucket().mutex);
      service->bucket().last = now_;
    }
    peer->record_client_info(ClientIdentity{"test-client", "1.2.3"});
    io_thread_ = std::thread([this] { io_.run(); });
  }

  /// Stops the service first, so no call still waits for a slot, and lets every held
  /// body go before the pool joins.
  ~ToolCallHarness() {
    stop.stop();
    if (auto* fixture = dynamic_cast<FixtureEngine*>(engine_seam_.get()); fixture && fixture->gate) {
      fixture->gate->open();
    }
    pool->join();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }
  ToolCallHarness(const ToolCallHarness&) = delete;
  ToolCallHarness& operator=(const ToolCallHarness&) = delete;

  FixtureEngine& fixture() { return static_cast<FixtureEngine&>(*engine_seam_); }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(clock_mutex_);
    now_ += by;
  }
  void make_unavailable(kl::KlAgentUnavailable unavailable) {
    std::lock_guard lock(clock_mutex_);
    unavailable_ = std::move(unavailable);
  }
  double tokens() {
    std::lock_guard lock(service->bucket().mutex);
    return service->bucket().tokens;
  }
  /// The calls the registry counted today, over every client.
  std::uint64_t recorded_calls() {
    std::uint64_t calls = 0;
    for (const kl::AgentClient& client : context->clients_copy()) calls += client.calls_today;
    return calls;
  }

  /// A call started on the io thread; `cancel` (when given) can end it from the test.
  std::future<CallOutcome> start(std::string tool, std::string_view arguments,
                                 std::shared_ptr<boost::asio::cancellation_signal> cancel = nullptr) {
    auto parsed = ovik_kl::js::parse_strict_json(arguments);
    if (!parsed) throw std::invalid_argument("the test's arguments are no JSON");
    auto promise = std::make_shared<std::promise<CallOutcome>>();
    auto future = promise->get_future();
    auto done = [promise](std::exception_ptr fault, CallOutcome outcome) {
      if (fault) {
        promise->set_exception(fault);
      } else {
        promise->set_value(std::move(outcome));
      }
    };
    auto calling = service->call_tool(std::move(tool), std::move(*parsed), peer);
    if (cancel) {
      boost::asio::co_spawn(io_, std::move(calling), boost::asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      boost::asio::co_spawn(io_, std::move(calling), done);
    }
    return future;
  }

  CallOutcome call(std::string tool, std::string_view arguments) { return start(std::move(tool), arguments).get(); }
  std::string line(std::string tool, std::string_view arguments) { return outcome_line(call(std::move(tool), arguments)); }

  /// Runs `work` on the io thread after everything posted before it.
  void on_io(std::function<void()> work) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      work();
      done.set_value();
    });
    done.get_future().get();
  }

  void set_client(ClientIdentity identity) { peer->record_client_info(std::move(identity)); }

 private:
  static std::expected<std::shared_ptr<AgentEngine>, kl::KlAgentUnavailable> agent_engine_over_app(
      const kl::KlApp& app) {
    auto engine = kl::kl_engine_for_agent(app);
    if (!engine) return std::unexpected(engine.error());
    return agent_engine_over(std::move(*engine));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::mutex clock_mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now() + std::chrono::hours(1);
  std::optional<kl::KlAgentUnavailable> unavailable_;
  std::shared_ptr<AgentEngine> engine_seam_;

 public:
  std::shared_ptr<kl_engine::BlockingPool> pool = std::make_shared<kl_engine::BlockingPool>(8);
  std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<AgentServerContext> context;
  StopSignal stop;
  std::shared_ptr<ToolService> service;
  std::shared_ptr<McpPeer> peer = std::make_shared<McpPeer>();

 private:
  std::thread io_thread_;
};

}  // namespace zelto::agent::testing
