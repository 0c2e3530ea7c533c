#pragma once
// The model calls of the three read stages, and the stage records the read driver is
// given. A call takes the `StageCall` its own stage built (any other input is a broken
// invariant), runs the one stage call with its single second ask, and answers the
// model worker's result (`ai::WorkerResult`: a response or a model-call error) as the
// pipeline's answer. A model failure is a result like any other: the call task itself
// fails only when it is broken.
//
// The claims call looks once more when its first answer left commitment sentences of
// the mails without a claim: one further ask over those sentences, whose claims and
// markers are added to the first answer's. The first answer stands whenever that look
// cannot be made, fails or gives nothing usable.
//
// Calls run on the pipeline's call workers with no lock held; they touch the read's
// state only to count, under its mutex.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/d2/read/read_pipeline.hpp"
#include "kl/d2/read/read_stages.hpp"

namespace ovik_kl::d2 {

/// How a call reaches the runtime for its trace rows; null: the engine's own host.
using CallHost = std::shared_ptr<ai::RuntimeHost>;

/// The call tasks: the stage call of one batch; the claims task with its coverage
/// re-ask. `read` keeps the batch alive; `host` must not be null.
boost::asio::awaitable<CallOutcome> identity_call_task(std::shared_ptr<ProspectRead> read, StageCall call,
                                                       std::size_t batch, CallHost host);
boost::asio::awaitable<CallOutcome> claims_call_task(std::shared_ptr<ProspectRead> read, StageCall call,
                                                     std::size_t batch, CallHost host);
boost::asio::awaitable<CallOutcome> joins_call_task(std::shared_ptr<ProspectRead> read, StageCall call,
                                                    std::size_t batch, CallHost host);

/// The merged answer of a claims call and its coverage re-ask: the first answer's
/// object with "claims" the first's claims then the second's, and "markers" likewise (a
/// missing or non-array value counts as empty), stringified into the content; token
/// counts summed; every other field the first's.
ai::WorkerAnswer merge_coverage_answer(const ai::WorkerAnswer& first, const boost::json::object& first_object,
                                       const boost::json::object& second_object, const ai::WorkerAnswer& second);

/// The call operations as the pipeline takes them. Each checks that its input is its
/// own stage's `StageCall` ("the identity build's own input", "the claims build's own
/// input", "the joins build's own input" otherwise) and copies what the call needs into
/// its task.
PipelineStage::Call make_identity_call(std::shared_ptr<ProspectRead> read, CallHost host = nullptr);
PipelineStage::Call make_claims_call(std::shared_ptr<ProspectRead> read, CallHost host = nullptr);
PipelineStage::Call make_joins_call(std::shared_ptr<ProspectRead> read, CallHost host = nullptr);

/// The three stage factories of the read (build and call; apply from the stage
/// answers), for the driver's operations table.
StageFactory identity_stage_factory();
StageFactory claims_stage_factory();
StageFactory joins_stage_factory();

}  // namespace ovik_kl::d2
