#pragma once
// What the owner (or an agent with the owner's delegation) writes by hand about an
// article: "d2.create-article" creates a born-authored article (grounded in its author,
// not in the mail), "d2.author-article-prose" replaces an article's prose body and
// "d2.author-article-claim" adds one authored claim to it. Each checks its payload,
// writes one observed row through the gate and answers a small object; a refusal writes
// nothing. The keys the prose and claim intents write are those the override readers
// read (source_texts.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kCreateArticleKind = "d2.create-article";
inline constexpr std::string_view kAuthorArticleProseKind = "d2.author-article-prose";
inline constexpr std::string_view kAuthorArticleClaimKind = "d2.author-article-claim";

/// "d2:authored-article:<slug>".
std::string authored_article_key(std::string_view slug);

/// Lower-cased (full Unicode), every run outside a-z and 0-9 one "-", no "-" at either
/// end: a canonical slug or "".
std::string slugify_title(std::string_view title);

/// Lower-case letters and digits in groups joined by single hyphens, not empty.
bool is_canonical_slug(std::string_view slug);

/// The payload's "slug" (when a text) trimmed; when that is empty `slugify_title` of the
/// trimmed "title" (when a text); nothing when both are empty. Need not be canonical.
std::optional<std::string> article_slug_from_payload(const boost::json::object& payload);

// The guard targets: the key each intent would write.
/// "d2:authored-article:" + `article_slug_from_payload` ("" after the colon without one).
std::string create_article_target(const core::fsl::FslLog& ledger, const boost::json::object& payload);
/// The prose override key of the payload's "target_article" (as text).
std::string author_article_prose_target(const core::fsl::FslLog& ledger, const boost::json::object& payload);
/// `hashed_text_key` of the payload's "target_article" and "value" (each as text).
std::string author_article_claim_target(const core::fsl::FslLog& ledger, const boost::json::object& payload);

/// Writes the "authored-article" row {slug, title, tldr, prose, facts: []} and answers
/// {"created": key, "slug": slug}; refuses an empty title, a slug that is not canonical
/// and a slug that already names a projected (even tombstoned) or born-authored article.
core::HandlerOutcome create_article_handler(const core::Intent& intent, core::HandlerContext& context);

/// Writes the article's prose override (any text, "" included) and answers
/// {"authored": key}; the field, when given, must be "article" (checked before the value).
core::HandlerOutcome author_article_prose_handler(const core::Intent& intent, core::HandlerContext& context);

/// Writes one claim override (a text that does not trim to "") and answers
/// {"authored": key}; any "field" member is ignored.
core::HandlerOutcome author_article_claim_handler(const core::Intent& intent, core::HandlerContext& context);

/// Serves "d2.create-article" behind the guard of "create-object".
void register_create_article_handler(core::Dispatcher& dispatcher);
/// Serves the prose and claim intents, in that order, behind the guard of
/// "author-override".
void register_article_handlers(core::Dispatcher& dispatcher);
/// Both registrars, creation first: the surface's one call.
void register_authored_article_handlers(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
