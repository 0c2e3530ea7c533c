#pragma once
// The clearing of a standing subject article, as `Engine::rewrite` writes it: a forced
// derived "subject-article" row with no elements, which the next article pass renders
// afresh.

#include <string>
#include <string_view>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/subject_article_rows.hpp"

namespace ovik_kl::engine {

/// "d2-subject-article-clear-<slug>".
std::string page_clear_intent(std::string_view slug);

/// "'<slug>' has no standing article to clear.".
std::string page_clear_refusal(std::string_view slug);

/// Whether the newest article row stands: `retired` is not the boolean true.
bool page_article_stands(core::fsl::RowView standing);

/// The clearing write of the standing row: under "d2:subject-article:<slug>", at the
/// standing row's `_version` read as a number (its integer part; 1 when absent, null,
/// negative or not finite), the empty article payload with the standing row's
/// `worker_provider` as text ("" when absent or null).
d2::SubjectArticleWrite page_clearing_write(const core::fsl::StoredRow& standing, std::string_view slug);

}  // namespace ovik_kl::engine
