#pragma once
// Article re-projection: the model writes a neighbour of an edited article again from
// its own stored source and the edited article's current sources (the context). Only
// facts whose quotes are found verbatim in the file they cite are kept; the article's
// standing authored claims are preserved, and every contradiction between them and the
// new evidence becomes an `ArticleConflict` for the owner. A neighbour that took nothing
// from the context and raised no conflict is left as it was (an abstention); otherwise
// one new "article" row is appended. Every ledger read and write is one closure on the
// runtime host; the two model calls run without the lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/conflicts/reproject_prompts.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/rows/source_texts.hpp"

namespace ovik_kl::d2 {

/// The article to rebuild and the path of its own primary.
struct ReprojectNeighbour {
  std::string slug;
  std::string source_file;
};

struct ProposedFact {
  std::string text;
  std::string source_file;
  std::string quote;

  bool operator==(const ProposedFact&) const = default;
};

struct GroundedFact {
  std::string text;
  std::string source_file;
  std::string quote;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;

  bool operator==(const GroundedFact&) const = default;
};

struct UngroundedFact {
  std::string text;
  std::string source_file;
  std::string quote;
  GroundFailureKind failure_kind = GroundFailureKind::not_found;
  std::string failure_message;

  bool operator==(const UngroundedFact&) const = default;
};

/// A standing authored claim that the new evidence contradicts; the claim stands.
struct ArticleConflict {
  std::string authored_claim;
  std::string authored_claim_key;
  std::string authored_claim_actor;
  /// As the model gave it, not normalised.
  std::string contradicting_quote;
  std::string contradicting_source;
  std::string rationale;
  /// From the dedicated contradiction check rather than volunteered by the answer.
  bool dedicated = false;

  bool operator==(const ArticleConflict&) const = default;
};

struct ReprojectOutcome {
  std::string slug;
  std::vector<ArticleConflict> conflicts;
  std::uint64_t grounded_fact_count = 0;
  /// Grounded facts citing one of the context files.
  std::uint64_t context_fact_count = 0;
  std::uint64_t authored_claim_count = 0;
  /// A new "article" row was appended; exactly one of this and `abstained` is true.
  bool rewritten = false;
  bool abstained = false;
  /// The stored prose is the owner's authored prose.
  bool prose_authored = false;

  bool operator==(const ReprojectOutcome&) const = default;
};

/// (subject's own source, context sources, standing claim texts) → the prompt.
using ReprojectPromptBuilder =
    std::function<PromptTexts(const ContextSource&, std::span<const ContextSource>, std::span<const std::string>)>;

/// A ledger write that stopped the operation, or the host's refusal of a step (a
/// stopped engine) as a rejection carrying the refusal's text.
using ReprojectResult = std::expected<ReprojectOutcome, core::GateError>;

inline constexpr std::uint64_t kReprojectAnswerTokens = 4096;
inline constexpr std::uint64_t kContradictionCheckTokens = 1024;
/// The payload size above which the prose is cut once.
inline constexpr std::size_t kArticlePayloadBudget = 10240;

/// "d2-reproject-<slug>": the call's intent id and that of every row it writes.
std::string reproject_intent_id(std::string_view slug);
/// "d2-conflict-check-<slug>".
std::string conflict_check_intent_id(std::string_view slug);

/// Rebuilds the neighbour; see the module comment. Host refusals and write errors end
/// it; a failed or unreadable model answer is an abstention, not an error.
boost::asio::awaitable<ReprojectResult> reproject_article(std::shared_ptr<ai::RuntimeHost> host,
                                                          std::string stage_id, std::vector<ContextSource> contexts,
                                                          ReprojectPromptBuilder prompt, ai::WorkerConfig worker,
                                                          ReprojectNeighbour neighbour);

// The ledger steps, each run as one closure on the host.

/// The facts grounded in order: a file of `held` is grounded against that text, any
/// other against its stored content with its prose override (absent when neither).
struct FactGrounding {
  std::vector<UngroundedFact> ungrounded;
  std::vector<GroundedFact> grounded;
};
FactGrounding ground_facts(const core::fsl::FslIndex& index, std::span<const ProposedFact> facts,
                           const core::OrderedTextMap<std::string>& held);

/// Whether the quote fails to ground (default minimum) in the ref's text: the text
/// `held` keeps for the ref, else its stored content with its prose override; a ref with
/// neither has no source, and so fails.
bool quote_fails_to_ground(const core::OrderedTextMap<std::string>& held, const core::fsl::FslIndex& index,
                           std::string_view ref, std::string_view quote);

/// What a re-projection carries over from the article's newest row: `group_refs_hash`
/// as text ("" when absent or null) and whether `tombstoned` is JSON true; "" and false
/// without a row.
struct ArticleGroupState {
  std::string group_refs_hash;
  bool tombstoned = false;

  bool operator==(const ArticleGroupState&) const = default;
};
ArticleGroupState article_group_state(const core::fsl::FslIndex& index, std::string_view slug);

/// The standing claims of the target and the source's stored content.
struct SourceAndOverrides {
  std::vector<AuthoredClaim> claims;
  std::optional<std::string> content;
};
SourceAndOverrides source_and_overrides(const core::fsl::FslIndex& index, std::string_view target,
                                        std::string_view source_id);

/// Every run of ECMAScript white space and line terminators one space, none at either end.
std::string collapse_white_space(std::string_view text);

/// What the article row is built from.
struct ArticleRowInput {
  std::string slug;
  const boost::json::object* answer = nullptr;
  std::string source_file;
  boost::json::array facts;
  std::uint64_t proposed_count = 0;
  std::uint64_t grounded_count = 0;
  std::string worker_provider;
  std::string ai_trace_ref;
  ArticleGroupState carried;
  std::string prose;
};

/// The fourteen fields of the re-projected article in their fixed order, "size_bytes" 0.
boost::json::object article_row_fields(const ArticleRowInput& input);

/// The payload with the size bound applied once and "size_bytes" set to the length of
/// its text while "size_bytes" was 0.
boost::json::object bounded_article_payload(ArticleRowInput input);

/// The fact entries: one per authored claim ("authored" true), then one per grounded fact
/// with its span.
boost::json::array article_fact_entries(std::span<const AuthoredClaim> claims, std::span<const GroundedFact> grounded);

}  // namespace ovik_kl::d2
