#include "kl/d2/read/stage_answers.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include "kl/ai/extraction.hpp"
#include "kl/ai/stderr_line.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/claims/claim_tensions.hpp"
#include "kl/d2/commitments/commitment_joins.hpp"
#include "kl/d2/identity/answer_markers.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/read/batching.hpp"
#include "kl/d2/read/claims_apply.hpp"
#include "kl/d2/read/known_view_keeper.hpp"
#include "kl/d2/read/unreadable_answer.hpp"
#include "kl/d2/read/progress_output.hpp"
#include "kl/d2/read/stage_call.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/number.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

std::atomic<int> progress_fd{STDOUT_FILENO};

// Progress lines are the read's only lines on standard output; each goes out in one
// write so lines of concurrent reads never interleave. A program that keeps standard
// output for its answers has them sent as progress notes instead, which go to standard
// error unless it routes them (kl/ai/stderr_line.hpp).
void write_progress_line(std::string_view line) {
  if (progress_fd.load() == STDERR_FILENO) {
    ai::write_progress_note(line);
    return;
  }
  static std::mutex mutex;
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(mutex);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(progress_fd.load(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

ReadBatch& batch_at(ProspectRead& read, std::size_t batch) {
  if (batch >= read.batches.size()) throw InternalFault("the read pipeline applied a batch it does not have");
  return read.batches[batch];
}

std::string first_ref_slug(const ReadBatch& batch) {
  if (batch.refs.empty()) throw InternalFault("a stage answer belongs to a batch that holds a mail");
  return slug_keep_case(batch.refs.front());
}

const StageCall& own_call(const PipelineInput& input, ReadStageKind stage) {
  const StageCall* call = own_stage_call(input, stage);
  if (call == nullptr) throw InternalFault("this stage's own build");
  return *call;
}

// The worker's result the call left, or none for a call task that ended in a failure
// text (the driver has already counted that failure). Anything else is not this stage's
// call.
const ai::WorkerResult* own_result(const std::optional<CallOutcome>& outcome) {
  if (!outcome) throw InternalFault("this stage's own call");
  if (!outcome->has_value()) return nullptr;
  const ai::WorkerResult* result = std::any_cast<ai::WorkerResult>(&**outcome);
  if (result == nullptr) throw InternalFault("this stage's own call");
  return result;
}

std::string length_stop(std::string_view what, const ai::ModelResponse& response) {
  return fmt::format("{} truncated: length-stop after {} completion tokens", what,
                     js::js_number_to_string(response.tokens_out));
}

// Lowers the mails still to read by the batch's mail count; the hook hears the new
// count after the read's mutex is released (applies run one at a time, so the counts
// it hears stay in order).
void lower_pending(ProspectRead& read, const ReadBatch& batch) {
  std::uint64_t remaining = 0;
  {
    auto held = read.read->state.lock();
    remaining = read.read->state.lower_remaining(batch.refs.size());
  }
  if (read.progress) read.progress(remaining);
}

// A call task that ended in a failure text: the driver counted it as failed, so the
// mails stay pending; the operator hears which batch.
void report_broken_call(ReadStageKind stage, const ReadBatch& batch, std::string_view failure) {
  ai::write_stderr_line(fmt::format("d2 read/{}: batch {} failed after retries; {} mails stay pending: {}",
                                    read_stage_name(stage), first_ref_slug(batch), batch.refs.size(),
                                    utf16_slice_text(failure, kErrorExcerptUnits)));
}

void report_joins_unanswered(ProspectRead& read, const ReadBatch& batch, std::string_view excerpt) {
  {
    auto held = read.read->state.lock();
    ++read.read->state.joins_unanswered;
  }
  ai::write_stderr_line(
      fmt::format("d2 read/joins: batch {} failed after retries; its new commitments keep their own rows: {}",
                  first_ref_slug(batch), excerpt));
}

core::OrderedTextSet known_slugs(const StageCall& call) {
  core::OrderedTextSet slugs;
  for (const KnownEntry& entry : call.known) slugs.insert(entry.slug);
  return slugs;
}

// With the read's mutex and the batch's mutex held: the markers (and merges) of an
// answer, with the batch's named slugs extended.
StageAnswerResult apply_answer_markers(core::KlRuntime& runtime, ProspectRead& read, ReadBatch& batch,
                                       const StageCall& call, const json::object& answer) {
  ReadStart& start = read.read->start;
  core::OrderedTextSet named;
  for (const std::string& slug : batch.named_slugs) named.insert(slug);
  GroundingTexts sources(start.source_texts);
  MarkerStep applied =
      apply_markers_and_merges(runtime, start.index, read.worker.name, start.address_evidence, sources, call.intent_id,
                               known_slugs(call), prospects_by_handle(*runtime.log), answer, named);
  batch.named_slugs = named.texts();
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

// The batch's mails as the read showed them, for the claims, tension and joins appliers:
// a quote is grounded only in a mail of its own batch.
MailTexts batch_mail_texts(const ReadStart& start, const ReadBatch& batch) {
  MailTexts texts;
  for (const std::string& ref : batch.refs) {
    if (const std::string* text = start.mail_texts.find(ref)) texts.emplace(ref, *text);
  }
  for (const PromptMail& mail : batch.prompt_mails) texts.try_emplace(mail.ref, mail.text);
  return texts;
}

bool names_claims_section(const json::object& answer) {
  if (answer.empty()) return true;
  for (std::string_view key : {"claims", "tensions", "projects", "project_aliases", "markers", "correspondence"}) {
    if (answer.contains(key)) return true;
  }
  return false;
}

bool non_empty_array(const json::object& object, std::string_view key) {
  js::ValueView value = object.if_contains(key);
  return value != nullptr && value->is_array() && !value->as_array().empty();
}

bool is_commitment_claim(const WrittenClaim& claim) {
  return claim.predicate_kind == "due" || claim.predicate_kind == "commits-to";
}

StageAnswerResult parse_claims(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch_index,
                               const std::optional<PipelineInput>& input, const std::optional<CallOutcome>& outcome,
                               KnownViewKeeper* keeper);

StageAnswerResult parse_joins(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch_index,
                              const std::optional<PipelineInput>& input, const std::optional<CallOutcome>& outcome);

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The parser, its rows written as one gate batch (one write and one data sync for the
// whole answer, committed even when the parser failed part-way, as rows written one by
// one would stay), then the progress line after the last batch, then the parser's or
// the commit's error left in the read's error slot.
template <class Parse>
PipelineStage::Apply stage_apply(std::shared_ptr<ProspectRead> read, ReadStageKind stage, Parse parse) {
  if (!read || !read->read) throw InternalFault("a stage apply is made for a prospect's read");
  return [read = std::move(read), stage, parse = std::move(parse)](
             core::KlRuntime& runtime, std::size_t batch, std::optional<PipelineInput> input,
             std::optional<CallOutcome> outcome) mutable -> std::expected<void, std::string> {
    StageAnswerResult parsed =
        core::gate_batched(*runtime.log, [&]() -> StageAnswerResult { return parse(runtime, *read, batch, input, outcome); });
    if (batch + 1 == read->batches.size()) {
      std::uint64_t count = read->batches.size();
      if (stage == ReadStageKind::joins) {
        auto held = read->read->state.lock();
        count = read->read->state.joins_calls;
      }
      write_progress_line(stage_progress_line(stage, count, seconds_since(read->started)));
    }
    if (!parsed) return std::unexpected(set_stage_outcome(read->read->error_slot, std::move(parsed.error())));
    return {};
  };
}

}  // namespace

std::string answer_excerpt(std::string_view text) { return utf16_slice_text(text, kAnswerExcerptUnits); }

std::optional<std::string> call_usage_line(std::string_view stage, std::size_t mail_count,
                                           const ai::ModelResponse& response) {
  if (!(response.tokens_out > kUsageLineTokens)) return std::nullopt;
  std::string line = fmt::format("d2 read/{}: {} mails, in={} out={}", stage, mail_count,
                                 js::js_number_to_string(response.tokens_in),
                                 js::js_number_to_string(response.tokens_out));
  if (response.reasoning_tokens) line += " reasoning=" + js::js_number_to_string(*response.reasoning_tokens);
  line += " finish=" + response.finish_reason.value_or("undefined");
  if (response.provider) line += " provider=" + *response.provider;
  return line;
}

void report_call_usage(std::string_view stage, std::size_t mail_count, const ai::ModelResponse& response) {
  if (std::optional<std::string> line = call_usage_line(stage, mail_count, response)) ai::write_progress_note(*line);
}

void report_identity_unusable(const ReadBatch& batch, std::string_view message) {
  ai::write_stderr_line(
      fmt::format("d2 read/identity: batch {}: {}; claims read with the header people", first_ref_slug(batch), message));
}

std::string stage_progress_line(ReadStageKind stage, std::uint64_t count, double seconds) {
  switch (stage) {
    case ReadStageKind::identity:
      return fmt::format("d2 read: stage 1/3 identity — {} threads, {:.1f}s", count, seconds);
    case ReadStageKind::claims:
      return fmt::format("d2 read: stage 2/3 claims — {} threads, {:.1f}s", count, seconds);
    case ReadStageKind::joins:
      return fmt::format("d2 read: stage 3/3 joins — {} calls, {:.1f}s", count, seconds);
  }
  throw InternalFault("a read stage has a progress line");
}

StageAnswerResult parse_identity_answer(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch_index,
                                        const std::optional<PipelineInput>& input,
                                        const std::optional<CallOutcome>& outcome) {
  if (!input) return {};
  const StageCall& call = own_call(*input, ReadStageKind::identity);
  const ai::WorkerResult* result = own_result(outcome);
  ReadBatch& batch = batch_at(read, batch_index);

  // A failed call leaves identity-answered false, so the batch gets no claims call.
  if (result == nullptr) {
    lower_pending(read, batch);
    report_broken_call(ReadStageKind::identity, batch, outcome->error());
    return {};
  }
  if (!*result) {
    lower_pending(read, batch);
    if (ai::ai_error_kind(result->error())) {
      report_failed_batch(read, ReadStageKind::identity, batch, result->error());
      return {};
    }
    return abstain_unread_batch(runtime, read, ReadStageKind::identity, batch, call.intent_id, result->error());
  }

  const ai::WorkerAnswer& answer = **result;
  {
    auto held = batch.lock();
    batch.identity_answered = true;
  }
  report_call_usage("identity", batch.refs.size(), answer.response);
  if (stopped_on_length(answer.response)) {
    report_identity_unusable(batch, length_stop("identity", answer.response));
    return {};
  }

  std::optional<json::object> object = answer_object(answer);
  if (object) {
    js::ValueView markers = object->if_contains("markers");
    js::ValueView merges = object->if_contains("merges");
    if ((markers == nullptr || !markers->is_array()) && merges != nullptr && merges->is_array()) {
      // A present non-array "markers" is replaced in place; an absent one goes last.
      (*object)["markers"] = json::array();
    }
  }
  js::ValueView markers = object ? object->if_contains("markers") : nullptr;
  if (markers == nullptr || !markers->is_array()) {
    report_identity_unusable(batch, "no markers[] from worker (got " + answer_excerpt(answer.text) + ")");
    return {};
  }

  auto state_held = read.read->state.lock();
  auto batch_held = batch.lock();
  return apply_answer_markers(runtime, read, batch, call, *object);
}

namespace {

StageAnswerResult parse_claims(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch_index,
                               const std::optional<PipelineInput>& input, const std::optional<CallOutcome>& outcome,
                               KnownViewKeeper* keeper) {
  if (!input) return {};
  const StageCall& call = own_call(*input, ReadStageKind::claims);
  const ai::WorkerResult* result = own_result(outcome);
  ReadBatch& batch = batch_at(read, batch_index);

  // Whatever the outcome, the batch's mails are done for this read.
  lower_pending(read, batch);
  if (result == nullptr) {
    report_broken_call(ReadStageKind::claims, batch, outcome->error());
    return {};
  }
  if (!*result) {
    if (ai::ai_error_kind(result->error())) {
      report_failed_batch(read, ReadStageKind::claims, batch, result->error());
      return {};
    }
    return abstain_unread_batch(runtime, read, ReadStageKind::claims, batch, call.intent_id, result->error());
  }

  const ai::WorkerAnswer& answer = **result;
  report_call_usage("claims", batch.refs.size(), answer.response);
  if (stopped_on_length(answer.response))
    return write_batch_abstentions(runtime, read, batch, call.intent_id, length_stop("read", answer.response));
  std::optional<json::object> object = answer_object(answer);
  if (!object || !names_claims_section(*object))
    return write_batch_abstentions(runtime, read, batch, call.intent_id,
                                   no_claims_answer_detail(answer_excerpt(answer.text)));

  ReadContext& context = *read.read;
  ReadStart& start = context.start;
  const std::string& provider = read.worker.name;
  auto state_held = context.state.lock();

  if (non_empty_array(*object, "markers")) {
    auto batch_held = batch.lock();
    if (StageAnswerResult applied = apply_answer_markers(runtime, read, batch, call, *object); !applied)
      return applied;
  }

  // The applier mints claim markers into an index of its own, over the read's: they are
  // written once, by the applier, and must not reach the read's identity-marker writes.
  // The read's markers are looked up in place; copying them for every batch made the
  // read's cost per mail grow with the markers on file.
  MarkerIndex markers;
  // The apply's keeper follows the read's markers from batch to batch; without one the
  // view is built afresh.
  std::optional<KnownView> fresh;
  if (keeper == nullptr) fresh = known_index(start.index);
  const KnownView& known = keeper != nullptr ? keeper->current(start.index) : *fresh;
  // Every quote of the answer is grounded in a mail of the batch, whose normal form is
  // built once for all of them.
  const MailTexts mail_texts = batch_mail_texts(start, batch);
  GroundingTexts grounding(mail_texts);
  const ClaimsBatchInputs inputs{known, grounding, start.weak_project_words,
                                 context.recorded ? context.recorded->rows_before() : 0};
  // Every project alias the answer adds asks the follow-up pass for a backfill search.
  ClaimsRunningState running{markers, context.state.folded_quotes, context.aliases_added, &start.index};
  ClaimsApplied written = apply_claims(runtime, provider, call.intent_id, *object, inputs, running);
  if (!written) return std::unexpected(std::move(written.error()));

  // The identity finish records the extraction of every commitment written here.
  for (const WrittenClaim& claim : *written) {
    if (is_commitment_claim(claim)) context.written_commitments.put(claim.key, call.intent_id);
  }

  // A tension is grounded in the batch's own mails: one quoting a mail outside the
  // batch is refused as having no source.
  if (non_empty_array(*object, "tensions")) {
    auto tensions =
        apply_tensions(runtime, provider, call.intent_id, *object, grounding, context.state.folded_quotes);
    if (!tensions) return std::unexpected(std::move(tensions.error()));
  }

  auto batch_held = batch.lock();
  batch.written_claims = std::move(*written);
  return {};
}

StageAnswerResult parse_joins(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch_index,
                              const std::optional<PipelineInput>& input, const std::optional<CallOutcome>& outcome) {
  if (!input) return {};
  const StageCall& call = own_call(*input, ReadStageKind::joins);
  const ai::WorkerResult* result = own_result(outcome);
  ReadBatch& batch = batch_at(read, batch_index);

  // A joins failure, of whatever kind, is counted and logged; its mails were read.
  if (result == nullptr) {
    report_joins_unanswered(read, batch, utf16_slice_text(outcome->error(), kErrorExcerptUnits));
    return {};
  }
  if (!*result) {
    report_joins_unanswered(read, batch, error_excerpt(result->error()));
    return {};
  }

  const ai::WorkerAnswer& answer = **result;
  report_call_usage("joins", batch.refs.size(), answer.response);
  std::optional<json::object> object;
  std::string message;
  if (stopped_on_length(answer.response)) {
    message = length_stop("joins", answer.response);
  } else if (object = answer_object(answer); !object) {
    message = "no joins answer from the judge (got " + answer_excerpt(answer.text) + ")";
  }
  if (!object) {
    ai::write_stderr_line(
        fmt::format("d2 read/joins: batch {} {}; its new commitments keep their own rows", first_ref_slug(batch), message));
    Abstention abstention;
    abstention.stage = AbstentionStage::recognition;
    abstention.reason = AbstentionReason::malformed_output;
    abstention.subject = "join:" + batch.refs.front();
    abstention.detail = std::move(message);
    abstention.worker_provider = read.worker.name;
    auto recorded = record_abstention(runtime, call.intent_id, abstention, false);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return {};
  }

  if (!call.joins) throw InternalFault("the joins build set them");
  ReadContext& context = *read.read;
  auto state_held = context.state.lock();
  // A contradiction becomes a tension grounded, as every tension is, in the batch's own
  // mails; only then are the mails' texts needed.
  const MailTexts mail_texts =
      non_empty_array(*object, "contradictions") ? batch_mail_texts(context.start, batch) : MailTexts{};
  GroundingTexts grounding(mail_texts);
  auto applied = apply_joins_answer(runtime, read.worker.name, call.intent_id, *object, *call.joins, grounding,
                                    context.state.folded_quotes);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

}  // namespace

StageAnswerResult parse_claims_answer(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch,
                                      const std::optional<PipelineInput>& input,
                                      const std::optional<CallOutcome>& outcome) {
  return parse_claims(runtime, read, batch, input, outcome, nullptr);
}

StageAnswerResult parse_joins_answer(core::KlRuntime& runtime, ProspectRead& read, std::size_t batch,
                                     const std::optional<PipelineInput>& input,
                                     const std::optional<CallOutcome>& outcome) {
  return parse_joins(runtime, read, batch, input, outcome);
}

PipelineStage::Apply identity_stage_apply(std::shared_ptr<ProspectRead> read) {
  return stage_apply(std::move(read), ReadStageKind::identity,
                     [](core::KlRuntime& runtime, ProspectRead& prospect, std::size_t batch,
                        const std::optional<PipelineInput>& input, const std::optional<CallOutcome>& outcome) {
                       return parse_identity_answer(runtime, prospect, batch, input, outcome);
                     });
}

PipelineStage::Apply claims_stage_apply(std::shared_ptr<ProspectRead> read) {
  auto keeper = std::make_shared<KnownViewKeeper>();
  return stage_apply(std::move(read), ReadStageKind::claims,
                     [keeper](core::KlRuntime& runtime, ProspectRead& prospect, std::size_t batch,
                              const std::optional<PipelineInput>& input, const std::optional<CallOutcome>& outcome) {
                       return parse_claims(runtime, prospect, batch, input, outcome, keeper.get());
                     });
}

PipelineStage::Apply joins_stage_apply(std::shared_ptr<ProspectRead> read) {
  return stage_apply(std::move(read), ReadStageKind::joins,
                     [](core::KlRuntime& runtime, ProspectRead& prospect, std::size_t batch,
                        const std::optional<PipelineInput>& input, const std::optional<CallOutcome>& outcome) {
                       return parse_joins(runtime, prospect, batch, input, outcome);
                     });
}

void send_read_progress_to_stderr() { progress_fd.store(STDERR_FILENO); }

}  // namespace ovik_kl::d2
