#include "kl/d2/read/stage_call.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "kl/ai/extraction.hpp"
#include "kl/ai/stderr_line.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/number.hpp"

namespace ovik_kl::d2 {
namespace {


// The note that announces the second ask, or none when the first answer stands. A
// cut-off answer is asked again even when its text holds JSON, so length comes first.
std::optional<std::string> second_ask_note(std::string_view stage, std::string_view first_ref,
                                           const ai::WorkerAnswer& answer) {
  if (stopped_on_length(answer.response))
    return fmt::format("d2 read/{}: batch {} stopped on length after {} tokens; asked once more", stage,
                       slug_keep_case(first_ref), js::js_number_to_string(answer.response.tokens_out));
  if (ai::extract_json_answer(answer.text)) return std::nullopt;
  return fmt::format("d2 read/{}: batch {} answered without JSON; asked once more", stage, slug_keep_case(first_ref));
}

}  // namespace

bool stopped_on_length(const ai::ModelResponse& response) {
  return response.finish_reason && *response.finish_reason == "length";
}

std::optional<boost::json::object> answer_object(const ai::WorkerAnswer& answer) {
  std::optional<boost::json::value> value = ai::extract_json_answer(answer.text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

boost::asio::awaitable<StageCallResult> stage_call(std::string_view stage, ReadState& state, const ReadBatch& batch,
                                                    const ai::WorkerCall& call, ai::WorkerConfig worker,
                                                    std::shared_ptr<ai::RuntimeHost> host,
                                                    std::shared_ptr<RecordedAnswers> recorded) {
  if (batch.refs.empty()) throw InternalFault("a stage call is made only for a batch that holds a mail");

  // Each call is made in its own statement and then awaited: GCC 12 destroys the
  // argument copies of a call made inside the co_await expression twice.
  auto first_call = recorded_or_model_call(call, worker, host, recorded);
  ai::WorkerResult first = co_await std::move(first_call);
  if (!first) co_return StageCallResult{std::move(first)};
  std::optional<std::string> note = second_ask_note(stage, batch.refs.front(), *first);
  if (!note) co_return StageCallResult{std::move(first)};
  const bool length_stop = stopped_on_length(first->response);

  {
    auto held = state.lock();
    ++state.second_asks;
  }
  ai::write_progress_note(*note);
  auto second_call = recorded_or_model_call(call, std::move(worker), std::move(host), std::move(recorded));
  ai::WorkerResult second = co_await std::move(second_call);
  co_return StageCallResult{std::move(second), length_stop};
}

}  // namespace ovik_kl::d2
