#pragma once
// The two messages of every model call of the staged read and of the subject-article
// rendering: a fixed system text per stage and a user text built from what the batch
// holds. The system texts are the contract between the model and the answer parsers
// (the keys, enumerations and thresholds they name are the ones the parsers check), and
// the reading budget counts their length, so every byte here is part of the program.
// Builders cannot fail; line breaks are line feeds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/intake/held_text.hpp"

namespace ovik_kl::d2 {

/// The system and user texts of one model call.
struct PromptTexts {
  std::string system;
  std::string user;
  bool operator==(const PromptTexts&) const = default;
};

/// One mail as a prompt shows it: its artifact ref and its full text (shared with the
/// batch that holds it, so a large mail is not held once per record).
struct PromptMail {
  std::string ref;
  HeldText text;
};

/// A sentence of the coverage re-ask: the mail it stands in and its text.
struct CoverageSentence {
  std::string ref;
  std::string text;
};

/// The fixed system texts.
std::string_view identity_system_text();
std::string_view claims_system_text();
std::string_view joins_system_text();
std::string_view subject_article_system_text();

/// "YOU (mailbox owner): " + the owner's compact JSON + "\n"; "" without an owner or
/// when the owner has no handle.
std::string owner_line_text(const std::optional<OwnerLine>& owner);

/// Each entry's compact JSON after two spaces, joined by "\n"; "  (none)" for none.
std::string known_lines(std::span<const KnownEntry> entries);
/// The same for tracked projects.
std::string known_project_lines(std::span<const KnownProject> projects);

/// Each mail as "=== ref=<ref> ===\n<text>\n=== end ===", joined by "\n", in order.
std::string mail_blocks(std::span<const PromptMail> mails);

PromptTexts identity_prompt(std::span<const PromptMail> mails, std::span<const KnownEntry> known,
                            const std::optional<OwnerLine>& owner);

PromptTexts claims_prompt(std::span<const PromptMail> mails, std::span<const KnownEntry> known,
                          std::span<const KnownProject> projects, const std::optional<OwnerLine>& owner);

/// The re-ask after a claims answer that left sentences without a claim: the first
/// system text unchanged, the first user text followed by the sentences, each as
/// "- <ref>: " + the sentence as a JSON string, in the given order.
PromptTexts claims_coverage_prompt(const PromptTexts& first, std::span<const CoverageSentence> sentences);

PromptTexts joins_prompt(std::span<const JudgeNewRow> new_rows, std::span<const JudgeStandingRow> standing_rows);

/// The subject kinds in the order of their prompt words.
enum class ArticleSubjectKind : std::uint8_t { person, org, project, topic, other };

/// "person", "org", "project", "topic" or "other".
std::string_view article_kind_word(ArticleSubjectKind kind);

/// The FRAME paragraph of a person, organisation or project; "" for any other kind.
std::string_view article_frame_text(ArticleSubjectKind kind);
/// The paragraph the system text gains when the standing article must be rebuilt.
std::string_view article_restructure_text();

/// A project the subject works on, with how many claims say so.
struct ArticleWorksOn {
  std::string name;
  std::uint64_t count = 0;
};

/// The subject an article is written about.
struct ArticleSubject {
  std::string slug;
  std::string label;
  ArticleSubjectKind kind = ArticleSubjectKind::other;
  std::optional<std::string> description;
  std::optional<std::vector<ArticleWorksOn>> works_on;
};

/// A claim the article must work in, as the prompt shows it.
struct ArticlePromptClaim {
  std::string key;
  std::string value;
  std::string settledness;
  std::string holder;
  std::string quote;
};

/// `standing_elements` are the standing article's element objects, each already written
/// as one JSON text with its index. The claim's value and quote enter the user text as
/// they are: the prompt bytes are fixed, and forged lines are the article check's concern.
PromptTexts subject_article_prompt(const ArticleSubject& subject, std::span<const std::string> standing_elements,
                                   std::span<const ArticlePromptClaim> new_claims, bool restructure);

}  // namespace ovik_kl::d2
