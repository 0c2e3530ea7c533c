#pragma once
// The upkeep every ingest follow-up round runs before any subject article is rendered:
// registering the two schema versions of the "subject-article" row, then retiring the
// articles whose subject is an identity that stopped being a subject.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kSubjectArticleSchemaIntent = "d2-subject-article-schema-reg-0001";
inline constexpr std::string_view kSubjectArticleRetireIntent = "d2-subject-articles-0001";

/// Registers SUBJECT_ARTICLE_V1 then SUBJECT_ARTICLE_V2 of the embedded table; answers
/// how many were newly registered (0, 1 or 2), or the first error.
std::expected<std::uint64_t, core::GateError> register_subject_article_schemas(core::KlRuntime& runtime);

/// Rewrites, in UTF-16 order of `_key`, each current unretired subject article whose
/// slug is no longer a current subject (`is_current_subject`): its own members with
/// `retired` true, at the row's own `_version`; then retracts the subject's article
/// abstentions.
/// Answers the retired slugs, or the first write error.
std::expected<std::vector<std::string>, core::GateError> retire_stale_subject_articles(core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
