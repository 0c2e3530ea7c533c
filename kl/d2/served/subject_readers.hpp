#pragma once
// The served subject records, subject articles and claim tensions. A subject article
// learns here whether it is a tracked project's article, which label it shows, and when
// it is left out.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

// SurfaceRecord, SurfaceSubjectArticle, SurfaceTension and SurfaceTensionSide are the
// served view's records (served_view.hpp).

/// What the projection's other served records tell a subject article.
struct SubjectArticleContext {
  const OrderedTextSet& live_projects;
  const ProjectRecords& projects;
  /// Subject slug → the kinds of its served subject record.
  const core::TextMap<std::vector<std::string>>& kinds_by_slug;
  /// Subject slug → the label the served identity markers and subject records give it.
  const core::TextMap<std::string>& labels_by_slug;
  const SlugMap& merges;
};

std::vector<SurfaceRecord> serve_subject_records(std::span<const core::fsl::SharedRow> rows);

/// In the given order. A tracked project's article shows the project's kind and label;
/// any other takes its subject record's kinds and the subject label. Leaves out the
/// article of a project on file that is no longer live and is only a project, and the
/// article of a slug merged into another identity.
std::vector<SurfaceSubjectArticle> serve_subject_articles(std::span<const core::fsl::SharedRow> rows,
                                                          const SubjectArticleContext& context);

std::vector<SurfaceTension> serve_claim_tensions(std::span<const core::fsl::SharedRow> rows);

/// An element that is not an object reads as two empty texts.
std::vector<SurfaceTensionSide> read_tension_sides(js::ArrayView sides);

}  // namespace ovik_kl::d2
