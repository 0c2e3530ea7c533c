#include "kl/d2/identity/ground_relatedness.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/ground_graph.hpp"
#include "kl/d2/identity/ground_groups.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

constexpr std::string_view kRelatednessKind = "relatedness";
constexpr std::string_view kRuleProvider = "rule";

std::string relatedness_key(std::string_view from, std::string_view to) {
  return fmt::format("{}{}~{}", kGroundRelatednessPrefix, from, to);
}

// The stored row already says what the rule would write.
bool row_says(fsl::RowView row, double weight, std::string_view rationale) {
  js::ValueView stored = row.if_contains("weight");
  if (stored == nullptr || !stored->is_number()) return false;
  if (stored->to_number<double>() != weight) return false;
  js::ValueView text = row.if_contains("rationale");
  if (text == nullptr || !text->is_string() || text->get_string() != rationale) return false;
  js::ValueView provider = row.if_contains("worker_provider");
  return provider != nullptr && provider->is_string() && provider->get_string() == kRuleProvider;
}

}  // namespace

double ground_weight(std::uint64_t threads, std::uint64_t mails) {
  const std::uint64_t points = std::min<std::uint64_t>(30 + 15 * threads + 5 * mails, 95);
  return static_cast<double>(points) / 100.0;
}

std::string ground_rationale(std::uint64_t threads, std::uint64_t mails) {
  return fmt::format("{} shared thread{}, {} mail{}", threads, threads == 1 ? "" : "s", mails, mails == 1 ? "" : "s");
}

std::expected<std::vector<GroundEdge>, core::GateError> ground_relatedness(core::KlRuntime& runtime) {
  const fsl::FslLog& log = *runtime.log;
  const std::vector<GroundMarker> markers = identity_markers_with_merges(log);
  std::vector<GroundEdge> edges;
  if (markers.size() < 2) return edges;

  core::OrderedTextMap<fsl::SharedRow> existing;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(log.index(), kRelatednessKind)) {
    const std::string_view key = fsl::row_key(*row);
    if (key.starts_with(kGroundRelatednessPrefix)) existing.put(std::string(key), row);
  }

  const GroundGraph graph = ground_graph(log, markers);
  std::vector<const GroundGraph::Entry*> pairs;
  pairs.reserve(graph.size());
  for (const auto& entry : graph.entries()) pairs.push_back(&entry);
  std::ranges::stable_sort(pairs, [](const auto* a, const auto* b) { return js::js_less(a->first, b->first); });

  bool registered = false;
  for (const auto* entry : pairs) {
    const std::string& pair_key = entry->first;
    const std::size_t tilde = pair_key.find('~');
    if (tilde == std::string::npos) throw InternalFault("pair_key joined on ~");
    const std::string first = pair_key.substr(0, tilde);
    const std::string second = pair_key.substr(tilde + 1);
    const double weight = ground_weight(entry->second.threads, entry->second.mails);
    const std::string rationale = ground_rationale(entry->second.threads, entry->second.mails);

    std::vector<std::pair<std::string_view, std::string_view>> directed{{first, second}};
    if (existing.contains(relatedness_key(second, first))) directed.emplace_back(second, first);

    bool wrote = false;
    for (const auto& [from, to] : directed) {
      std::string key = relatedness_key(from, to);
      if (const fsl::SharedRow* stored = existing.find(key); stored != nullptr && row_says(**stored, weight, rationale))
        continue;
      if (!registered) {
        auto schema = write_row(runtime, schema_definition_of("RELATEDNESS_V1"), kGroundSchemaIntent);
        if (!schema) return std::unexpected(std::move(schema.error()));
        registered = true;
      }
      RowDraft draft(std::move(key), std::string(kRelatednessKind), std::string(kGroundRelatednessIntent),
                     fsl::Epistemic::derived);
      draft.force = true;
      draft.payload = json::object{{"from_marker", fmt::format("d2:identity:{}", from)},
                                   {"to_marker", fmt::format("d2:identity:{}", to)},
                                   {"weight", weight},
                                   {"rationale", rationale},
                                   {"worker_provider", kRuleProvider}};
      DerivedWrite written = write_derived_row(runtime, std::move(draft));
      if (!written) return std::unexpected(std::move(written.error()));
      wrote = true;
    }
    if (wrote) edges.push_back(GroundEdge{first, second, weight});
  }
  return edges;
}

}  // namespace ovik_kl::d2
