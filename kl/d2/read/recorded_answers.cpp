#include "kl/d2/read/recorded_answers.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/ai/answers.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/trace_rows.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/read/read_stages.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

constexpr std::string_view kModelCallKeyPrefix = "meta:model-call:";
constexpr std::string_view kBatchAbstentionPrefix = "identity:";

// The prompt ref the trace rows file the call's messages under: the same messages the
// worker sends, hashed by the trace rows' own rule.
std::string prompt_ref_of(const ai::WorkerCall& call, const ai::WorkerConfig& worker) {
  ai::CallDescription description;
  description.model = worker.model;
  description.messages = {{ai::ModelRole::system, call.system}, {ai::ModelRole::user, call.user}};
  const bool openai = worker.client == nullptr || worker.client->is_openai_compatible();
  return ai::trace_prompt_hash(std::move(description), openai).prompt_ref;
}

// The `_seq` of the last batch abstention filed under the intent before `rows_before`
// (its row, or its retry count when the row stood already), or 0: the answers recorded
// before it were turned into that abstention.
std::uint64_t last_batch_abstention(const fsl::FslIndex& index, std::string_view intent_id,
                                    std::uint64_t rows_before) {
  std::uint64_t last = 0;
  for (const fsl::SharedRow& row : index.rows_for_intent(intent_id)) {
    const std::uint64_t seq = fsl::row_seq(*row);
    const std::string_view kind = fsl::row_schema(*row);
    if (seq > rows_before || (kind != "abstention" && kind != "abstention-retry")) continue;
    if (fsl::row_field_text(*row, "subject").starts_with(kBatchAbstentionPrefix)) last = std::max(last, seq);
  }
  return last;
}

}  // namespace

std::optional<std::uint64_t> unfinished_read_stages(const fsl::FslIndex& index) {
  const std::uint64_t stamped = fsl::max_seq_of_schema(index, "identity-pass");
  const std::string_view identity = stage_operation(ReadStageKind::identity);
  std::optional<std::uint64_t> first;
  for (std::uint64_t version : fsl::known_schema_versions("ai-prompt")) {
    const std::span<const fsl::SharedRow> prompts = index.rows_of_schema_version("ai-prompt", version);
    // The prompts stand in ledger order: those after the newest stamp are the last ones.
    auto after =
        std::ranges::upper_bound(prompts, stamped, {}, [](const fsl::SharedRow& row) { return fsl::row_seq(*row); });
    for (; after != prompts.end(); ++after) {
      if (fsl::row_field_text(**after, "intent_kind") != identity) continue;
      const std::uint64_t seq = fsl::row_seq(**after);
      if (!first || seq < *first) first = seq;
      break;
    }
  }
  return first;
}

std::optional<ai::WorkerAnswer> RecordedAnswers::take(const core::KlRuntime& runtime, const ai::WorkerCall& call,
                                                      const ai::WorkerConfig& worker) {
  const fsl::FslIndex& index = runtime.log->index();
  const std::string& intent_id = call.request.intent_id;
  // Most calls of most reads have never been made before: one key lookup tells, before
  // the prompt is hashed.
  const std::span<const fsl::SharedRow> calls = index.rows_for_key(std::string(kModelCallKeyPrefix) + intent_id);
  if (calls.empty() || fsl::row_seq(*calls.front()) > rows_before_) return std::nullopt;

  // The prompt row is written once per text, by the first call that sent it; the call
  // rows below name the model of each call.
  const std::string prompt_ref = prompt_ref_of(call, worker);
  const fsl::SharedRow prompt = fsl::latest_row_by_key(index, prompt_ref);
  if (prompt == nullptr || fsl::row_seq(*prompt) > rows_before_ ||
      fsl::row_field_text(*prompt, "intent_kind") != call.request.intent_kind)
    return std::nullopt;

  const std::uint64_t abstained = last_batch_abstention(index, intent_id, rows_before_);
  std::vector<std::string> answers;
  for (const fsl::SharedRow& row : calls) {
    const std::uint64_t seq = fsl::row_seq(*row);
    if (seq > rows_before_) break;
    if (seq < abstained) continue;
    if (fsl::row_field_text(*row, "prompt_ref") != prompt_ref || fsl::row_field_text(*row, "model") != worker.model ||
        fsl::row_field_text(*row, "parse_status") != "ok")
      continue;
    answers.push_back(fsl::row_field_text(*row, "response_ref"));
  }

  std::string response_ref;
  {
    std::lock_guard held(mutex_);
    std::size_t& taken = taken_[prompt_ref];
    if (taken >= answers.size()) return std::nullopt;
    response_ref = std::move(answers[taken]);
    ++taken;
  }
  // The response's key hashes its text with the intent: every row under it holds it.
  const std::span<const fsl::SharedRow> responses = index.rows_for_key(response_ref);
  if (responses.empty() || fsl::row_seq(*responses.front()) > rows_before_) return std::nullopt;
  const js::ValueView raw = responses.front()->if_contains("raw_response");
  if (raw == nullptr || !raw->is_string()) return std::nullopt;

  const bool openai = worker.client == nullptr || worker.client->is_openai_compatible();
  std::expected<ai::ModelResponse, ai::AiError> read = ai::parse_raw_response(
      intent_id, openai, runtime.clock, ai::raw_response_record(200, std::string(raw->get_string())));
  if (!read || read->error || read->parse_status != ai::ParseStatus::ok) return std::nullopt;
  std::string text = ai::strip_think_blocks(read->content);
  return ai::WorkerAnswer{std::move(*read), std::move(text)};
}

boost::asio::awaitable<ai::WorkerResult> recorded_or_model_call(ai::WorkerCall call, ai::WorkerConfig worker,
                                                                std::shared_ptr<ai::RuntimeHost> host,
                                                                std::shared_ptr<RecordedAnswers> recorded) {
  if (recorded && host) {
    auto found =
        ai::run_on_host(*host, [&](core::KlRuntime& runtime) { return recorded->take(runtime, call, worker); });
    // A host that refuses (the engine stopped) leaves the call to the worker, which
    // answers the stop as it answers every call.
    if (found && *found) co_return std::move(**found);
  }
  co_return co_await ai::run_model_call(std::move(call), std::move(worker), std::move(host));
}

}  // namespace ovik_kl::d2
