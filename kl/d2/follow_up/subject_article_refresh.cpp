#include "kl/d2/follow_up/subject_article_refresh.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete with the global new and
// reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/claims/subject_article_upkeep.hpp"
#include "kl/d2/follow_up/batched_step.hpp"
#include "kl/d2/follow_up/subject_claims.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/projects/project_listing.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace fsl = core::fsl;

constexpr std::size_t kRenderFailureUnits = 160;

const SubjectArticleInputs* inputs_of(const std::any& inputs) {
  const auto* held = std::any_cast<std::shared_ptr<const SubjectArticleInputs>>(&inputs);
  return held == nullptr ? nullptr : held->get();
}

}  // namespace

std::expected<std::shared_ptr<const SubjectArticleInputs>, std::string> subject_article_inputs(
    core::KlRuntime& runtime) {
  if (auto registered = register_subject_article_schemas(runtime); !registered) {
    return std::unexpected(registered.error().display());
  }
  if (auto retired = retire_stale_subject_articles(runtime); !retired) {
    return std::unexpected(retired.error().display());
  }
  const fsl::FslIndex& index = runtime.log->index();
  auto context = std::make_shared<ArticleRenderContext>();
  context->supersessions = live_claim_supersessions(runtime);
  context->projects = project_markers_by_slug(index);
  context->subjects = current_subject_sets(*runtime.log);
  ProjectLinkIndex link_index = build_project_link_index(index);

  const ArticleRenderContext& shared = *context;
  auto resolve = [&shared](std::string_view slug) {
    if (shared.projects.contains(slug)) return resolve_project_merge(shared.projects, slug);
    return vocab_canonical(shared.subjects.merges, slug);
  };
  auto projects_of = [&link_index](std::string_view key) {
    std::vector<std::string> slugs;
    if (const auto* links = link_index.links.find(key)) {
      for (const ClaimProjectLink& link : *links) slugs.push_back(link.project_slug);
    }
    return slugs;
  };
  context->claims = index_claims(indexed_claims(live_entity_claims(runtime).rows(), resolve, projects_of, {}));
  context->links = std::move(link_index.links);

  auto inputs = std::make_shared<SubjectArticleInputs>();
  ArticleCandidateSources& candidates = inputs->candidates;
  for (const IndexedClaim& claim : context->claims.claims) {
    candidates.claim_subjects.push_back(claim.subject);
    candidates.claim_objects.push_back(claim.object);
  }
  for (const auto& [organisation, members] : context->claims.members.entries()) {
    candidates.represents.push_back(organisation);
  }
  for (const ProjectRecord& project : sorted_projects(index)) candidates.tracked_projects.push_back(project.slug);
  candidates.article_rows = fsl::current_rows_of_schema(index, kSubjectArticleKind);
  candidates.identity_markers = context->subjects.identity_markers;
  candidates.project_contacts = context->subjects.project_contacts;
  candidates.directory_markers = context->subjects.directory_markers;
  for (const auto& [synonym, master] : context->subjects.merges.entries()) candidates.merges.emplace(synonym, master);
  inputs->context = std::move(context);
  return std::shared_ptr<const SubjectArticleInputs>(std::move(inputs));
}

std::expected<std::any, std::string> subject_article_refresh_inputs(core::KlRuntime& runtime) {
  auto inputs = subject_article_inputs(runtime);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return std::any(std::move(*inputs));
}

ArticleCandidateSources subject_article_candidate_sources(const std::any& inputs) {
  const SubjectArticleInputs* held = inputs_of(inputs);
  return held == nullptr ? ArticleCandidateSources{} : held->candidates;
}

boost::asio::awaitable<SubjectArticleRender> subject_article_task(ai::WorkerConfig worker,
                                                                  std::shared_ptr<ai::RuntimeHost> host,
                                                                  std::size_t /*index*/, std::string slug,
                                                                  std::shared_ptr<const std::any> inputs) {
  const SubjectArticleInputs* held = inputs ? inputs_of(*inputs) : nullptr;
  if (held == nullptr) co_return SubjectArticleRender{};
  auto rendered = co_await render_subject_article(held->context, slug, std::move(worker), std::move(host));
  if (!rendered) {
    std::fputs(fmt::format("d2 articles: subject {} failed after retries; it stays pending: {}\n", slug,
                           js::utf16_slice(rendered.error(), 0, kRenderFailureUnits))
                   .c_str(),
               stderr);
    co_return SubjectArticleRender{std::any(SubjectArticleRenderResult{slug, {}, ArticleRenderOutcome::failed, 1}), 1};
  }
  const std::uint64_t failed = rendered->failed_calls;
  co_return SubjectArticleRender{std::any(std::move(*rendered)), failed};
}

std::expected<void, std::string> apply_subject_article_results(ai::RuntimeHost& host, const std::any& /*inputs*/,
                                                               std::vector<SubjectArticleRender>& renders) {
  // Every render's rows reach the ledger as one gate batch.
  auto applied = ai::run_on_host(host, [&renders](core::KlRuntime& runtime) {
    return batched_step(runtime, [&]() -> std::expected<void, std::string> {
      for (const SubjectArticleRender& render : renders) {
        const auto* result = std::any_cast<SubjectArticleRenderResult>(&render.result);
        if (result == nullptr) continue;
        for (const PendingArticleWrite& write : result->writes) {
          if (auto written = run_article_write(runtime, write); !written)
            return std::unexpected(written.error().display());
        }
      }
      return {};
    });
  });
  if (!applied) return std::unexpected(std::move(applied.error()));
  return *applied;
}

}  // namespace ovik_kl::d2
