#pragma once
// The intent dispatcher: routes one intent to the handler registered for its kind,
// first writing the dispatch-trace row that records the routing decision, then runs the
// handler and gives back its outcome. One dispatcher belongs to one runtime.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/js/date.hpp"

namespace ovik_kl::core {

struct KlRuntime;

/// The runtime's clock: signed milliseconds since 1970-01-01T00:00:00Z.
using EngineClock = std::function<js::EpochMs()>;

struct AgentInfo {
  std::string name;
  std::string version;
};

enum class Consistency : std::uint8_t { strong = 0, eventual = 1, bounded_staleness = 2 };
enum class LatencyTolerance : std::uint8_t { low = 0, medium = 1, high = 2 };

std::string_view consistency_name(Consistency consistency);
std::string_view latency_tolerance_name(LatencyTolerance latency);

struct Intent {
  std::string intent_id;
  std::string trace_id;
  std::string intent_kind;
  boost::json::object payload;
  std::optional<std::string> parent_intent_id;
  std::optional<std::string> requester;
  std::optional<AgentInfo> agent;
  std::uint8_t trust = 0;  // 0 is "high", anything else "low"
  Consistency consistency = Consistency::eventual;
  LatencyTolerance latency_tolerance = LatencyTolerance::medium;
};

/// What a handler answers: carried out (an answer object), refused (a sentence: the
/// intent was dispatched but not carried out), or failed (a write or the clock failed;
/// the dispatch ends with this error).
class HandlerOutcome {
 public:
  struct Answered {
    boost::json::object output;
  };
  struct Refused {
    std::string message;
  };
  struct Failed {
    std::string message;
  };

  static HandlerOutcome answered(boost::json::object output) { return HandlerOutcome{Answered{std::move(output)}}; }
  static HandlerOutcome refused(std::string message) { return HandlerOutcome{Refused{std::move(message)}}; }
  static HandlerOutcome failed(std::string message) { return HandlerOutcome{Failed{std::move(message)}}; }

  bool is_answered() const { return std::holds_alternative<Answered>(value_); }
  bool is_refused() const { return std::holds_alternative<Refused>(value_); }
  bool is_failed() const { return std::holds_alternative<Failed>(value_); }
  /// The answer object; only when answered.
  const boost::json::object& output() const { return std::get<Answered>(value_).output; }
  /// The refusal's or the failure's sentence; empty when answered.
  std::string_view message() const;

 private:
  explicit HandlerOutcome(std::variant<Answered, Refused, Failed> value) : value_(std::move(value)) {}
  std::variant<Answered, Refused, Failed> value_;
};

/// What `handle` receives beside the intent.
struct HandlerContext {
  std::string_view actor_id;
  const EngineClock& clock;
  KlRuntime& runtime;
  fsl::FslLog& ledger;
  /// The intent's payload when the dispatch holds the intent as its own and reads it no
  /// more after the handler: a handler may move a value out of it (a mail's whole text)
  /// once it has read what it needs, instead of copying it. Null when the caller keeps
  /// the intent.
  boost::json::object* payload_to_take = nullptr;
};

class IntentHandler {
 public:
  virtual ~IntentHandler() = default;
  /// Every handler of this system answers 0; wrappers forward what they wrap.
  virtual int kind() const { return 0; }
  virtual HandlerOutcome handle(const Intent& intent, HandlerContext& context) = 0;
};

struct DispatchOptions {
  std::optional<std::string> requester;
  std::optional<AgentInfo> agent;
  std::uint8_t trust = 0;
  Consistency consistency = Consistency::eventual;
  LatencyTolerance latency_tolerance = LatencyTolerance::medium;
};

struct DispatchReceipt {
  std::string intent_id;
  HandlerOutcome outcome;
};

class Dispatcher {
 public:
  Dispatcher(std::string actor_id, EngineClock clock);

  const std::string& actor_id() const { return actor_id_; }
  const EngineClock& clock() const { return clock_; }

  /// The handler now serves the kind; one registered earlier for it is dropped.
  void register_intent_handler(std::string kind, std::shared_ptr<IntentHandler> handler);
  std::shared_ptr<IntentHandler> handler_for(std::string_view kind) const;

  /// Routes the intent: writes its dispatch-trace row, then runs the handler. Routing
  /// failures are refusals and write nothing.
  HandlerOutcome dispatch(KlRuntime& runtime, const Intent& intent);
  /// The same, for an intent the caller gives up to the dispatch: the handler may take
  /// values out of its payload (`HandlerContext::payload_to_take`).
  HandlerOutcome dispatch_giving_payload(KlRuntime& runtime, Intent& intent);

 private:
  HandlerOutcome route_and_handle(KlRuntime& runtime, const Intent& intent, boost::json::object* payload_to_take);

  std::string actor_id_;
  EngineClock clock_;
  TextMap<std::shared_ptr<IntentHandler>> handlers_;
};

/// A fresh version-4 UUID in hyphenated lower-case text (36 characters).
std::string random_uuid_v4();

/// Frees what the crypto library keeps for the calling thread (its random generators,
/// its error queue). A detached thread calls it as its work ends: left to the thread's
/// exit, that memory is freed after the leak checker already counts the thread as gone.
void release_thread_crypto_state();

/// Builds the intent (a fresh id that is also its trace id, no parent) and dispatches it
/// on the runtime's dispatcher. A failed outcome is the error of the call; an answered
/// or refused one comes back with the intent id.
std::expected<DispatchReceipt, std::string> dispatch_intent(KlRuntime& runtime, std::string_view kind,
                                                            boost::json::object payload,
                                                            const DispatchOptions& options);

}  // namespace ovik_kl::core
