/*
 * Runs the map phase as a straight line of steps over the runtime's log: count the live groups,
 * retire the legacy units, lift the realm notices, rewrite the relatedness rows. Each step reads
 * the ledger as the step before left it, and a failing step returns its gate error at once. The
 * phase wrapper keeps only success or the error's text.
 */
#include "kl/d2/follow_up/ground_map_pass.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/follow_up/ground_map_retirements.hpp"
#include "kl/d2/identity/ground_groups.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

// An absent or null field matches nothing, not even an empty text, because presence is tested
// before the texts are compared.
bool field_text_is(fsl::RowView row, std::string_view field, std::string_view text) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr && !value->is_null() && fsl::row_field_text(row, field) == text;
}

// The subjects of the open realm "out-of-realm" notices on a mail or an identity, each
// once, in UTF-16 order.
std::vector<std::string> out_of_realm_subjects(const fsl::FslLog& log) {
  core::OrderedTextSet subjects;
  // Dropping retracted rows first is what keeps a rerun quiet: a subject lifted by an earlier pass
  // is not listed again.
  for (const fsl::SharedRow& row : fsl::drop_retracted_rows(fsl::current_rows_of_schema(log, "abstention"))) {
    if (!field_text_is(*row, "stage", "realm") || !field_text_is(*row, "reason", "out-of-realm")) continue;
    std::string subject = fsl::row_field_text(*row, "subject");
    if (subject.starts_with("d2:artifact:") || subject.starts_with("d2:identity:")) subjects.insert(subject);
  }
  std::vector<std::string> sorted = subjects.texts();
  std::ranges::stable_sort(sorted, js::js_less);
  return sorted;
}

}  // namespace

std::expected<GroundMapOutcome, core::GateError> ground_map_pass(core::KlRuntime& runtime) {
  GroundMapOutcome outcome;
  // Counted before the pass writes anything, so the number describes the ledger as the pass found
  // it.
  for (const GroundGroup& group : current_ground_groups(*runtime.log))
    if (!group.tombstoned) ++outcome.live_groups;

  if (auto retired = ground_subject_rows(runtime); !retired) return std::unexpected(std::move(retired.error()));

  // The subjects are collected into a list of their own before the first retraction, so the rows
  // written in the loop do not disturb the walk.
  for (const std::string& subject : out_of_realm_subjects(*runtime.log)) {
    auto retracted =
        retract_abstentions(runtime, kGroundMapIntent, AbstentionStage::realm, subject, AbstentionReason::out_of_realm);
    if (!retracted) return std::unexpected(std::move(retracted.error()));
  }

  auto edges = ground_relatedness(runtime);
  if (!edges) return std::unexpected(std::move(edges.error()));
  outcome.edges = std::move(*edges);
  return outcome;
}

std::expected<void, std::string> ground_map_phase(core::KlRuntime& runtime) {
  auto ran = ground_map_pass(runtime);
  if (!ran) return std::unexpected(ran.error().display());
  return {};
}

}  // namespace ovik_kl::d2
