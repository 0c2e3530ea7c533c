#pragma once
// Rendering one subject's article: bring the claim-backed article of a subject up to date
// with its live claims. A render reads the standing article once, strips what no longer
// stands, asks the model to work the new claims in by an edit list (in batches that
// halve on every refusal and return to full size on an acceptance), checks every
// proposed sentence against the live claims, and ends with at most one article row and
// its abstention notices. It never writes: it returns the writes, in the order the
// caller must run them, so renders of different subjects can run side by side.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_index.hpp"
#include "kl/d2/claims/current_subjects.hpp"
#include "kl/d2/claims/subject_article_rows.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/supersession.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kSubjectArticleStage = "d2-subject-articles-0001";
inline constexpr std::string_view kSubjectArticleOperation = "d2.render-subject-article";
/// New claims offered in one call at most; every refusal halves the next batch.
inline constexpr std::size_t kSubjectArticleBatch = 40;

/// What one pass shares, read-only, with all its renders.
struct ArticleRenderContext {
  ClaimIndex claims;
  SupersessionMap supersessions;
  /// Slug → record; a slug found here is rendered as a project under its label.
  ProjectRecords projects;
  /// Which slugs are subjects: a retired article of one is restored.
  CurrentSubjectSets subjects;
  /// Claim key → its current links; a project article's basis covers its own links.
  core::OrderedTextMap<std::vector<ClaimProjectLink>> links;
  /// The provider every written row names; the worker's own name when empty.
  std::string worker_provider;
};

/// failed: the render made calls, accepted none, and the last failed at the model-call
/// layer; only the task wrapper gives it, with no writes.
enum class ArticleRenderOutcome : std::uint8_t { written, unchanged, refused, failed };

struct SubjectArticleRenderResult {
  std::string slug;
  /// Abstentions in call order, then the pending-claims abstention or the retraction,
  /// then the article row.
  std::vector<PendingArticleWrite> writes;
  ArticleRenderOutcome outcome = ArticleRenderOutcome::unchanged;
  /// 1 when the last call failed at the model-call layer after an accepted one.
  std::uint64_t failed_calls = 0;
};

/// Renders the subject. Fails with the model-call error text when calls were made, none
/// was accepted and the last one failed at the model-call layer; nothing is written then.
boost::asio::awaitable<std::expected<SubjectArticleRenderResult, std::string>> render_subject_article(
    std::shared_ptr<const ArticleRenderContext> context, std::string slug, ai::WorkerConfig worker,
    std::shared_ptr<ai::RuntimeHost> host);

}  // namespace ovik_kl::d2
