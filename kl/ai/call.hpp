#pragma once
// One attempt of the model-call worker: reads the engine clock, records the prompt,
// asks the client, reads the answer and records the response, the trace summary and the
// call record, so every attempt leaves its trace before its result reaches the worker.
// Each ledger step is one hold of the engine lock; the call yields between steps.
//
// A guard armed once the prompt is recorded makes an attempt dropped half-way (the
// worker's deadline, a cancelled pass) still leave a response and its cost rows. The
// attempt counts as dropped when its task is cancelled before the provider's answer
// arrived; once the answer is in, the remaining rows are written whatever cancellation
// follows (the awaiting task must not throw on cancelled awaits for that; the worker
// runs each attempt so).

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/answers.hpp"
#include "kl/ai/host.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/ai/trace_rows.hpp"

namespace ovik_kl::ai {

/// What the worker hands to one attempt.
struct CallRecord {
  CallDescription call;
  std::shared_ptr<const ModelClient> client;
  std::shared_ptr<RuntimeHost> host;
};

/// The failure text the rows of an abandoned attempt record.
inline constexpr std::string_view kAbandonedCall = "Error: the call was abandoned before its answer was recorded";

/// The attempt. Its result: the provider's or transport's error when the answer holds
/// one (rows written all the same); else the first failed row write as `AiError::Other`;
/// else the response. A cancelled attempt ends by throwing operation_aborted after its
/// guard recorded it.
boost::asio::awaitable<std::expected<ModelResponse, AiError>> traced_model_call(CallRecord record);

}  // namespace ovik_kl::ai
