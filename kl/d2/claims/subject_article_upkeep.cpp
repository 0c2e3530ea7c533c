/*
 * Prepares the log for article rendering with writes that need no model. One pass puts the schema
 * rows in place; the other compares the current articles with the current subjects and rewrites
 * those left without one, clearing their abstentions in the same step. Both stop at the first gate
 * error, and rows written before it stay written.
 */
#include "kl/d2/claims/subject_article_upkeep.hpp"

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/orderings.hpp"
#include "kl/d2/claims/current_subjects.hpp"
#include "kl/d2/claims/subject_article_rows.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/article_tombstones.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

std::expected<std::uint64_t, core::GateError> register_subject_article_schemas(core::KlRuntime& runtime) {
  std::uint64_t registered = 0;
  for (std::string_view symbol : {"SUBJECT_ARTICLE_V1", "SUBJECT_ARTICLE_V2"}) {
    auto written = write_row(runtime, schema_definition_of(symbol), kSubjectArticleSchemaIntent);
    if (!written) return std::unexpected(std::move(written.error()));
    // A write that succeeds without storing a row is not counted, so a run that finds both schemas
    // in place answers 0.
    if (*written) ++registered;
  }
  return registered;
}

std::expected<std::vector<std::string>, core::GateError> retire_stale_subject_articles(core::KlRuntime& runtime) {
  const fsl::FslLog& log = *runtime.log;
  const fsl::FslIndex& index = log.index();

  const CurrentSubjectSets subjects = current_subject_sets(log);
  // The rows are collected and ordered before the loop writes anything, so the rows it appends do
  // not change what it walks.
  std::vector<fsl::SharedRow> articles = fsl::current_rows_of_schema(index, kSubjectArticleKind);
  core::order_rows_by_key(articles);
  std::vector<std::string> retired;
  for (const fsl::SharedRow& row : articles) {
    if (fsl::row_field_is_true(*row, "retired")) continue;
    const std::string slug = fsl::row_field_text(*row, "slug");
    // An article without a slug is passed over, because its key and abstention subject are both
    // built from the slug.
    if (slug.empty() || is_current_subject(subjects, slug)) continue;
    RowDraft draft(subject_article_key(slug), std::string(kSubjectArticleKind),
                   std::string(kSubjectArticleRetireIntent), fsl::Epistemic::derived);
    draft.payload = own_members_flagged(*row, "retired");
    draft.version = article_row_version(row.get());
    draft.force = true;
    if (auto written = write_derived_row(runtime, std::move(draft)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    auto retracted = retract_abstentions(runtime, kSubjectArticleRetireIntent, AbstentionStage::article,
                                         subject_article_abstention_subject(slug), std::nullopt);
    if (!retracted) return std::unexpected(std::move(retracted.error()));
    // Reached only when both the row and the retraction went through.
    retired.push_back(slug);
  }
  return retired;
}

}  // namespace ovik_kl::d2
