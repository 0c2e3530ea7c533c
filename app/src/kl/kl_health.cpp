/*
 * Turns the engine's health into the answer record, then writes that record as JSON. Between the
 * two steps phases and mode are already plain names, so the writer needs no engine types except
 * the backfill progress it copies field by field.
 */
#include "app/src/kl/kl_health.hpp"

namespace zelto::kl {

namespace d2 = ovik_kl::d2;

HealthAnswer kl_mode_summary(const ovik_kl::engine::Health& health) {
  // Without follow-up state a default status stands in, so the answer has a follow-up part in
  // either case.
  const d2::FollowUpStatus status = health.follow_up.value_or(d2::FollowUpStatus{});
  HealthAnswer answer;
  answer.contract = health.interface;
  answer.mode = health.keyless ? kKeylessMode : kLiveMode;
  answer.article_count = health.article_count;
  answer.follow_up.phase = d2::follow_up_phase_name(status.phase);
  answer.follow_up.pending_identity = status.pending_identity;
  answer.follow_up.queued = status.queued;
  if (status.failure) {
    // This is the phase in which the failure happened, which can differ from the current phase
    // above.
    answer.follow_up.failure =
        HealthFailure{std::string(d2::follow_up_phase_name(status.failure->phase)), status.failure->message,
                      status.failure->at};
  }
  answer.follow_up.backfill = status.backfill;
  return answer;
}

// With `null` both keys are present and hold null; with `omitted` a reader must test for the key
// itself. The backfill record keeps snake_case keys beside the camelCase ones around it, and
// readers depend on that spelling.
json::object health_answer_json(const HealthAnswer& answer, MissingFollowUpParts missing) {
  const bool write_null = missing == MissingFollowUpParts::null;
  json::object follow_up;
  follow_up.emplace("phase", answer.follow_up.phase);
  follow_up.emplace("pendingIdentity", answer.follow_up.pending_identity);
  follow_up.emplace("queued", answer.follow_up.queued);
  if (const auto& failure = answer.follow_up.failure) {
    json::object record;
    record.emplace("phase", failure->phase);
    record.emplace("message", failure->message);
    record.emplace("at", failure->at);
    follow_up.emplace("failure", std::move(record));
  } else if (write_null) {
    follow_up.emplace("failure", nullptr);
  }
  if (const auto& backfill = answer.follow_up.backfill) {
    json::object record;
    record.emplace("project_slug", backfill->project_slug);
    record.emplace("tier", backfill->tier);
    record.emplace("done", backfill->done);
    record.emplace("total", backfill->total);
    follow_up.emplace("backfill", std::move(record));
  } else if (write_null) {
    follow_up.emplace("backfill", nullptr);
  }
  json::object out;
  out.emplace("contract", answer.contract);
  out.emplace("mode", answer.mode);
  out.emplace("articleCount", answer.article_count);
  out.emplace("followUp", std::move(follow_up));
  return out;
}

}  // namespace zelto::kl
