#pragma once
// The two pieces around every model call a stage makes: the intent that names the call
// (so its trace rows can be found from the stage and the intent), and the one rule by
// which a stage finds the JSON value in the model's answer text.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::ai {

/// The intent that names one model call: its own id, the stage's trace id, the
/// operation's kind and the stage's payload.
using ModelCallRequest = core::Intent;

/// intent id and kind as given, trace id and parent the stage id, eventual consistency,
/// high latency tolerance, no requester.
ModelCallRequest build_model_call_request(std::string_view trace_id, std::string_view intent_id,
                                          std::string_view intent_kind, boost::json::object payload);

/// The JSON value of an answer: the first fenced block's body (or the whole text), then
/// its first balanced object, else its first balanced array, else the trimmed text,
/// parsed as one value. Only the first candidate is tried; none when it does not parse.
std::optional<boost::json::value> extract_json_answer(std::string_view text);

}  // namespace ovik_kl::ai
