/*
 * Builds one fixed set of dispatch options around the caller's kind and payload and gives back the
 * core dispatcher's answer unchanged.
 */
#include "kl/runtime/intents.hpp"

#include <utility>

namespace ovik_kl::engine {

std::expected<core::DispatchReceipt, std::string> submit_intent(core::KlRuntime& runtime, std::string_view kind,
                                                                boost::json::object payload,
                                                                std::optional<std::string_view> requester) {
  core::DispatchOptions options;
  // With no requester given, the field keeps whatever default DispatchOptions gives it.
  if (requester) options.requester = std::string(*requester);
  options.trust = 0;
  options.consistency = core::Consistency::eventual;
  options.latency_tolerance = core::LatencyTolerance::medium;
  return core::dispatch_intent(runtime, kind, std::move(payload), options);
}

}  // namespace ovik_kl::engine
