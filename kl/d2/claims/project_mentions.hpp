#pragma once
// The programs a claims answer names, the wordings it offers for tracked programs, and
// the type of correspondence it names per mail. Each section is checked and grounded in
// the mail it cites: a new program is offered to the owner's review as a project
// suggestion, a wording the mail shows for a program becomes one of its aliases (one it
// does not show is offered as a program of its own), and every refused item leaves a
// recognition abstention. The results serve the claims apply: the mention index through
// which a claim's program text resolves, the correspondence type of each mail, and the
// slugs of the programs this answer offered as new.
//
// Sections run in the claims apply in the order projects, correspondence, (claims),
// project aliases; only a failing write stops them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_tensions.hpp"
#include "kl/d2/projects/project_records.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// A program a mail is about, as the answer named it.
struct ProjectMention {
  std::string slug;
  /// Empty, like `cited_ref` and `why`, for a mention made up from a tracked project.
  std::string quote;
  std::string cited_ref;
  std::string why;
  /// The slug when the program is already a project; empty for a newly offered one.
  std::string known_slug;
  /// [start, end) of the quote in its mail in UTF-16 units; (0, 0) when made up.
  std::size_t span_start = 0;
  std::size_t span_end = 0;
  bool operator==(const ProjectMention&) const = default;
};

/// The mentions by exact text (a `ref` or `label` of the projects section) and by the
/// compact form of a new program's label; a later entry under a key replaces the earlier.
struct ProjectMentionIndex {
  core::OrderedTextMap<ProjectMention> by_text;
  core::OrderedTextMap<ProjectMention> by_compact;
  /// The project records read at the start of the apply.
  const ProjectRecords* projects = nullptr;
};

/// The slugs the projects section offered that no project marker carried at the start.
using NewProgramSlugs = core::OrderedTextSet;

/// Mail ref -> the first accepted correspondence type of that mail.
using CorrespondenceMap = core::OrderedTextMap<std::string>;

/// The mention a text names: exactly by text, else by compact form, else a made-up
/// mention of the live project it names (`match_live_project`), else none.
std::optional<ProjectMention> resolve_project_mention(const ProjectMentionIndex& mentions, std::string_view text);

/// A program's names: a project's label and alias texts; a new program's slug; else none.
std::vector<std::string> project_names_for(const ProjectRecords& projects, const NewProgramSlugs& new_programs,
                                           std::string_view slug);

/// Whether the mail names the program (by its names; compact texts in `non_naming` do
/// not count) in the quote, its subject line or the heading above the quote.
bool mail_names_program(const std::vector<std::string>& names, std::string_view quote, std::string_view subject_line,
                        std::optional<std::string_view> heading, const core::OrderedTextSet& non_naming);

/// Whether the subject text, or one of its names, occurs in the mail text at a word
/// start (compared on compact forms); failing that, one of the subject's words of at
/// least three compact characters.
bool subject_in_mail(std::string_view subject, const std::vector<std::string>& names, std::string_view mail_text);

/// What the sections write with and report into.
struct MentionsWriter {
  core::KlRuntime& runtime;
  std::string_view worker_provider;
  std::string_view intent_id;
  /// The batch's mails, each grounded against through its normal form built once.
  GroundingTexts& mail_texts;
  std::uint64_t& folded_quotes;
};

using MentionsStep = std::expected<void, core::GateError>;

/// The `projects` section: fills the mention index and the new-program slugs, offering
/// each new program as a candidate suggestion.
MentionsStep apply_answer_projects(MentionsWriter& writer, const boost::json::object& answer,
                                   ProjectMentionIndex& mentions, NewProgramSlugs& new_programs);

/// The `correspondence` section: the first grounded type of each batch mail.
MentionsStep apply_answer_correspondence(MentionsWriter& writer, const boost::json::object& answer,
                                         CorrespondenceMap& correspondence);

/// The `project_aliases` section: each grounded wording of a known or newly offered
/// program becomes its alias when the mail names the program, else an open suggestion
/// offered for it. Every alias the project writer reports as added is appended.
MentionsStep apply_answer_project_aliases(MentionsWriter& writer, const boost::json::object& answer,
                                          const ProjectMentionIndex& mentions, const NewProgramSlugs& new_programs,
                                          const core::OrderedTextSet& non_naming,
                                          std::vector<std::pair<std::string, std::string>>& aliases_added);

}  // namespace ovik_kl::d2
