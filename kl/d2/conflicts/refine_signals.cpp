/*
 * Turns what a refine cycle found into "refine-signal" rows. Both public writers go through one
 * row builder, so signals about a single neighbour and signals about a closed relation have the
 * same payload members. The closed-relation pass reduces the links to mutual marker pairs, looks
 * up both markers and pairs the touched articles they share. It keeps its own set of signalled
 * pairs for the length of one call, and stops at the first write that fails.
 */
#include "kl/d2/conflicts/refine_signals.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kl/core/boot.hpp"
#include "kl/d2/conflicts/refine_inputs.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

// Indexed by the enum's numeric value, so the order here must follow the enumerators in the
// header. The names also go into row keys and payloads; a changed spelling would start new keys
// beside the old rows.
constexpr std::array<std::string_view, 4> kSignalKindNames = {"coupled", "abstain", "under-propagation", "cycle"};

DerivedWrite write_signal_row(core::KlRuntime& runtime, std::string key, std::string_view kind,
                              std::string_view seed, std::string_view neighbour, std::string_view link_marker,
                              bool grounded_in_seed, bool grounded_in_neighbor, bool reprojected,
                              std::string_view rationale, std::string_view worker_provider) {
  json::object payload;
  payload.emplace("kind", kind);
  payload.emplace("seed_article", seed);
  payload.emplace("neighbor_article", neighbour);
  payload.emplace("link_marker", link_marker);
  // Constant, because relations are followed one step from the seed and no further.
  payload.emplace("depth", 1);
  payload.emplace("grounded_in_seed", grounded_in_seed);
  payload.emplace("grounded_in_neighbor", grounded_in_neighbor);
  payload.emplace("reprojected", reprojected);
  payload.emplace("rationale", rationale);
  payload.emplace("worker_provider", worker_provider);
  RowDraft draft(std::move(key), "refine-signal", std::string(kRefineStageId), core::fsl::Epistemic::derived);
  draft.force = true;
  draft.payload = std::move(payload);
  return write_derived_row(runtime, std::move(draft));
}

}  // namespace

std::string_view refine_signal_kind_name(RefineSignalKind kind) {
  return kSignalKindNames[static_cast<std::size_t>(kind)];
}

// The kind's name is used for both the key and the payload, so the two cannot disagree. A
// neighbour reached by two seeds gets separate keys, since the seed is part of the key.
DerivedWrite refine_neighbor_signal(core::KlRuntime& runtime, const RefineSignal& signal, bool reprojected,
                                    std::string_view rationale, std::string_view worker_provider) {
  const std::string_view kind = refine_signal_kind_name(signal.kind);
  return write_signal_row(runtime,
                          fmt::format("d2:refine:{}:{}:{}", kind, signal.seed_article, signal.neighbor_article), kind,
                          signal.seed_article, signal.neighbor_article, signal.link_marker, signal.grounded_in_seed,
                          signal.grounded_in_neighbor, reprojected, rationale, worker_provider);
}

bool is_coupled_article(const RefineMarker& other, const core::OrderedTextSet& allowed, std::string_view slug) {
  if (slug.empty() || !allowed.contains(slug)) return false;
  return std::find(other.article_refs.begin(), other.article_refs.end(), slug) != other.article_refs.end();
}

std::expected<void, core::GateError> refine_coupled_signals(core::KlRuntime& runtime,
                                                            const std::vector<RefineMarker>& markers,
                                                            const core::OrderedTextSet& links,
                                                            const core::OrderedTextSet& touched,
                                                            std::vector<ClosedRelation>& relations,
                                                            std::string_view worker_provider) {
  // Holds pointers into the caller's vector, which must not change during the call. If two markers
  // share a slug, the later one wins.
  core::TextMap<const RefineMarker*> by_slug;
  for (const RefineMarker& marker : markers) by_slug.insert_or_assign(marker.slug, &marker);

  TextSet signalled;
  for (const std::string& link : links.texts()) {
    const std::size_t tilde = link.find('~');
    const std::string a = link.substr(0, tilde);
    const std::string b = tilde == std::string::npos ? std::string() : link.substr(tilde + 1);
    // Keeps one direction of a mutual pair. Given m1~m2 and m2~m1, the first passes and the second
    // fails the order test; a one-way link fails the lookup, and a marker linked to itself fails
    // because it is not less than itself.
    if (!js::js_less(a, b) || !links.contains(b + "~" + a)) continue;
    auto first = by_slug.find(a);
    auto second = by_slug.find(b);
    // A link may name a marker that has no record; such a pair has no article lists to compare.
    if (first == by_slug.end() || second == by_slug.end()) continue;

    std::vector<std::string> candidates;
    for (const std::string& slug : first->second->article_refs) {
      if (is_coupled_article(*second->second, touched, slug)) candidates.push_back(slug);
    }
    // Sorting fixes the order inside each pair, so the same two articles give the same key however
    // the marker lists them. Three distinct candidates p, q, r give p~q, p~r and q~r.
    std::stable_sort(candidates.begin(), candidates.end(), js::js_less);

    for (std::size_t i = 0; i < candidates.size(); ++i) {
      for (std::size_t j = i + 1; j < candidates.size(); ++j) {
        // Sorted, so x never comes after y. An article its marker lists twice is no
        // pair with itself.
        const std::string& x = candidates[i];
        const std::string& y = candidates[j];
        if (x == y) continue;
        std::string pair = x + "~" + y;
        // The set spans all links, so two articles that share several mutual marker pairs are
        // reported under the first pair only, and the other marker pairs are not added to that
        // relation.
        if (!signalled.insert(pair).second) continue;
        // Appended before the write, so when the write fails the caller's list already holds this
        // relation although no row was confirmed for it.
        relations.push_back(ClosedRelation{x, y, {a, b}});
        const std::string rationale = fmt::format(
            "coupled-knowledge: '{}' and '{}' both bear the mutually-related markers '{}'~'{}' → a closed relation; "
            "SIGNAL only (depth-1, not followed)",
            x, y, a, b);
        DerivedWrite written = write_signal_row(runtime, "d2:refine:cycle:" + pair, "cycle", x, y, a + "+" + b, true,
                                                true, false, rationale, worker_provider);
        if (!written) return std::unexpected(std::move(written.error()));
      }
    }
  }
  return {};
}

}  // namespace ovik_kl::d2
