#pragma once
// The one rule that says whether a slug is a current subject. The follow-ups' candidate
// filter, the retiring sweep of subject articles and a render's restore of a retired
// article all ask it: if two of them disagreed on a slug, every pass would retire the
// article and the next would restore it, without end.

#include <string_view>

#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

struct CurrentSubjectSets {
  /// The `slug` of every identity-marker row.
  core::OrderedTextSet identity_markers;
  core::OrderedTextSet tracked_projects;
  /// The contacts of the owner's Network (every contact of the projection is an
  /// identity; only those in the Network stay subjects on that ground).
  core::OrderedTextSet project_contacts;
  /// The contact directory's marker slugs (the owner's own).
  core::OrderedTextSet directory_markers;
  /// The identity-merge map: synonym to surviving slug.
  VocabFold merges;
};

/// True for a slug that is no identity-marker slug, or that is a tracked project, a
/// project contact, a directory marker, or merged into another slug.
bool is_current_subject(const CurrentSubjectSets& sets, std::string_view slug);

/// The sets as the ledger holds them now.
CurrentSubjectSets current_subject_sets(const core::fsl::FslLog& log);

}  // namespace ovik_kl::d2
