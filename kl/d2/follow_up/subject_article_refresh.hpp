#pragma once
// The subject-article side of the follow-ups' article refresh: the inputs one pass reads
// under the engine lock (after the schema registration and the retiring sweep), the
// candidate subjects laid out from them, the task that renders one subject, and the
// application of the renders' writes in subject order.

#include <any>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/claims/subject_articles.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"

namespace ovik_kl::d2 {

/// What the refresh of one pass shares with its renders; the refresh's `std::any`
/// inputs hold a `std::shared_ptr<const SubjectArticleInputs>`.
struct SubjectArticleInputs {
  std::shared_ptr<const ArticleRenderContext> context;
  ArticleCandidateSources candidates;
};

/// Registers the subject-article schemas, retires the stale articles, then reads the
/// live claims (slugs resolved through the project merges, else the identity merges),
/// the supersessions, the project markers, the link index, the subject sets and the
/// current articles; the first write error's text otherwise.
std::expected<std::shared_ptr<const SubjectArticleInputs>, std::string> subject_article_inputs(
    core::KlRuntime& runtime);

/// The same as the refresh's inputs slot holds them: the shared inputs in a `std::any`.
std::expected<std::any, std::string> subject_article_refresh_inputs(core::KlRuntime& runtime);

/// The candidate sources the inputs hold (none for inputs of another shape).
ArticleCandidateSources subject_article_candidate_sources(const std::any& inputs);

/// One subject's render. A failed render is logged on stderr ("d2 articles: subject
/// <slug> failed after retries; it stays pending: <error cut to 160 units>") and
/// leaves no writes, so the subject stays pending for the next pass.
boost::asio::awaitable<SubjectArticleRender> subject_article_task(ai::WorkerConfig worker,
                                                                  std::shared_ptr<ai::RuntimeHost> host,
                                                                  std::size_t index, std::string slug,
                                                                  std::shared_ptr<const std::any> inputs);

/// Runs every render's writes, renders in subject order, through one hold of the host;
/// the first write error ends it.
std::expected<void, std::string> apply_subject_article_results(ai::RuntimeHost& host, const std::any& inputs,
                                                               std::vector<SubjectArticleRender>& renders);

}  // namespace ovik_kl::d2
