#pragma once
// How an act, and every writer that speaks for the owner, hands one intent to the
// dispatcher.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/dispatcher.hpp"

namespace ovik_kl::engine {

/// Dispatches one intent as every act does: the given requester, no agent (so the
/// runtime's current agent is the intent's), trust 0, eventual consistency, medium
/// latency tolerance. Answers what the dispatcher answers: the failure text of a handler
/// that failed, or the receipt.
std::expected<core::DispatchReceipt, std::string> submit_intent(core::KlRuntime& runtime, std::string_view kind,
                                                                boost::json::object payload,
                                                                std::optional<std::string_view> requester);

}  // namespace ovik_kl::engine
