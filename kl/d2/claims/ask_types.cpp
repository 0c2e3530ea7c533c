/*
 * Keeps the owner's choice of mail types as versions of one ledger row. The act checks the
 * payload's list name by name against a fixed table, writes the list through the gate and answers
 * with what it wrote. The reader takes the newest version and falls back to the table's first
 * seven names. The setting is not cached in memory, so the row is the link between writer and
 * reader.
 */
#include "kl/d2/claims/ask_types.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Order matters: the defaults are the first seven entries, so a name inserted ahead of "group"
// would push "group" out of them. The refusal text below also spells the count as ten.
constexpr std::array<std::string_view, 10> kCorrespondenceTypes = {
    "my-organization", "known", "outside-organization", "personal", "institution",
    "automated",       "group", "recruiting",           "solicitation", "spam"};

// The refusals begin with the act's name as the owner knows it, not the intent kind.
constexpr std::string_view kNotAListRefusal = "set-ask-types: types must be a list of type names";

class SetAskTypesHandler final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_set_ask_types(intent, context);
  }
};

}  // namespace

bool is_ask_type(std::string_view text) {
  return std::ranges::find(kCorrespondenceTypes, text) != kCorrespondenceTypes.end();
}

const std::vector<std::string>& default_ask_types() {
  static const std::vector<std::string> kDefaults(kCorrespondenceTypes.begin(), kCorrespondenceTypes.begin() + 7);
  return kDefaults;
}

std::vector<std::string> current_ask_types(const fsl::FslLog& ledger) {
  std::span<const fsl::SharedRow> rows = ledger.index().rows_for_key(kAskTypesKey);
  if (rows.empty()) return default_ask_types();
  // An owner who saved an empty list does have a row, so this gives no types rather than the
  // defaults.
  return fsl::row_field_texts(*rows.back(), "types");
}

core::HandlerOutcome handle_set_ask_types(const core::Intent& intent, core::HandlerContext& context) {
  js::ValueView given = intent.payload.if_contains("types");
  if (given == nullptr || !given->is_array()) return core::HandlerOutcome::refused(std::string(kNotAListRefusal));
  json::array types;
  for (js::ValueView element : given->get_array()) {
    if (!element.is_string()) return core::HandlerOutcome::refused(std::string(kNotAListRefusal));
    const std::string_view name = element.get_string();
    if (!is_ask_type(name)) {
      return core::HandlerOutcome::refused("set-ask-types: \"" + std::string(name) + "\" is outside the ten types");
    }
    // Repeats are dropped and the first position kept: known, group, known is stored as known,
    // group. The list can therefore not grow past the ten names.
    if (std::ranges::find(types, element) == types.end()) types.push_back(element.to_json());
  }

  json::object fields;
  // Copied, not moved, because the same list goes into the answer after the write.
  fields.emplace("types", types);
  auto row = build_observed_row(context, intent.intent_id, kAskTypesKey, kAskTypesSchema, std::move(fields));
  if (!row) return core::HandlerOutcome::failed(std::move(row.error()));
  if (auto written = core::gate_write(context.ledger, std::move(*row)); !written) {
    return core::HandlerOutcome::failed(js::js_error_text(written.error().display()));
  }
  json::object answer;
  answer.emplace("types", std::move(types));
  return core::HandlerOutcome::answered(std::move(answer));
}

void register_ask_types_handler(core::Dispatcher& dispatcher) {
  dispatcher.register_intent_handler(
      std::string(kSetAskTypesKind),
      std::make_shared<GuardedHandler>(empty_target_resolver(), std::make_shared<SetAskTypesHandler>(),
                                       core::AuthoringOperation::author_override));
}

}  // namespace ovik_kl::d2
