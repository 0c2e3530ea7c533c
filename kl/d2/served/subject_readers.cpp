/*
 * Turns ledger rows into the records of the served view, one reader for each row kind, keeping the
 * order in which the rows are given. Subject records and tensions give one record for each row.
 * Subject articles also depend on the context: it decides the kinds and label an article shows,
 * and whether the article is served at all. The tension reader passes its nested sides to a reader
 * of their own.
 */
#include "kl/d2/served/subject_readers.hpp"

#include "kl/core/fsl/field_readings.hpp"

namespace ovik_kl::d2 {

using core::fsl::RowView;
using core::fsl::row_field_array;
using core::fsl::row_field_is_true;
using core::fsl::row_field_text;
using core::fsl::row_field_texts;
using core::fsl::row_key;
using core::fsl::SharedRow;

namespace {

// True for an empty list too, so a slug without any known kinds counts as only a project.
bool only_project_kinds(const std::vector<std::string>& kinds) {
  for (const std::string& kind : kinds) {
    if (kind != "project") return false;
  }
  return true;
}

}  // namespace

std::vector<SurfaceRecord> serve_subject_records(std::span<const SharedRow> rows) {
  std::vector<SurfaceRecord> served;
  served.reserve(rows.size());
  for (const SharedRow& shared : rows) {
    RowView row = *shared;
    served.push_back({std::string(row_key(row)), row_field_text(row, "slug"), row_field_text(row, "label"),
                      row_field_texts(row, "subject_kind"), RowArray::of_row_field(shared, "claims"),
                      RowArray::of_row_field(shared, "involves"), row_field_texts(row, "sources"),
                      row_field_texts(row, "conflicts"), row_field_text(row, "adopted_by"),
                      row_field_is_true(row, "truncated")});
  }
  return served;
}

std::vector<SurfaceSubjectArticle> serve_subject_articles(std::span<const SharedRow> rows,
                                                          const SubjectArticleContext& context) {
  std::vector<SurfaceSubjectArticle> served;
  for (const SharedRow& shared : rows) {
    RowView row = *shared;
    SurfaceSubjectArticle article;
    article.slug = row_field_text(row, "slug");
    // The record is looked up only for a live slug. A project on file that is no longer live
    // therefore stays null here and takes the subject branch below.
    const ProjectRecord* project =
        context.live_projects.contains(article.slug) ? context.projects.find(article.slug) : nullptr;
    if (project != nullptr && project->status == ProjectStatus::tracked) {
      article.kinds = {"project"};
      article.label = project->label;
      article.realm_status = "core";
    } else {
      // A proposed project is not yet the owner's: its article reads as the subject.
      if (auto kinds = context.kinds_by_slug.find(article.slug); kinds != context.kinds_by_slug.end()) {
        article.kinds = kinds->second;
      }
      auto label = context.labels_by_slug.find(article.slug);
      // A slug without a label shows itself, so the label is never missing for want of an entry.
      article.label = label != context.labels_by_slug.end() ? label->second : article.slug;
    }
    // Reads the kinds chosen above, so it must follow them. For a slug on file but not live, kinds
    // of project alone, or none, drop the article; project and topic together keep it.
    bool retired_project = context.projects.contains(article.slug) && !context.live_projects.contains(article.slug) &&
                           only_project_kinds(article.kinds);
    if (retired_project || resolve_or_self(context.merges, article.slug) != article.slug) continue;
    article.id = std::string(row_key(row));
    article.elements = row_field_array(row, "elements");
    article.uncovered = row_field_texts(row, "uncovered");
    served.push_back(std::move(article));
  }
  return served;
}

std::vector<SurfaceTension> serve_claim_tensions(std::span<const SharedRow> rows) {
  std::vector<SurfaceTension> served;
  served.reserve(rows.size());
  for (const SharedRow& shared : rows) {
    RowView row = *shared;
    // An absent or non-array field gives a tension with no sides; the tension itself is still
    // served.
    js::ValueView sides = row.if_contains("sides");
    served.push_back({std::string(row_key(row)), row_field_text(row, "topic"), row_field_text(row, "status"),
                      sides != nullptr && sides->is_array() ? read_tension_sides(sides->get_array())
                                                            : std::vector<SurfaceTensionSide>{},
                      row_field_text(row, "cited_ref"), row_field_text(row, "cited_quote")});
  }
  return served;
}

std::vector<SurfaceTensionSide> read_tension_sides(js::ArrayView sides) {
  std::vector<SurfaceTensionSide> read;
  read.reserve(sides.size());
  for (js::ValueView side : sides) {
    if (side.is_object()) {
      read.push_back({row_field_text(side.get_object(), "cited_ref"), row_field_text(side.get_object(), "summary")});
    } else {
      // The blank entry keeps positions aligned with the row: an object, a number and an object
      // give three sides, the middle one blank.
      read.emplace_back();
    }
  }
  return read;
}

}  // namespace ovik_kl::d2
