/*
 * Turns a ruling about one entity claim into a claim-supersession row. At dispatch a guard first
 * derives the key at stake from the raw payload; the handler then reads the fields, runs all its
 * refusals, and only after them builds the row and passes it to the gate. Since the refusals come
 * before the single write, a refused ruling leaves no row of its own behind.
 */
#include "kl/d2/claims/supersede_handler.hpp"

#include <memory>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/rows/supersession.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

constexpr std::string_view kEntityClaimKind = "entity-claim";

class SupersedeClaimHandler final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return supersede_claim_handler(context, intent);
  }
};

// Only the row kind of the newest row counts: a retracted claim still stands here.
bool is_standing_entity_claim(const fsl::FslLog& ledger, std::string_view key) {
  // A key with no row gives a null row and so does not stand; the null test must come before the
  // schema is read.
  fsl::SharedRow newest = fsl::latest_row_by_key(ledger.index(), key);
  return newest && fsl::row_schema(*newest) == kEntityClaimKind;
}

core::HandlerOutcome refuse(std::string message) { return core::HandlerOutcome::refused(std::move(message)); }

}  // namespace

// The guard needs a target before the handler has checked anything, so a missing or non-string
// `superseded` still yields a key instead of an error.
std::string supersede_claim_target(const json::object& payload) {
  js::ValueView superseded = payload.if_contains("superseded");
  if (superseded == nullptr || !superseded->is_string()) return supersession_key("");
  return supersession_key(superseded->get_string());
}

core::HandlerOutcome supersede_claim_handler(core::HandlerContext& context, const core::Intent& intent) {
  const std::string_view kind = kSupersedeEntityClaimKind;
  const json::object& payload = intent.payload;
  const std::string superseded = fsl::row_field_text(payload, "superseded");
  const std::string by = fsl::row_field_text(payload, "by");
  js::ValueView void_field = payload.if_contains("void");
  // The string "true" or the number 1 leaves this false, so such a payload with a `by` is handled
  // as an ordinary replacement.
  const bool is_void = void_field != nullptr && void_field->is_bool() && void_field->get_bool();
  const std::string rationale = fsl::row_field_trimmed_text(payload, "rationale");

  if (superseded.empty()) return refuse(fmt::format("{} requires superseded (an entity-claim key)", kind));
  if (rationale.empty()) {
    return refuse(
        fmt::format("{} requires a non-empty rationale \u2014 a ruling with no stated reason is refused", kind));
  }
  // `superseded` is known to be non-empty here, so an absent `by`, which reads as empty, cannot
  // match it.
  if (by == superseded) return refuse(fmt::format("{}: a claim cannot supersede itself", kind));
  if (is_void && !by.empty()) {
    return refuse(fmt::format("{}: a void ruling clears a retirement \u2014 it names no replacement", kind));
  }
  if (!is_standing_entity_claim(context.ledger, superseded)) {
    return refuse(fmt::format("{}: superseded '{}' is not a standing entity-claim", kind, superseded));
  }
  // An empty `by` is legal and skips the lookup: it means a bare retraction, or a reinstatement
  // when `is_void` is set.
  if (!by.empty() && !is_standing_entity_claim(context.ledger, by)) {
    return refuse(fmt::format("{}: by '{}' is not a standing entity-claim", kind, by));
  }

  json::object fields;
  fields.reserve(5);
  fields.emplace("superseded", superseded);
  // `by` and `voided` are left out when they don't apply, not written as empty or false. The
  // checks above ensure that no row carries both.
  if (!by.empty()) fields.emplace("by", by);
  if (is_void) fields.emplace("voided", true);
  fields.emplace("basis", "authored");
  fields.emplace("rationale", rationale);
  const std::string key = supersession_key(superseded);
  auto row = build_observed_row(context, intent.intent_id, key, kClaimSupersessionKind, std::move(fields));
  // From here on errors are failures, not refusals: the ruling itself was acceptable, but its row
  // could not be built or written.
  if (!row) return core::HandlerOutcome::failed(std::move(row.error()));
  if (auto written = core::gate_write(context.ledger, std::move(*row)); !written) {
    return core::HandlerOutcome::failed(js::js_error_text(written.error().display()));
  }
  json::object answer;
  answer.emplace("authored", key);
  return core::HandlerOutcome::answered(std::move(answer));
}

void register_supersede_handler(core::Dispatcher& dispatcher) {
  TargetResolver target = [](const fsl::FslLog&, const json::object& payload) {
    return supersede_claim_target(payload);
  };
  dispatcher.register_intent_handler(
      std::string(kSupersedeEntityClaimKind),
      std::make_shared<GuardedHandler>(std::move(target), std::make_shared<SupersedeClaimHandler>(),
                                       core::AuthoringOperation::author_override));
}

}  // namespace ovik_kl::d2
