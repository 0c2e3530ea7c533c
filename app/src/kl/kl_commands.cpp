/*
 * Answers the page's knowledge-layer commands as JSON text. Each command pairs a body, which makes
 * the blocking engine call, with a writer, which turns the result into page text, and passes both
 * to run_kl_call. That helper gets the engine, runs the body on the blocking pool and writes the
 * answer once the wait is over. Failures of the slot, the engine or the task all come back as a
 * KlError. The bodies are plain functions that take over an engine handle and let it go before
 * they shape their result.
 */
#include "app/src/kl/kl_commands.hpp"

#include <exception>
#include <utility>

#include "app/src/kl/kl_act.hpp"
#include "app/src/kl/page_records.hpp"
#include "kl/d2/served/served_source.hpp"
#include "kl/engine/conflict_agent_loop.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::kl {

namespace d2 = ovik_kl::d2;

namespace {

// Runs one body on the holder's blocking pool with a new engine handle, then
// writes its result as page text in the calling task. The handle moves into the
// blocking task and is released there, on every path.
template <class Body, class Write>
boost::asio::awaitable<KlAnswer> run_kl_call(const KlApp& app, Body body, Write write) {
  // Without an open engine the command ends here and nothing is queued on the pool.
  auto opened = kl_engine_for_command(app);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // A reference of its own keeps the pool alive across the wait, even if the holder goes away
  // meanwhile.
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool = app.state->seams().blocking;
  using Result = std::invoke_result_t<Body&, EngineHandle>;
  // Lives in the coroutine frame and is filled through a reference from the pool, so the frame
  // must outlast the work. The optional also shows afterwards whether the body returned a value.
  std::optional<Result> result;
  // Named before the wait: a closure built inside the awaited expression is destroyed
  // twice by the compiler's coroutine lowering.
  std::move_only_function<void()> work = [&result, handle = std::move(*opened), body = std::move(body)]() mutable {
    // Taken out of the closure so that the body receives this call's only reference; otherwise the
    // body's engine.reset() would leave a second one alive in the closure.
    EngineHandle held = std::move(handle);
    result.emplace(body(std::move(held)));
  };
  try {
    co_await pool->run(std::move(work));
  } catch (const std::exception& failure) {
    co_return std::unexpected(KlError::task_did_not_finish(failure.what()));
  } catch (...) {
    co_return std::unexpected(KlError::task_did_not_finish("the blocking task ended without a value"));
  }
  // Covers a wait that returns normally although the body never stored a result.
  if (!result) co_return std::unexpected(KlError::task_did_not_finish("the blocking task ended without a value"));
  co_return write(std::move(*result));
}

// Spares each writer the error branch: an error passes through unchanged, and write sees only a
// value.
template <class T, class Write>
KlAnswer write_or_error(std::expected<T, KlError>&& result, Write write) {
  if (!result) return std::unexpected(std::move(result.error()));
  return write(*result);
}

}  // namespace

// The catalogue is static and needs no engine, but the command still goes through run_kl_call and
// so fails like the others when none is open. With no error of its own, it returns a bare value
// and its writer skips write_or_error.
Actions kl_actions_body(EngineHandle engine) {
  engine.reset();
  return actions_from_catalogue(ovik_kl::engine::Engine::actions());
}

// The view is shared, not copied: the pointer keeps it alive after the engine handle is gone,
// until the calling task has written its text.
std::expected<std::shared_ptr<const d2::HeldView>, KlError> kl_view_body(EngineHandle engine) {
  auto view = engine->held_view();
  engine.reset();
  if (!view) return std::unexpected(kl_error_from_engine(std::move(view.error())));
  return std::move(*view);
}

std::expected<d2::Stats, KlError> kl_stats_body(EngineHandle engine) {
  auto stats = engine->stats();
  engine.reset();
  if (!stats) return std::unexpected(kl_error_from_engine(std::move(stats.error())));
  return std::move(*stats);
}

std::expected<HealthAnswer, KlError> kl_health_body(EngineHandle engine) {
  auto health = engine->health();
  engine.reset();
  if (!health) return std::unexpected(kl_error_from_engine(std::move(health.error())));
  return kl_mode_summary(*health);
}

std::expected<ArtifactReply, KlError> kl_artifact_body(EngineHandle engine, std::string id) {
  auto source = engine->source(id);
  engine.reset();
  if (!source) return std::unexpected(kl_error_from_engine(std::move(source.error())));
  return artifact_reply(*source);
}

// The actor is fixed to kOwnerActor here; nothing in the page's arguments can change it.
std::expected<ovik_kl::engine::ActResult, KlError> kl_act_body(EngineHandle engine, ovik_kl::engine::Act act) {
  auto result = engine->act(act, kOwnerActor);
  engine.reset();
  if (!result) return std::unexpected(kl_error_from_engine(std::move(result.error())));
  return std::move(*result);
}

std::expected<d2::RefineCycleReport, KlError> kl_refine_body(EngineHandle engine) {
  auto report = engine->refine();
  engine.reset();
  if (!report) return std::unexpected(kl_error_from_engine(std::move(report.error())));
  return std::move(*report);
}

std::expected<ovik_kl::ai::AgentReport, KlError> kl_run_agent_body(EngineHandle engine, std::optional<bool> grant) {
  ovik_kl::ai::AgentOptions options;
  options.agent = std::string(kConflictAgentName);
  // Delegation is on unless the caller says otherwise: no value and true both give true, only
  // false turns it off.
  options.delegate = grant.value_or(true);
  auto report = engine->run_conflict_agent(std::move(options));
  engine.reset();
  if (!report) return std::unexpected(kl_error_from_engine(std::move(report.error())));
  return std::move(*report);
}

// Each command names its body and writer before it waits on them (see run_kl_call).

boost::asio::awaitable<KlAnswer> kl_actions(KlApp app) {
  auto write = [](Actions actions) -> KlAnswer { return page_json_text(actions_json(actions)); };
  KlAnswer answer = co_await run_kl_call(app, kl_actions_body, write);
  co_return answer;
}

boost::asio::awaitable<KlAnswer> kl_view(KlApp app) {
  auto write = [](std::expected<std::shared_ptr<const d2::HeldView>, KlError> result) {
    return write_or_error(std::move(result), [](const std::shared_ptr<const d2::HeldView>& held) -> KlAnswer {
      return kl_view_text(held->view);
    });
  };
  KlAnswer answer = co_await run_kl_call(app, kl_view_body, write);
  co_return answer;
}

boost::asio::awaitable<KlAnswer> kl_stats(KlApp app) {
  auto write = [](std::expected<d2::Stats, KlError> result) {
    return write_or_error(std::move(result),
                          [](const d2::Stats& stats) -> KlAnswer { return page_json_text(stats_json(stats)); });
  };
  KlAnswer answer = co_await run_kl_call(app, kl_stats_body, write);
  co_return answer;
}

boost::asio::awaitable<KlAnswer> kl_health(KlApp app) {
  auto write = [](std::expected<HealthAnswer, KlError> result) {
    return write_or_error(std::move(result), [](const HealthAnswer& health) -> KlAnswer {
      return page_json_text(health_page_json(health));
    });
  };
  KlAnswer answer = co_await run_kl_call(app, kl_health_body, write);
  co_return answer;
}

boost::asio::awaitable<KlAnswer> kl_artifact(KlApp app, std::string id) {
  // The body moves id out of its capture, so it is mutable and good for a single run, which is all
  // run_kl_call makes.
  auto body = [id = std::move(id)](EngineHandle engine) mutable {
    return kl_artifact_body(std::move(engine), std::move(id));
  };
  auto write = [](std::expected<ArtifactReply, KlError> result) {
    return write_or_error(std::move(result), [](const ArtifactReply& reply) -> KlAnswer {
      return page_json_text(artifact_reply_json(reply));
    });
  };
  KlAnswer answer = co_await run_kl_call(app, std::move(body), write);
  co_return answer;
}

boost::asio::awaitable<KlAnswer> kl_act(KlApp app, ovik_kl::engine::Act act) {
  // As with the artifact id, the act is moved out, so this body can't be run twice.
  auto body = [act = std::move(act)](EngineHandle engine) mutable {
    return kl_act_body(std::move(engine), std::move(act));
  };
  auto write = [](std::expected<ovik_kl::engine::ActResult, KlError> result) {
    return write_or_error(std::move(result), [](const ovik_kl::engine::ActResult& reply) -> KlAnswer {
      return page_json_text(act_reply_json(reply));
    });
  };
  KlAnswer answer = co_await run_kl_call(app, std::move(body), write);
  co_return answer;
}

boost::asio::awaitable<KlAnswer> kl_refine(KlApp app) {
  auto write = [](std::expected<d2::RefineCycleReport, KlError> result) {
    return write_or_error(std::move(result), [](const d2::RefineCycleReport& report) -> KlAnswer {
      return page_json_text(refine_report_json(report));
    });
  };
  KlAnswer answer = co_await run_kl_call(app, kl_refine_body, write);
  co_return answer;
}

boost::asio::awaitable<KlAnswer> kl_run_agent(KlApp app, std::optional<bool> grant) {
  auto body = [grant](EngineHandle engine) { return kl_run_agent_body(std::move(engine), grant); };
  auto write = [](std::expected<ovik_kl::ai::AgentReport, KlError> result) {
    return write_or_error(std::move(result), [](const ovik_kl::ai::AgentReport& report) -> KlAnswer {
      // Names the same constant that kl_run_agent_body sets as the agent; change both together or
      // the reply names an agent that didn't run.
      return page_json_text(agent_report_json(report, kConflictAgentName));
    });
  };
  KlAnswer answer = co_await run_kl_call(app, std::move(body), write);
  co_return answer;
}

// Call this before kl_act to turn the page's arguments into its act. A missing key and a null
// value differ: {} gives kKlActMissingArgument, while {"act": null} reaches the reader and comes
// back as an invalid type inside the argument frame.
std::expected<ovik_kl::engine::Act, std::string> read_kl_act_argument(const boost::json::object& arguments) {
  const boost::json::value* act = arguments.if_contains("act");
  if (act == nullptr) return std::unexpected(std::string(kKlActMissingArgument));
  auto read = read_kl_act(*act);
  if (!read) return std::unexpected(kl_act_argument_refusal(read.error()));
  return std::move(*read);
}

// Errors go through the same page text writer as the answers, so the page parses both alike.
std::string kl_error_text(const KlError& error) { return page_json_text(kl_error_json(error)); }

}  // namespace zelto::kl
