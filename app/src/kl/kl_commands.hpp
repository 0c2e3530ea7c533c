#pragma once
// The web page's eight knowledge-layer commands. Each takes a new handle on the
// open engine from the holder, runs its one engine call as a body on the
// blocking pool (never on the runtime's worker threads), and writes the result
// as the page's JSON text back in its own task. Failures are `KlError`s: the
// holder's when no engine is open, the engine's converted, or "the knowledge
// layer call did not finish: ..." when the blocking task ended without a value.
// No command emits an event: the rows an act or a pass appends reach the page
// through the append-event bridge.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "app/src/kl/command_answers.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_error.hpp"
#include "app/src/kl/kl_health.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/engine/acts.hpp"
#include "kl/engine/engine.hpp"

namespace zelto::kl {

using EngineHandle = std::shared_ptr<ovik_kl::engine::Engine>;

/// A command's answer: the page's JSON text, or the error record.
using KlAnswer = std::expected<std::string, KlError>;

/// The actor of the page's acts.
inline constexpr std::string_view kOwnerActor = "owner";

// The bodies: one engine call each, run on a blocking-pool thread with the
// handle they are given, which they release when they end. Engine errors become
// `KlError`s here.

/// Cannot fail once an engine is open, although it does not use it.
Actions kl_actions_body(EngineHandle engine);
/// The engine's held view, shared: the page's text is written from it outside every lock.
std::expected<std::shared_ptr<const ovik_kl::d2::HeldView>, KlError> kl_view_body(EngineHandle engine);
std::expected<ovik_kl::d2::Stats, KlError> kl_stats_body(EngineHandle engine);
/// The health with its mode: "keyless" without a model attached, else "live".
std::expected<HealthAnswer, KlError> kl_health_body(EngineHandle engine);
/// The stored mail without its further arrivals.
std::expected<ArtifactReply, KlError> kl_artifact_body(EngineHandle engine, std::string id);
/// The act as the owner's own.
std::expected<ovik_kl::engine::ActResult, KlError> kl_act_body(EngineHandle engine, ovik_kl::engine::Act act);
std::expected<ovik_kl::d2::RefineCycleReport, KlError> kl_refine_body(EngineHandle engine);
/// The conflict agent as `kConflictAgentName`; without `grant` (or with true)
/// the owner first records the agent's delegation for "resolve-conflict".
std::expected<ovik_kl::ai::AgentReport, KlError> kl_run_agent_body(EngineHandle engine, std::optional<bool> grant);

// The commands. `app` is copied in: it holds only handles.

boost::asio::awaitable<KlAnswer> kl_actions(KlApp app);
boost::asio::awaitable<KlAnswer> kl_view(KlApp app);
boost::asio::awaitable<KlAnswer> kl_stats(KlApp app);
boost::asio::awaitable<KlAnswer> kl_health(KlApp app);
boost::asio::awaitable<KlAnswer> kl_artifact(KlApp app, std::string id);
/// `act` is what `read_kl_act_argument` read from the command's arguments.
boost::asio::awaitable<KlAnswer> kl_act(KlApp app, ovik_kl::engine::Act act);
boost::asio::awaitable<KlAnswer> kl_refine(KlApp app);
/// `grant` absent or null reads as none, which means true.
boost::asio::awaitable<KlAnswer> kl_run_agent(KlApp app, std::optional<bool> grant);

/// The act of the command's arguments, read before the holder is asked; the
/// refusal is the page's plain text: `kKlActMissingArgument` without the key
/// "act", else `kl_act_argument_refusal` of the reader's text.
std::expected<ovik_kl::engine::Act, std::string> read_kl_act_argument(const boost::json::object& arguments);

/// The error record as the page receives it.
std::string kl_error_text(const KlError& error);

}  // namespace zelto::kl
