/*
 * Supplies the texts, the standing check and the empty write for clearing an article; the write
 * takes its version and provider from the one row passed in.
 */
#include "kl/engine/page_clear.hpp"

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/text/subject_article_elements.hpp"

namespace ovik_kl::engine {

// Built from the slug alone, so two clearings of one slug share this id.
std::string page_clear_intent(std::string_view slug) { return fmt::format("d2-subject-article-clear-{}", slug); }

std::string page_clear_refusal(std::string_view slug) {
  return fmt::format("'{}' has no standing article to clear.", slug);
}

bool page_article_stands(core::fsl::RowView standing) { return !core::fsl::row_field_is_true(standing, "retired"); }

d2::SubjectArticleWrite page_clearing_write(const core::fsl::StoredRow& standing, std::string_view slug) {
  return d2::subject_article_write(
      slug, d2::article_row_version(&standing), page_clear_intent(slug),
      d2::empty_article_payload(slug, core::fsl::row_field_text(standing, "worker_provider")));
}

}  // namespace ovik_kl::engine
