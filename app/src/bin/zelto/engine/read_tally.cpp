#include "app/src/bin/zelto/engine/read_tally.hpp"

#include <fmt/format.h>

#include <map>
#include <span>
#include <string_view>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/engine/model_call_watch.hpp"
#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/url.hpp"
#include "kl/ai/request.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/stderr_line.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/pending_identity_pass.hpp"
#include "kl/d2/read/unreadable_answer.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::cli {

namespace ai = ovik_kl::ai;
namespace d2 = ovik_kl::d2;
namespace fsl = ovik_kl::core::fsl;

namespace {

constexpr std::size_t kTallyFailureUnits = 200;

// The subject a batch's abstentions file each of its mails under.
constexpr std::string_view kMailSubject = "identity:";

// What the model's HTTP client says when it found no server to send to: the text goes
// on with the URL and ")".
constexpr std::string_view kUnreachable = "TypeError: error sending request for url (";

// A failure with where it stands on the ledger, so that the earlier of two kinds wins.
struct PlacedFailure {
  std::uint64_t seq = 0;
  ReadFailure failure;
};

// The rows of one type and version written after `head`, newest first: each list of the
// index is in ledger order, so only the command's own rows are walked.
template <class Visit>
void rows_since(const fsl::FslIndex& index, std::string_view schema, std::uint64_t head, Visit visit) {
  for (std::uint64_t version : fsl::known_schema_versions(schema)) {
    std::span<const fsl::SharedRow> rows = index.rows_of_schema_version(schema, version);
    for (auto row = rows.rbegin(); row != rows.rend() && fsl::row_seq(**row) > head; ++row) visit(*row);
  }
}

// The failure text an attempt's ai-response row holds: its raw response is then the
// fetch-failure record {"error": <text>, "type": "fetch-failure"}.
std::optional<std::string> fetch_failure_text(const fsl::FslIndex& index, std::string_view response_ref) {
  const fsl::SharedRow response = fsl::latest_row_by_key(index, response_ref);
  if (!response) return std::nullopt;
  boost::system::error_code error;
  const boost::json::value record = boost::json::parse(fsl::row_field_text(*response, "raw_response"), error);
  if (error || !record.is_object()) return std::nullopt;
  const boost::json::object& fields = record.get_object();
  const auto* type = fields.if_contains("type");
  const auto* text = fields.if_contains("error");
  if (type == nullptr || !type->is_string() || type->get_string() != "fetch-failure") return std::nullopt;
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return std::string(text->get_string());
}

// The model call of the command whose last attempt failed first: each call's model-call
// row is rewritten by every attempt, so its newest row is the call's end.
std::optional<PlacedFailure> first_failed_call(const fsl::FslIndex& index, std::uint64_t head,
                                               const ModelCallWatch* model_calls) {
  ovik_kl::core::OrderedTextSet seen;
  std::optional<PlacedFailure> first;
  rows_since(index, "model-call", head, [&](const fsl::SharedRow& row) {
    if (!seen.insert(fsl::row_key(*row))) return;
    std::optional<std::string> text = fetch_failure_text(index, fsl::row_field_text(*row, "response_ref"));
    if (!text) return;
    // Walked newest first: the last failure found is the earliest.
    ReadFailure failure{ReadFailure::Kind::failed_call, std::move(*text), fsl::row_field_text(*row, "model"),
                        std::nullopt};
    if (model_calls != nullptr) failure.limit_ms = model_calls->ran_out_at_ms(fsl::row_field_text(*row, "prompt_ref"));
    first = PlacedFailure{fsl::row_seq(*row), std::move(failure)};
  });
  return first;
}

// The first of the unread mails whose batch this command's read abstained on because its
// answer was not the JSON the read asks for. Every abstention the read counts writes the
// subject's retry row, while the abstention row itself is written again only when its
// detail changed: the retry rows tell which mails the command's read abstained on, the
// subject's open abstention why.
std::optional<PlacedFailure> first_unreadable_answer(const fsl::FslIndex& index, std::uint64_t head,
                                                     const ovik_kl::core::OrderedTextSet& unread) {
  // Walked newest first: each subject keeps its earliest retry row of the command.
  std::map<std::string, std::uint64_t, std::less<>> first_seq;
  rows_since(index, "abstention-retry", head, [&](const fsl::SharedRow& row) {
    std::string subject = fsl::row_field_text(*row, "subject");
    if (!subject.starts_with(kMailSubject) || !unread.contains(std::string_view(subject).substr(kMailSubject.size())))
      return;
    first_seq.insert_or_assign(std::move(subject), fsl::row_seq(*row));
  });
  std::map<std::uint64_t, std::string> abstained;
  for (auto& [subject, seq] : first_seq) abstained.emplace(seq, subject);
  for (const auto& [seq, subject] : abstained) {
    const std::string key =
        d2::abstention_key(d2::AbstentionStage::recognition, subject, d2::AbstentionReason::unclassifiable_form);
    const fsl::SharedRow row = fsl::latest_row_by_key(index, key);
    if (!row || fsl::row_field_is_true(*row, "retracted")) continue;
    const std::string detail = fsl::row_field_text(*row, "detail");
    if (std::optional<std::string_view> answer = d2::unreadable_answer_of(detail)) {
      return PlacedFailure{seq, ReadFailure{ReadFailure::Kind::unreadable_answer, std::string(*answer), {}, {}}};
    }
  }
  return std::nullopt;
}

bool http_failure(const ReadFailure& failure, std::uint16_t status) {
  return failure.kind == ReadFailure::Kind::failed_call &&
         failure.text.starts_with(ai::fmt_ai_error(ai::AiError::http(status, "")));
}

// What the user sets for a refusal that no later run gets past on its own.
std::optional<std::string> failure_remedy(const ReadFailure& failure) {
  if (http_failure(failure, 404)) {
    return fmt::format("set AI_MODEL to a model the server serves (it has no {})", failure.model);
  }
  if (http_failure(failure, 401) || http_failure(failure, 403)) return "set AI_API_KEY to a key the server takes";
  return std::nullopt;
}

// The host and port of the URL the client failed to send to; the recorded URL is
// already free of secrets, and its path and query are left out all the same.
std::optional<std::string> unreachable_host(std::string_view text) {
  if (!text.starts_with(kUnreachable) || !text.ends_with(')')) return std::nullopt;
  text.remove_prefix(kUnreachable.size());
  text.remove_suffix(1);
  auto url = zelto::runner::parse_url(text);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  if (url->port) return fmt::format("{}:{}", *url->host, *url->port);
  return *url->host;
}

// A byte count as the size limits are set: whole mebibytes or kibibytes where it is one.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKibibyte = 1024;
  if (bytes >= kKibibyte * kKibibyte && bytes % (kKibibyte * kKibibyte) == 0) {
    return fmt::format("{} MiB", bytes / (kKibibyte * kKibibyte));
  }
  if (bytes >= kKibibyte && bytes % kKibibyte == 0) return fmt::format("{} KiB", bytes / kKibibyte);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

ReadTallyStart read_tally_start(const ovik_kl::core::KlRuntime& runtime) {
  return ReadTallyStart{runtime.log->count(), d2::unread_mails(runtime)};
}

ReadTally read_tally(const ovik_kl::core::KlRuntime& runtime, const ReadTallyStart& start,
                     const ModelCallWatch* model_calls) {
  const fsl::FslIndex& index = runtime.log->index();
  ovik_kl::core::OrderedTextSet earlier;
  for (const std::string& ref : start.owed) earlier.insert(ref);
  // The artifacts the command added: those whose first row came after the start. A mail
  // the command handed over again while it was owed is earlier mail.
  ovik_kl::core::OrderedTextSet added;
  rows_since(index, "artifact", start.head, [&](const fsl::SharedRow& row) {
    const std::string_view key = fsl::row_key(*row);
    std::span<const fsl::SharedRow> history = index.rows_for_key(key);
    if (!history.empty() && fsl::row_seq(*history.front()) > start.head && !earlier.contains(key)) added.insert(key);
  });

  ovik_kl::core::OrderedTextSet owed;
  for (std::string& ref : d2::unread_mails(runtime)) owed.insert(ref);
  auto still_unread = [&](const std::string& ref) {
    return owed.contains(ref) ||
           d2::abstention_retry_settled(runtime, d2::AbstentionStage::recognition, std::string(kMailSubject) + ref);
  };
  ReadTally tally;
  ovik_kl::core::OrderedTextSet unread;
  for (const std::string& ref : added.texts()) {
    if (still_unread(ref)) {
      ++tally.mails;
      unread.insert(ref);
    } else if (!d2::identity_pass_pending(runtime, ref, d2::kIdentityPassVersion, d2::AbstentionStage::recognition)) {
      ++tally.mails;
      ++tally.read;
    }
    // Otherwise triage marked it bulk: the read never owed it.
  }
  for (const std::string& ref : earlier.texts()) {
    if (!still_unread(ref)) continue;
    ++tally.earlier_unread;
    unread.insert(ref);
  }

  std::optional<PlacedFailure> failed_call = first_failed_call(index, start.head, model_calls);
  std::optional<PlacedFailure> unreadable = first_unreadable_answer(index, start.head, unread);
  if (failed_call && (!unreadable || failed_call->seq < unreadable->seq)) {
    tally.failure = std::move(failed_call->failure);
  } else if (unreadable) {
    tally.failure = std::move(unreadable->failure);
  }
  return tally;
}

std::string read_failure_text(const ReadFailure& failure) {
  if (failure.kind == ReadFailure::Kind::unreadable_answer) {
    return "the model's answer was not the JSON the read asks for: " + failure.text;
  }
  if (failure.limit_ms && failure.text == ai::fetch_error_text(ai::TransportAborted{})) {
    return "the model did not answer within " + seconds_text(*failure.limit_ms);
  }
  if (std::optional<std::string> host = unreachable_host(failure.text)) return "could not reach the model at " + *host;
  if (failure.text == "TypeError: " + std::string(zelto::runner::kBodyTooLarge)) {
    // The model's client keeps the HTTP client's default limits.
    return "the model's answer was larger than " + size_text(zelto::runner::HttpClientLimits{}.max_body_bytes);
  }
  return failure.text;
}

std::string read_tally_line(const ReadTally& tally) {
  std::string line = fmt::format("read {} of {} mails; {} unread", tally.read, tally.mails, tally.unread());
  if (tally.earlier_unread > 0) line += fmt::format(", and {} earlier mails still unread", tally.earlier_unread);
  if (!tally.failed()) return line;
  line += ": " + ovik_kl::js::utf16_slice(ai::escape_control_characters(read_failure_text(*tally.failure)), 0,
                                          kTallyFailureUnits);
  if (std::optional<std::string> remedy = failure_remedy(*tally.failure)) line += "; " + *remedy;
  return line;
}

boost::asio::awaitable<void> mark_read_start(CommandContext& context) {
  auto mark = std::make_shared<ReadTallyMark>();
  context.read_tally = mark;
  if (std::optional<EngineOpen> open = engine_slot_peek(context)) {
    if (open->read_only) co_return;
    std::move_only_function<void()> job = [mark, engine = open->engine] {
      engine->engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) { mark->start = read_tally_start(runtime); });
    };
    co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
    co_return;
  }
  // The open job runs on the blocking pool; the mark is noted there, before the open's
  // answer reaches the command. Weak: a later open of the context marks nothing for a
  // command that has ended.
  context.open_job = [opened_by = std::move(context.open_job),
                      noted = std::weak_ptr(mark)](const OpenRequest& request) -> std::expected<EngineOpen, std::string> {
    std::expected<EngineOpen, std::string> open = opened_by(request);
    std::shared_ptr<ReadTallyMark> marked = noted.lock();
    if (open && !open->read_only && marked && !marked->start) {
      open->engine->engine_lock_run(
          [&](ovik_kl::core::KlRuntime& runtime) { marked->start = read_tally_start(runtime); });
    }
    return open;
  };
}

boost::asio::awaitable<std::uint8_t> close_read_tally(CommandContext& context) {
  std::shared_ptr<ReadTallyMark> mark = context.read_tally;
  std::optional<EngineOpen> open = engine_slot_peek(context);
  if (!open || open->read_only || !mark || !mark->start) co_return 0;
  // The closing line is the command's last: a call left behind by the stop tells nothing
  // after it.
  if (open->model_calls) open->model_calls->fall_silent();
  auto tally = std::make_shared<std::optional<ReadTally>>();
  std::move_only_function<void()> job = [tally, mark, engine = open->engine, model_calls = open->model_calls] {
    engine->engine_lock_run(
        [&](ovik_kl::core::KlRuntime& runtime) { tally->emplace(read_tally(runtime, *mark->start, model_calls.get())); });
  };
  auto ran = co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
  if (!ran || !tally->has_value()) co_return 0;
  const bool failed = (*tally)->failed();
  if (failed || !context.quiet) context.output.err(read_tally_line(**tally) + "\n");
  co_return failed ? 1 : 0;
}

}  // namespace zelto::cli
