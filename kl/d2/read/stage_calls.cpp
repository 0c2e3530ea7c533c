/*
 * Turns the input a stage's build produced into a coroutine that asks the model and wraps the
 * worker's result for the pipeline. The make functions settle the host once and return lambdas
 * that check the input and copy it into a task. Identity and joins share one task body, while
 * claims passes its result through a coverage look that compares the claims' quotes with the
 * mails, asks about the sentences left over and merges the reply. Tasks share the read and lock
 * its state just long enough to raise a counter.
 */
#include "kl/d2/read/stage_calls.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kl/ai/extraction.hpp"
#include "kl/ai/stderr_line.hpp"
#include "kl/d2/commitments/commitment_sentences.hpp"
#include "kl/d2/read/stage_answers.hpp"
#include "kl/d2/read/stage_call.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// A host passed in wins and the engine is then not looked at, so a read without an engine can
// still run with a given host.
CallHost host_for(const ProspectRead& read, CallHost host) {
  if (host) return host;
  if (!read.engine) throw InternalFault("a read's calls reach its engine");
  // Every call's apply follows it as one gate batch, and the read syncs what is left
  // when it ends: the trace rows wait for that commit instead of a data sync each.
  return ai::engine_runtime_host(read.engine, true);
}

// The reference points into `read.batches`, so a task may use it across its awaits only while it
// holds the read and the vector is left alone.
const ReadBatch& call_batch(const ProspectRead& read, std::size_t batch) {
  if (batch >= read.batches.size()) throw InternalFault("a stage is called only for a batch of the read");
  return read.batches[batch];
}

// The result goes in whole, error included, so whoever unpacks the `std::any` has to ask for
// exactly `ai::WorkerResult`.
CallOutcome outcome_of(ai::WorkerResult result) { return CallOutcome(std::any(std::move(result))); }

// The claims of a first answer that may get a second look: a non-empty array holding
// at least one object; none otherwise.
const boost::json::array* lookable_claims(const boost::json::object& answer) {
  // The result points into `answer`, which must outlive it. `["x"]` gives null, while `["x", {}]`
  // gives the whole array, the string included.
  const boost::json::value* claims = answer.if_contains("claims");
  if (!claims || !claims->is_array() || claims->as_array().empty()) return nullptr;
  const boost::json::array& items = claims->as_array();
  bool any_object = std::ranges::any_of(items, [](const boost::json::value& item) { return item.is_object(); });
  return any_object ? &items : nullptr;
}

// Returns a copy, so callers can append to it without touching `object`.
boost::json::array array_member(const boost::json::object& object, std::string_view key) {
  js::ValueView value = object.if_contains(key);
  return value && value->is_array() ? value->as_array().to_json() : boost::json::array{};
}

// The coverage re-ask of a claims answer; the first answer when it does not apply,
// cannot be made, fails or gives nothing usable. An answer that follows a length stop
// never gets one: the batch already had its second send.
boost::asio::awaitable<ai::WorkerResult> with_second_look(std::shared_ptr<ProspectRead> read, StageCall call,
                                                          std::size_t batch, CallHost host, StageCallResult asked) {
  ai::WorkerResult first = std::move(asked.result);
  // Both length checks are needed: the flag tells of the first send even when the second one
  // finished, and the response tells of the send in hand.
  if (!first || asked.first_stopped_on_length || stopped_on_length(first->response)) co_return first;
  std::optional<boost::json::object> first_object = answer_object(*first);
  if (!first_object) co_return first;
  const boost::json::array* claims = lookable_claims(*first_object);
  if (!claims) co_return first;

  const ReadBatch& mails = call_batch(*read, batch);
  // The quotes of the claims already made decide which sentences still count as open; with none
  // open, nothing is sent or counted.
  std::vector<UncoveredSentence> uncovered = commitment_sentences(mails.prompt_mails, collect_row_quotes(*claims));
  if (uncovered.empty()) co_return first;

  std::vector<CoverageSentence> sentences;
  sentences.reserve(uncovered.size());
  for (UncoveredSentence& sentence : uncovered) {
    sentences.push_back({std::move(sentence.artifact_ref), std::move(sentence.sentence)});
  }
  // The budget is asked again for the new texts, because the added sentences can make a prompt
  // that fit before too long.
  PromptTexts reask = claims_coverage_prompt(PromptTexts{call.system, call.user}, sentences);
  if (!reading_budget(reask.system, reask.user)) co_return first;

  double estimate = (static_cast<double>(js::utf16_length(reask.system)) +
                     static_cast<double>(js::utf16_length(reask.user))) *
                    kTokensPerUnit;
  // With 900.7 tokens left this gives 900, and an answer limit of 600 lowers it to 600.
  double room = std::floor(kContextCeiling - estimate);
  if (call.answer_limit) room = std::min(room, static_cast<double>(*call.answer_limit));
  // Applied last, so the floor overrides both the answer limit and a shortage of room; a negative
  // remainder would otherwise reach the unsigned cast below.
  room = std::max(room, static_cast<double>(kAnswerFloor));

  {
    // The block releases the lock before the note is written and the model awaited. Counting ahead
    // of the send means a look that fails is counted too.
    auto held = read->read->state.lock();
    ++read->read->state.second_looks;
  }
  // `front` needs a batch with a mail; `stage_call` has already thrown for an empty one by the
  // time its answer gets here.
  std::string batch_slug = slug_keep_case(mails.refs.front());
  ai::write_progress_note(fmt::format("d2 read/claims: batch {}: {} sentences without a claim; asked once more",
                                      batch_slug, sentences.size()));

  ai::WorkerCall second_call;
  second_call.max_tokens = static_cast<std::uint64_t>(room);
  second_call.system = std::move(reask.system);
  second_call.user = std::move(reask.user);
  second_call.request = call.request;
  ai::WorkerResult second =
      co_await recorded_or_model_call(std::move(second_call), read->worker, host, read->read->recorded);
  if (!second) {
    ai::write_stderr_line(fmt::format("d2 read/claims: batch {}: the second look failed; the first answer stands: {}",
                                      batch_slug, error_excerpt(second.error())));
    co_return first;
  }
  // A cut-off second answer is dropped whole, even when JSON can be read from it; its token counts
  // are not added to the first's either.
  if (stopped_on_length(second->response)) co_return first;
  std::optional<boost::json::object> second_object = answer_object(*second);
  if (!second_object) co_return first;
  co_return merge_coverage_answer(*first, *first_object, *second_object, *second);
}

boost::asio::awaitable<CallOutcome> run_stage_call(std::shared_ptr<ProspectRead> read, StageCall call,
                                                   std::size_t batch, CallHost host) {
  const ReadBatch& mails = call_batch(*read, batch);
  // `stage_call` borrows this call and the batch until it completes, so both must stay alive
  // across the await: one in this frame, the other through `read`.
  ai::WorkerCall worker_call = call.worker_call();
  StageCallResult asked =
      co_await stage_call(read_stage_name(call.stage), read->read->state, mails, worker_call, read->worker, host,
                          read->read->recorded);
  co_return outcome_of(std::move(asked.result));
}

// The check every call operation makes before it copies its input into a task.
const StageCall& own_input(const PipelineInput& input, ReadStageKind stage, std::string_view fault) {
  // The reference returned points into `input`, so the caller has to copy the call before the
  // input goes away.
  const StageCall* call = own_stage_call(input, stage);
  if (!call) throw InternalFault(std::string(fault));
  return *call;
}

}  // namespace

ai::WorkerAnswer merge_coverage_answer(const ai::WorkerAnswer& first, const boost::json::object& first_object,
                                       const boost::json::object& second_object, const ai::WorkerAnswer& second) {
  // Starting from a copy keeps the first answer's other sections; those of the second answer
  // besides claims and markers are left out.
  boost::json::object merged = first_object;
  // Order is kept and repeated items stay: claims [a] and [b, c] become [a, b, c].
  boost::json::array claims = array_member(first_object, "claims");
  for (js::ValueView claim : array_member(second_object, "claims")) claims.push_back(claim.to_json());
  boost::json::array markers = array_member(first_object, "markers");
  for (js::ValueView marker : array_member(second_object, "markers")) markers.push_back(marker.to_json());
  merged["claims"] = std::move(claims);
  merged["markers"] = std::move(markers);

  ai::WorkerAnswer answer = first;
  // `content` and `text` must both carry the merged JSON, since `answer_object` reads `text`.
  answer.response.content = js::js_stringify(merged);
  answer.text = answer.response.content;
  // Input counts of 1000 and 200 become 1200, so the cost of both sends shows in one answer.
  answer.response.tokens_in = first.response.tokens_in + second.response.tokens_in;
  answer.response.tokens_out = first.response.tokens_out + second.response.tokens_out;
  return answer;
}

boost::asio::awaitable<CallOutcome> identity_call_task(std::shared_ptr<ProspectRead> read, StageCall call,
                                                       std::size_t batch, CallHost host) {
  co_return co_await run_stage_call(std::move(read), std::move(call), batch, std::move(host));
}

boost::asio::awaitable<CallOutcome> joins_call_task(std::shared_ptr<ProspectRead> read, StageCall call,
                                                    std::size_t batch, CallHost host) {
  co_return co_await run_stage_call(std::move(read), std::move(call), batch, std::move(host));
}

boost::asio::awaitable<CallOutcome> claims_call_task(std::shared_ptr<ProspectRead> read, StageCall call,
                                                     std::size_t batch, CallHost host) {
  const ReadBatch& mails = call_batch(*read, batch);
  ai::WorkerCall worker_call = call.worker_call();
  StageCallResult first =
      co_await stage_call("claims", read->read->state, mails, worker_call, read->worker, host, read->read->recorded);
  // `call` is moved on only now, after the first send; the look needs its texts, limit and request
  // for the re-ask.
  ai::WorkerResult result = co_await with_second_look(read, std::move(call), batch, host, std::move(first));
  co_return outcome_of(std::move(result));
}

PipelineStage::Call make_identity_call(std::shared_ptr<ProspectRead> read, CallHost host) {
  // Settled before `read` is moved into the lambda. With neither host nor engine this throws here,
  // before a batch is called.
  host = host_for(*read, std::move(host));
  return [read = std::move(read), host = std::move(host)](const PipelineInput& input, std::size_t batch) {
    // A wrong input throws straight from the lambda, not at the await. The task takes its
    // parameters by value, so neither the input nor the lambda has to outlive this call.
    const StageCall& call = own_input(input, ReadStageKind::identity, "the identity build's own input");
    return identity_call_task(read, call, batch, host);
  };
}

PipelineStage::Call make_claims_call(std::shared_ptr<ProspectRead> read, CallHost host) {
  host = host_for(*read, std::move(host));
  return [read = std::move(read), host = std::move(host)](const PipelineInput& input, std::size_t batch) {
    const StageCall& call = own_input(input, ReadStageKind::claims, "the claims build's own input");
    return claims_call_task(read, call, batch, host);
  };
}

PipelineStage::Call make_joins_call(std::shared_ptr<ProspectRead> read, CallHost host) {
  host = host_for(*read, std::move(host));
  return [read = std::move(read), host = std::move(host)](const PipelineInput& input, std::size_t batch) {
    const StageCall& call = own_input(input, ReadStageKind::joins, "the joins build's own input");
    return joins_call_task(read, call, batch, host);
  };
}

StageFactory identity_stage_factory() {
  StageFactory factory;
  factory.build = [](std::shared_ptr<ProspectRead> read) { return make_identity_build(std::move(read)); };
  // No host is passed, so the engine's own is used and the read must have its engine when this
  // runs.
  factory.call = [](std::shared_ptr<ProspectRead> read) { return make_identity_call(std::move(read)); };
  factory.apply = [](std::shared_ptr<ProspectRead> read) { return identity_stage_apply(std::move(read)); };
  return factory;
}

StageFactory claims_stage_factory() {
  StageFactory factory;
  factory.build = [](std::shared_ptr<ProspectRead> read) { return make_claims_build(std::move(read)); };
  factory.call = [](std::shared_ptr<ProspectRead> read) { return make_claims_call(std::move(read)); };
  factory.apply = [](std::shared_ptr<ProspectRead> read) { return claims_stage_apply(std::move(read)); };
  return factory;
}

StageFactory joins_stage_factory() {
  StageFactory factory;
  factory.build = [](std::shared_ptr<ProspectRead> read) { return make_joins_build(std::move(read)); };
  factory.call = [](std::shared_ptr<ProspectRead> read) { return make_joins_call(std::move(read)); };
  factory.apply = [](std::shared_ptr<ProspectRead> read) { return joins_stage_apply(std::move(read)); };
  return factory;
}

}  // namespace ovik_kl::d2
