#pragma once
// The refine cycle's work list: the edited articles (seeds), and for each the neighbour
// articles that share one of its markers or bear a marker related to one of them. Only
// direct relations count; a neighbour's own neighbours are never followed. Everything
// is read in one ledger step and rebuilt at the start of every cycle.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/override_readers.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

struct RefineInputs {
  /// Every marker row's record, in root-collation order of the slug.
  std::vector<RefineMarker> markers;
  /// "<from>~<to>" per relatedness link, first-seen order.
  core::OrderedTextSet links;
  /// Synonym marker → final master, of the adopted vocab merges.
  VocabFold fold;
  /// The edited articles, distinct, in UTF-16 order.
  std::vector<std::string> seeds;
};

/// The targets of every authored override (of prose or of a claim, any version) whose
/// article has a row and whose override key holds rows, in UTF-16 order.
std::vector<std::string> refine_seed_articles(const core::fsl::FslIndex& index);

/// Neighbour slug → the markers (their own slugs) through which the seed reaches it.
/// The seed's markers are taken in their canonical form, and a link counts in either
/// direction; without a marker the seed has no neighbour.
core::OrderedTextMap<core::OrderedTextSet> refine_neighbors_of_seed(std::string_view seed,
                                                                   const std::vector<RefineMarker>& markers,
                                                                   const core::OrderedTextSet& links,
                                                                   const VocabFold& fold);

struct RefineCandidate {
  /// The seeds that reach the neighbour, in seed order.
  core::OrderedTextSet seeds;
  /// The smallest connecting marker of the first seed that reached it.
  std::string link_marker;

  bool operator==(const RefineCandidate&) const = default;
};

/// The neighbours of every seed merged, in seed order; a seed is never its own neighbour.
core::OrderedTextMap<RefineCandidate> refine_candidates(const RefineInputs& inputs);

/// The inputs step: the refine schemas registered (their error ends the step), then
/// markers, links, the vocab fold and the seeds.
std::expected<RefineInputs, core::GateError> refine_inputs_task(core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
