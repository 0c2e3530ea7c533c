#pragma once
// The model call of one batch of one read stage. The answer is looked at once: when it
// was cut off by the token limit or holds no JSON value, the operator is told on the
// standard error stream, the second ask is counted in the read state and the very same
// call is sent again; whatever that answers is the result. There is never a third send.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/d2/read/read_state.hpp"
#include "kl/d2/read/recorded_answers.hpp"

namespace ovik_kl::d2 {

/// Whether the model stopped because the answer reached its token limit.
bool stopped_on_length(const ai::ModelResponse& response);

/// The answer's JSON object; an answer whose JSON value is no object, or that holds none,
/// gives nothing.
std::optional<boost::json::object> answer_object(const ai::WorkerAnswer& answer);

/// What a stage call answers: the last send's result unchanged, and whether the first
/// answer stopped on length. The claims call needs the latter: a batch whose first
/// answer ran out of room gets no coverage re-ask, whatever the second send answered.
struct StageCallResult {
  ai::WorkerResult result;
  bool first_stopped_on_length = false;
};

/// Sends a copy of `call` through the read's worker and, when its answer stopped on
/// length or holds no JSON, a fresh copy once more; answers the last send's result
/// unchanged. `stage` is a static text ("identity", "claims", "joins"); `state`,
/// `batch` and `call` are borrowed until the task completes. Only the batch's first ref
/// is read, and a batch without one is an internal fault. `state`'s mutex is taken
/// only around the count of second asks. Each send takes the next answer `recorded`
/// holds for the call before it asks the model.
boost::asio::awaitable<StageCallResult> stage_call(std::string_view stage, ReadState& state, const ReadBatch& batch,
                                                    const ai::WorkerCall& call, ai::WorkerConfig worker,
                                                    std::shared_ptr<ai::RuntimeHost> host,
                                                    std::shared_ptr<RecordedAnswers> recorded = nullptr);

}  // namespace ovik_kl::d2
