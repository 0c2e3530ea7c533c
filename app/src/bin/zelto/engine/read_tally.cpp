#include "app/src/bin/zelto/engine/read_tally.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/src/bin/zelto/engine/engine.hpp"
#include "kl/ai/request.hpp"
#include "kl/ai/stderr_line.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/pending_identity_pass.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::cli {

namespace d2 = ovik_kl::d2;
namespace fsl = ovik_kl::core::fsl;

namespace {

constexpr std::size_t kTallyFailureUnits = 200;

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
std::optional<FailedModelCall> first_failed_call(const fsl::FslIndex& index, std::uint64_t head) {
  ovik_kl::core::OrderedTextSet seen;
  std::optional<FailedModelCall> first;
  rows_since(index, "model-call", head, [&](const fsl::SharedRow& row) {
    if (!seen.insert(fsl::row_key(*row))) return;
    std::optional<std::string> text = fetch_failure_text(index, fsl::row_field_text(*row, "response_ref"));
    // Walked newest first: the last failure found is the earliest.
    if (text) first = FailedModelCall{std::move(*text), fsl::row_field_text(*row, "model")};
  });
  return first;
}

bool http_failure(const FailedModelCall& failure, std::uint16_t status) {
  namespace ai = ovik_kl::ai;
  return failure.text.starts_with(ai::fmt_ai_error(ai::AiError::http(status, "")));
}

// What the user sets for a refusal that no later run gets past on its own.
std::optional<std::string> failure_remedy(const FailedModelCall& failure) {
  if (http_failure(failure, 404)) {
    return fmt::format("set AI_MODEL to a model the server serves (it has no {})", failure.model);
  }
  if (http_failure(failure, 401) || http_failure(failure, 403)) return "set AI_API_KEY to a key the server takes";
  return std::nullopt;
}

}  // namespace

ReadTallyStart read_tally_start(const ovik_kl::core::KlRuntime& runtime) {
  return ReadTallyStart{runtime.log->count(), d2::unread_mails(runtime)};
}

ReadTally read_tally(const ovik_kl::core::KlRuntime& runtime, const ReadTallyStart& start) {
  const fsl::FslIndex& index = runtime.log->index();
  ovik_kl::core::OrderedTextSet mails;
  for (const std::string& ref : start.owed) mails.insert(ref);
  // The artifacts the command added: those whose first row came after the start.
  rows_since(index, "artifact", start.head, [&](const fsl::SharedRow& row) {
    const std::string_view key = fsl::row_key(*row);
    std::span<const fsl::SharedRow> history = index.rows_for_key(key);
    if (!history.empty() && fsl::row_seq(*history.front()) > start.head) mails.insert(key);
  });

  ovik_kl::core::OrderedTextSet owed;
  for (std::string& ref : d2::unread_mails(runtime)) owed.insert(ref);
  ReadTally tally;
  for (const std::string& ref : mails.texts()) {
    const bool given_up =
        d2::abstention_retry_settled(runtime, d2::AbstentionStage::recognition, "identity:" + ref);
    if (given_up || owed.contains(ref)) {
      ++tally.mails;
    } else if (!d2::identity_pass_pending(runtime, ref, d2::kIdentityPassVersion, d2::AbstentionStage::recognition)) {
      ++tally.mails;
      ++tally.read;
    }
    // Otherwise triage marked it bulk: the read never owed it.
  }
  tally.failure = first_failed_call(index, start.head);
  return tally;
}

std::string read_tally_line(const ReadTally& tally) {
  std::string line = fmt::format("read {} of {} mails; {} unread", tally.read, tally.mails, tally.unread());
  if (!tally.failed()) return line;
  line += ": " + ovik_kl::js::utf16_slice(ovik_kl::ai::escape_control_characters(tally.failure->text), 0,
                                          kTallyFailureUnits);
  if (std::optional<std::string> remedy = failure_remedy(*tally.failure)) line += "; " + *remedy;
  return line;
}

boost::asio::awaitable<std::shared_ptr<ReadTallyMark>> mark_read_start(CommandContext& context) {
  auto mark = std::make_shared<ReadTallyMark>();
  if (std::optional<EngineOpen> open = engine_slot_peek(context)) {
    if (open->read_only) co_return mark;
    std::move_only_function<void()> job = [mark, engine = open->engine] {
      engine->engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) { mark->start = read_tally_start(runtime); });
    };
    co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
    co_return mark;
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
  co_return mark;
}

boost::asio::awaitable<std::uint8_t> close_read_tally(CommandContext& context, std::shared_ptr<ReadTallyMark> mark) {
  std::optional<EngineOpen> open = engine_slot_peek(context);
  if (!open || open->read_only || !mark || !mark->start) co_return 0;
  auto tally = std::make_shared<std::optional<ReadTally>>();
  std::move_only_function<void()> job = [tally, mark, engine = open->engine] {
    engine->engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) { tally->emplace(read_tally(runtime, *mark->start)); });
  };
  auto ran = co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
  if (!ran || !tally->has_value()) co_return 0;
  const bool failed = (*tally)->failed();
  if (failed || !context.quiet) context.output.err(read_tally_line(**tally) + "\n");
  co_return failed ? 1 : 0;
}

}  // namespace zelto::cli
