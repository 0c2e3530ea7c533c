#pragma once
// The rows a rendering of a subject article produces, fixed by rule rather than by the
// model: the citation contract every sentence of an answer must meet (a sentence that
// breaks it is dropped and recorded as an abstention, never an error), the basis hash
// that makes an unchanged rewrite byte-quiet, and the two writes a rendering queues,
// the "subject-article" row and an article abstention, run later against the runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/text/subject_article_elements.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kSubjectArticleKind = "subject-article";

/// "d2:subject-article:<slug>".
std::string subject_article_key(std::string_view slug);

/// The subject of the article's abstentions: "subject-article:<slug>".
std::string subject_article_abstention_subject(std::string_view slug);

/// The "subject-article" row of a rendering: a forced derived row at `version`.
struct SubjectArticleWrite {
  std::string slug;
  std::uint64_t version = 2;
  std::string intent_id;
  boost::json::object payload;
};

/// An abstention of the article stage on the subject, without count or retry counter.
struct ArticleAbstentionWrite {
  std::string intent_id;
  std::string slug;
  AbstentionReason reason = AbstentionReason::ungrounded;
  std::string detail;
  std::string worker_provider;
};

/// The retraction of every open article abstention of the subject.
struct ArticleRetractionWrite {
  std::string intent_id;
  std::string slug;
};

using PendingArticleWrite = std::variant<SubjectArticleWrite, ArticleAbstentionWrite, ArticleRetractionWrite>;

SubjectArticleWrite subject_article_write(std::string_view slug, std::uint64_t version, std::string_view intent_id,
                                          boost::json::object payload);
ArticleAbstentionWrite article_abstention(std::string_view intent_id, std::string_view slug,
                                          AbstentionReason reason, std::string_view detail,
                                          std::string_view worker_provider);

/// Runs one pending write: the stored subject-article row (nothing when the writer
/// skipped it, and always nothing for an abstention or a retraction), or the gate's
/// error.
std::expected<std::optional<core::fsl::SharedRow>, core::GateError> run_article_write(
    core::KlRuntime& runtime, const PendingArticleWrite& write);

/// The answer elements that meet the citation contract. A unit (a sentence, or an
/// element without sentences as one unit) is dropped when its trimmed text is empty,
/// when it cites nothing, when it cites a claim outside `live_claims`, or when its text
/// carries "d2:claim:"; an element left without units is dropped too. Every drop queues
/// one ungrounded abstention whose detail names the first 60 UTF-16 units of the text,
/// and counts one in `drops`.
std::vector<SubjectArticleElement> check_article_elements(std::span<const SubjectArticleElement> answer,
                                                          std::string_view intent_id, std::string_view slug,
                                                          const core::OrderedTextSet& live_claims,
                                                          std::string_view worker_provider,
                                                          std::vector<PendingArticleWrite>& pending,
                                                          std::uint64_t& drops);

/// The 64 hex digits of SHA-256 over the canonical text (`value_text`) of
/// [claim keys, extra keys, [{text, claim_refs} per element]]; the extra list is left
/// out entirely when empty, and the element kind is not hashed.
std::string article_basis(std::span<const std::string> claim_keys, std::span<const std::string> extra_keys,
                          std::span<const SubjectArticleElement> elements);

/// {slug, elements: [], uncovered: [], basis of three empty lists, worker_provider}.
boost::json::object empty_article_payload(std::string_view slug, std::string_view worker_provider);

}  // namespace ovik_kl::d2
