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
#include "kl/d2/project_records.hpp"
#include "kl/d2/served_lookups.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

struct SurfaceRecord {
  std::string id;
  std::string slug;
  std::string label;
  std::vector<std::string> subject_kind;
  json::array claims;
  json::array involves;
  std::vector<std::string> sources;
  std::vector<std::string> conflicts;
  std::string adopted_by;
  bool truncated = false;
};

struct SurfaceSubjectArticle {
  std::string id;
  std::string slug;
  std::string label;
  std::vector<std::string> kinds;
  std::string realm_status;  // "core" for a tracked project's article, else ""
  json::array elements;
  std::vector<std::string> uncovered;
};

struct SurfaceTensionSide {
  std::string cited_ref;
  std::string summary;
  bool operator==(const SurfaceTensionSide&) const = default;
};

struct SurfaceTension {
  std::string id;
  std::string topic;
  std::string status;
  std::vector<SurfaceTensionSide> sides;
  std::string cited_ref;
  std::string cited_quote;
  bool operator==(const SurfaceTension&) const = default;
};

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

/// In the given order; leaves out the article of a project on file that is no longer
/// live and is only a project, and the article of a slug merged into another identity.
std::vector<SurfaceSubjectArticle> serve_subject_articles(std::span<const core::fsl::SharedRow> rows,
                                                          const SubjectArticleContext& context);

std::vector<SurfaceTension> serve_claim_tensions(std::span<const core::fsl::SharedRow> rows);

/// An element that is not an object reads as two empty texts.
std::vector<SurfaceTensionSide> read_tension_sides(const json::array& sides);

}  // namespace ovik_kl::d2
