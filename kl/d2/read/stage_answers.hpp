#pragma once
// The answers of the three read stages: what one model outcome for one batch means, and
// what it is handed to. A failed call leaves the batch's mails pending or abstains them;
// an answer cut off by the answer limit, or one without a usable JSON object, is logged
// (and, for claims and joins, abstained); a usable answer goes to the appliers of its
// stage: markers and merges (identity), markers, claims and tensions (claims), joins
// and contradictions (joins). Each stage's apply also prints the stage's progress line
// once, after the last batch, to standard output; every other line of the read goes to
// standard error.
//
// What must hold:
// - Parsing is strict about the top level only: the identity answer needs a "markers"
//   (or "merges") array, the claims answer an object that is empty or names one of its
//   sections, the joins answer any object; the items inside are the appliers' to check.
// - An identity answer that is unusable never abstains: the claims stage still reads the
//   batch with its header people. A joins failure never abstains a mail and never keeps
//   one pending; it is counted and logged.
// - Only a failed ledger write is an apply's error; it is left in the read's error slot
//   (`set_stage_outcome`) so the read can report it in full.
// - Lock order: the engine lock (the pipeline holds it around every apply), the read's
//   mutex, then the batch's mutex.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kl/ai/answers.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/d2/read/read_pipeline.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/read/read_state.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// A response with more output tokens than this leaves a usage line.
inline constexpr double kUsageLineTokens = 100;

/// What one parser gives: success, or the first failed ledger write.
using StageAnswerResult = std::expected<void, core::GateError>;

/// The first `kAnswerExcerptUnits` UTF-16 code units of an answer text (a pair cut in
/// two ends in U+FFFD).
std::string answer_excerpt(std::string_view text);

/// The usage line of a long answer, without its line feed, or none when the response
/// has at most `kUsageLineTokens` output tokens: "d2 read/<stage>: <mails> mails,
/// in=<in> out=<out>[ reasoning=<r>] finish=<finish or undefined>[ provider=<p>]",
/// numbers as ECMAScript writes them.
std::optional<std::string> call_usage_line(std::string_view stage, std::size_t mail_count,
                                           const ai::ModelResponse& response);

/// Writes `call_usage_line` to standard error when there is one.
void report_call_usage(std::string_view stage, std::size_t mail_count, const ai::ModelResponse& response);

/// Writes "d2 read/identity: batch <first ref slug>: <message>; claims read with the
/// header people" to standard error.
void report_identity_unusable(const ReadBatch& batch, std::string_view message);

/// The stage's progress line, without its line feed: "d2 read: stage 1/3 identity —
/// <n> threads, <s>s", "d2 read: stage 2/3 claims — <n> threads, <s>s" or "d2 read:
/// stage 3/3 joins — <n> calls, <s>s", <s> in seconds with one digit after the point.
std::string stage_progress_line(ReadStageKind stage, std::uint64_t count, double seconds);

/// Under the engine lock, the outcome of batch `batch`'s identity call. No input: the
/// build asked for nothing, so nothing is done.
StageAnswerResult parse_identity_answer(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch,
                                        const std::optional<PipelineInput>& input,
                                        const std::optional<CallOutcome>& outcome);

/// Under the engine lock, the outcome of batch `batch`'s claims call.
StageAnswerResult parse_claims_answer(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch,
                                      const std::optional<PipelineInput>& input,
                                      const std::optional<CallOutcome>& outcome);

/// Under the engine lock, the outcome of batch `batch`'s joins call.
StageAnswerResult parse_joins_answer(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch,
                                     const std::optional<PipelineInput>& input,
                                     const std::optional<CallOutcome>& outcome);

/// The applies as the pipeline takes them, each over one prospect's read: the stage's
/// parser, then, after the last batch, the stage's progress line on standard output. A
/// parser's write error is stored with `set_stage_outcome` and its text returned.
PipelineStage::Apply identity_stage_apply(std::shared_ptr<ProspectRead> read);
PipelineStage::Apply claims_stage_apply(std::shared_ptr<ProspectRead> read);
PipelineStage::Apply joins_stage_apply(std::shared_ptr<ProspectRead> read);

}  // namespace ovik_kl::d2
