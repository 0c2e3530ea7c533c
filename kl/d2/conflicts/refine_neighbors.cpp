/*
 * Works out which articles a refine cycle should look at and through which marker each was
 * reached. The inputs step registers the schemas, then reads markers, links, the vocab fold and
 * the seeds from one index. The candidate step takes those inputs, asks for the neighbours of one
 * seed at a time and merges the answers by neighbour slug. Slugs are sorted in UTF-16 order at
 * both ends, so the result does not hang on the order in which rows or links were met.
 */
#include "kl/d2/conflicts/refine_neighbors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/rows/source_texts.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

bool has_rows(const fsl::FslIndex& index, std::string_view key) { return !index.rows_for_key(key).empty(); }

// Takes its own copy, so the caller's set keeps its insertion order. The order is that of UTF-16
// units, which differs from byte order for characters beyond U+FFFF: their surrogates sort before
// U+FF5E, while their UTF-8 bytes sort after it.
std::vector<std::string> utf16_sorted(std::vector<std::string> texts) {
  std::stable_sort(texts.begin(), texts.end(), js::js_less);
  return texts;
}

}  // namespace

std::vector<std::string> refine_seed_articles(const fsl::FslIndex& index) {
  core::OrderedTextSet seeds;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, "authored-override")) {
    const std::string field = fsl::row_field_text(*row, "field");
    if (field != kClaimOverrideField && field != kArticleOverrideField) continue;
    const std::string target = fsl::row_field_text(*row, "target_article");
    if (target.empty() || !has_rows(index, fmt::format("d2:article:{}", target))) continue;
    // An override of the prose is looked up under a key rebuilt from its target; a claim override
    // is looked up under the key its own row bears.
    const std::string key = field == kArticleOverrideField ? authored_override_key(target, kArticleOverrideField)
                                                           : std::string(fsl::row_key(*row));
    if (key.empty() || !has_rows(index, key)) continue;
    seeds.insert(target);
  }
  return utf16_sorted(seeds.texts());
}

core::OrderedTextMap<core::OrderedTextSet> refine_neighbors_of_seed(std::string_view seed,
                                                                   const std::vector<RefineMarker>& markers,
                                                                   const core::OrderedTextSet& links,
                                                                   const VocabFold& fold) {
  core::OrderedTextMap<core::OrderedTextSet> neighbours;
  core::OrderedTextSet seed_markers;
  for (const RefineMarker& marker : markers) {
    if (std::find(marker.article_refs.begin(), marker.article_refs.end(), seed) != marker.article_refs.end()) {
      // Folded here, and folded again wherever it is compared below, so that a synonym and its
      // master count as one marker.
      seed_markers.insert(vocab_canonical(fold, marker.slug));
    }
  }
  if (seed_markers.empty()) return neighbours;

  // Links are tested against the seed's own markers, not against this growing set, which keeps the
  // reach to one step. With seed marker a and links a~b and b~c, b is added and c is not, whatever
  // the order of the links.
  core::OrderedTextSet related = seed_markers;
  for (const std::string& link : links.texts()) {
    const std::size_t tilde = link.find('~');
    const std::string from = vocab_canonical(fold, link.substr(0, tilde));
    const std::string to =
        vocab_canonical(fold, tilde == std::string::npos ? std::string() : link.substr(tilde + 1));
    if (seed_markers.contains(from)) related.insert(to);
    if (seed_markers.contains(to)) related.insert(from);
  }
  for (const RefineMarker& marker : markers) {
    if (!related.contains(vocab_canonical(fold, marker.slug))) continue;
    for (const std::string& article : marker.article_refs) {
      // Records the marker's own slug although the match used the folded one, so two synonyms
      // borne by one article appear as two connecting markers.
      if (article != seed) neighbours.slot(article).insert(marker.slug);
    }
  }
  return neighbours;
}

core::OrderedTextMap<RefineCandidate> refine_candidates(const RefineInputs& inputs) {
  core::OrderedTextMap<RefineCandidate> candidates;
  for (const std::string& seed : inputs.seeds) {
    core::OrderedTextMap<core::OrderedTextSet> neighbours =
        refine_neighbors_of_seed(seed, inputs.markers, inputs.links, inputs.fold);
    std::vector<const core::OrderedTextMap<core::OrderedTextSet>::Entry*> ordered;
    for (const auto& entry : neighbours.entries()) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return js::js_less(a->first, b->first); });
    for (const auto* entry : ordered) {
      if (entry->first == seed) continue;
      const std::vector<std::string> via = utf16_sorted(entry->second.texts());
      RefineCandidate& candidate = candidates.slot(entry->first);
      candidate.seeds.insert(seed);
      // Set only while empty, so a later seed adds itself to the set but leaves the marker alone.
      // If the first seed arrives via m2 and m5 and the next via m1, the marker stays m2.
      if (candidate.link_marker.empty() && !via.empty()) candidate.link_marker = via.front();
    }
  }
  return candidates;
}

std::expected<RefineInputs, core::GateError> refine_inputs_task(core::KlRuntime& runtime) {
  if (auto registered = register_refine_schemas(runtime); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  const fsl::FslIndex& index = runtime.log->index();
  RefineInputs inputs;
  inputs.markers = refine_markers(index);
  inputs.links = refine_relatedness_links(index);
  inputs.fold = vocab_merges(index);
  inputs.seeds = refine_seed_articles(index);
  return inputs;
}

}  // namespace ovik_kl::d2
