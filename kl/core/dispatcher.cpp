/*
 * Routes an intent to a handler, records the choice on the ledger and only then runs the handler.
 * dispatch_intent builds an intent around a fresh random id and hands it to the runtime's
 * Dispatcher, whose public dispatch methods both end in route_and_handle. There the clock is read,
 * a route is picked from the built-in echo, the in-process handlers and the ledger's
 * registrations, and the trace row goes through the write gate. A refusal at any of these steps
 * returns before a handler is called. Ids come from a per-thread stock of random bytes, which a
 * thread can give back when its work ends.
 */
#include "kl/core/dispatcher.hpp"

#include <unistd.h>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::core {
namespace {

// Answers with a copy of the intent's id, kind and payload. It ignores the context, so it copies
// the payload even when the dispatch would let it take the values.
class EchoHandler final : public IntentHandler {
 public:
  HandlerOutcome handle(const Intent& intent, HandlerContext&) override {
    boost::json::object output;
    output["echoed_intent_id"] = intent.intent_id;
    output["echoed_kind"] = intent.intent_kind;
    output["echoed_payload"] = intent.payload;
    return HandlerOutcome::answered(std::move(output));
  }
};

// The outcome of routing: the handler to run and the three texts that the trace row records about
// the choice. The shared pointer keeps the handler alive for the whole call, even if its kind is
// registered anew meanwhile.
struct Route {
  std::shared_ptr<IntentHandler> handler;
  std::string label;
  std::string rationale;
  std::string registry_ref;
};

}  // namespace

std::string_view consistency_name(Consistency consistency) {
  switch (consistency) {
    case Consistency::strong: return "strong";
    case Consistency::eventual: return "eventual";
    case Consistency::bounded_staleness: return "bounded-staleness";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer; the
  // switch itself covers all three.
  return "strong";
}

std::string_view latency_tolerance_name(LatencyTolerance latency) {
  switch (latency) {
    case LatencyTolerance::low: return "low";
    case LatencyTolerance::medium: return "medium";
    case LatencyTolerance::high: return "high";
  }
  return "low";
}

// The view points into this outcome, so it must be copied before the outcome is moved or
// destroyed.
std::string_view HandlerOutcome::message() const {
  if (const auto* refused = std::get_if<Refused>(&value_)) return refused->message;
  if (const auto* failed = std::get_if<Failed>(&value_)) return failed->message;
  return {};
}

namespace {

// The random bytes of the calling thread's next ids, drawn from the crypto library's
// generator many ids at a time: a draw costs its lock, its fork check and its cipher set
// up however few bytes it gives, and a sync makes several ids a mail. The bytes only ever
// become ids, which are written out in the clear, so holding some ahead is no exposure.
// A forked child draws afresh: it must not hand out the ids its parent will.
class RandomIdBytes {
 public:
  // A UUID is 16 bytes; the buffer below holds 64 of them, 1024 bytes per draw.
  static constexpr std::size_t kIdBytes = 16;

  const unsigned char* next_id() {
    const pid_t pid = ::getpid();
    // used_ starts at the full size, so a thread's first call draws. After 64 ids it is 64 * 16 =
    // 1024 again and the 65th call draws anew.
    if (used_ == sizeof bytes_ || pid != pid_) {
      if (RAND_bytes(bytes_, sizeof bytes_) != 1) throw InternalFault("the random source gives bytes");
      // Updated only after a successful draw: if the source fails, the old values stay and the
      // next call tries again instead of handing out stale bytes.
      used_ = 0;
      pid_ = pid;
    }
    // The pointer leads into the shared buffer and holds only until the next draw or release, so
    // the caller copies the bytes at once.
    const unsigned char* id = bytes_ + used_;
    used_ += kIdBytes;
    return id;
  }

  /// Forgets the bytes held: the next id draws afresh.
  void release() {
    OPENSSL_cleanse(bytes_, sizeof bytes_);
    // Marks the stock as used up; otherwise the next ids would be made from the wiped bytes.
    used_ = sizeof bytes_;
  }

 private:
  unsigned char bytes_[kIdBytes * 64];
  std::size_t used_ = sizeof bytes_;
  pid_t pid_ = 0;
};

// One stock per thread, so taking an id needs no lock and two threads never share a position in
// the buffer.
thread_local RandomIdBytes random_id_bytes;

}  // namespace

std::string random_uuid_v4() {
  unsigned char bytes[RandomIdBytes::kIdBytes];
  std::memcpy(bytes, random_id_bytes.next_id(), sizeof bytes);
  // Sets the version and variant bits that a version-4 UUID requires and leaves the other 122
  // random. A byte 6 of 0xff becomes 0x4f, and a byte 8 of 0xff becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits: 32
    // digits and 4 hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

void release_thread_crypto_state() {
  // The thread may still ask for ids afterwards: the emptied stock makes the next request draw
  // again, but that also builds up library state that needs another release.
  random_id_bytes.release();
  OPENSSL_thread_stop();
}

Dispatcher::Dispatcher(std::string actor_id, EngineClock clock)
    : actor_id_(std::move(actor_id)), clock_(std::move(clock)) {}

void Dispatcher::register_intent_handler(std::string kind, std::shared_ptr<IntentHandler> handler) {
  handlers_.insert_or_assign(std::move(kind), std::move(handler));
}

std::shared_ptr<IntentHandler> Dispatcher::handler_for(std::string_view kind) const {
  auto found = handlers_.find(kind);
  return found == handlers_.end() ? nullptr : found->second;
}

// Passes no payload to take, because the caller keeps the intent and may read it again.
HandlerOutcome Dispatcher::dispatch(KlRuntime& runtime, const Intent& intent) {
  return route_and_handle(runtime, intent, nullptr);
}

HandlerOutcome Dispatcher::dispatch_giving_payload(KlRuntime& runtime, Intent& intent) {
  return route_and_handle(runtime, intent, &intent.payload);
}

HandlerOutcome Dispatcher::route_and_handle(KlRuntime& runtime, const Intent& intent,
                                            boost::json::object* payload_to_take) {
  // Read once and before anything else, so the row's stamp and its routed_at member carry the same
  // time, and an invalid clock stops the dispatch before any write.
  auto routed_at = js::js_iso_string(clock_());
  if (!routed_at) return HandlerOutcome::refused("dispatch aborted: the clock gave an invalid time value");
  fsl::FslLog& log = *runtime.log;
  const std::string& kind = intent.intent_kind;

  Route route;
  // Tested before the handler table, so a handler registered under "echo" is never reached through
  // a dispatch.
  if (kind == "echo") {
    static const auto echo = std::make_shared<EchoHandler>();
    route = {echo, "builtin:echo", "Built-in echo handler; always available for testing", "builtin"};
  } else {
    std::string registration_key = "meta:handler:" + kind;
    fsl::SharedRow registration = fsl::latest_row_by_key(log.index(), registration_key);
    std::shared_ptr<IntentHandler> handler = handler_for(kind);
    // Only an in-process handler can run; the ledger row changes just how the choice is recorded.
    // For kind "note", a handler with a row is labelled "code:note" and one without "dsl:note",
    // while a row without a handler is refused.
    if (handler && registration) {
      route = {handler, "code:" + kind,
               fmt::format("Code artifact registered at {}; routing to registered code handler", registration_key),
               registration_key};
    } else if (handler) {
      route = {handler, "dsl:" + kind, fmt::format("In-process handler registered at boot for '{}'", kind),
               "in-process:" + kind};
    } else if (registration) {
      // Both paths refuse; a non-empty artifact_ref only selects the message that names the
      // artifact.
      js::ValueView artifact = registration->if_contains("artifact_ref");
      if (artifact && artifact->is_string() && !artifact->get_string().empty()) {
        return HandlerOutcome::refused(fmt::format(
            "handler reconstruction failed for '{}' from {}: this engine runs no handler compiled from a ledger "
            "artifact (the TS runtime loaded it from the recorded source); register an in-process handler for "
            "'{}'",
            kind, std::string_view(artifact->get_string()), kind));
      }
      return HandlerOutcome::refused(fmt::format(
          "Code artifact registered for '{}' but no runtime handler wired. Substitution incomplete.", kind));
    } else if (kind == "classify-by-age" || kind == "summarize") {
      return HandlerOutcome::refused(
          fmt::format("Intent '{}' is AI-handled but no AI handler is configured", kind));
    } else {
      return HandlerOutcome::refused(fmt::format("No handler registered for intent kind '{}'", kind));
    }
  }

  // Room for its own members and the three the log adds (`_seq`, `_prev_hash`, `_hash`),
  // so the row's table is not grown again as it is written. Each member is new, so
  // emplace places it where assignment would.
  fsl::Row trace = fsl::stamped_row("meta:dispatch-trace:" + intent.intent_id, "dispatch-trace", 2, actor_id_,
                                    *routed_at, intent.intent_id, fsl::Epistemic::observed, 13 + 3);
  // Thirteen members at most are added from here on: eleven in every row, plus requester and agent
  // when present. The capacity passed above counts them, so a new member should raise it.
  trace.emplace("intent_id", intent.intent_id);
  trace.emplace("trace_id", intent.trace_id);
  if (intent.parent_intent_id) {
    trace.emplace("parent_intent_id", *intent.parent_intent_id);
  } else {
    // A missing parent is written as an explicit null, whereas a missing requester or agent leaves
    // its member out.
    trace.emplace("parent_intent_id", nullptr);
  }
  trace.emplace("intent_kind", kind);
  boost::json::object envelope;
  envelope.reserve(3);
  envelope.emplace("consistency", consistency_name(intent.consistency));
  envelope.emplace("trust", intent.trust == 0 ? "high" : "low");
  envelope.emplace("latency_tolerance", latency_tolerance_name(intent.latency_tolerance));
  trace.emplace("envelope_snapshot", std::move(envelope));
  trace.emplace("registry_entry_ref", route.registry_ref);
  trace.emplace("handler_chosen", route.label);
  trace.emplace("handler_kind", "code");
  trace.emplace("consistency_honored", true);
  trace.emplace("routing_rationale", route.rationale);
  trace.emplace("routed_at", *routed_at);
  if (intent.requester) trace.emplace("requester", *intent.requester);
  if (intent.agent) {
    boost::json::object agent;
    agent.reserve(2);
    agent.emplace("name", intent.agent->name);
    agent.emplace("version", intent.agent->version);
    trace.emplace("agent", std::move(agent));
  }
  // The write must come before the handler, so that no handler runs without a trace. A failed
  // append is a refusal and not a failure, so dispatch_intent returns it inside a receipt, not as
  // its error.
  if (auto written = gate_write(log, std::move(trace)); !written) {
    return HandlerOutcome::refused(
        "dispatch-trace append failed, intent not dispatched: " + written.error().display());
  }

  // The context refers to the dispatcher's own members and to the runtime, so a handler must not
  // keep it beyond the call.
  HandlerContext context{actor_id_, clock_, runtime, log, payload_to_take};
  return route.handler->handle(intent, context);
}

std::expected<DispatchReceipt, std::string> dispatch_intent(KlRuntime& runtime, std::string_view kind,
                                                            boost::json::object payload,
                                                            const DispatchOptions& options) {
  Intent intent;
  intent.intent_id = random_uuid_v4();
  intent.trace_id = intent.intent_id;
  intent.intent_kind = std::string(kind);
  intent.payload = std::move(payload);
  intent.requester = options.requester;
  // An agent given in the options wins; otherwise the intent takes on the agent that the runtime
  // is currently acting as, if there is one.
  intent.agent = options.agent ? options.agent : runtime.current_agent;
  intent.trust = options.trust;
  intent.consistency = options.consistency;
  intent.latency_tolerance = options.latency_tolerance;

  // The intent is this call's own and only its id is read after the handler: the
  // handler may take values out of its payload.
  HandlerOutcome outcome = runtime.dispatcher.dispatch_giving_payload(runtime, intent);
  // The message is copied because its view points into the local outcome. The trace row stays on
  // the ledger even though the caller gets only an error without the intent id.
  if (outcome.is_failed()) return std::unexpected(std::string(outcome.message()));
  return DispatchReceipt{std::move(intent.intent_id), std::move(outcome)};
}

}  // namespace ovik_kl::core
