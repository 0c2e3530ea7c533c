#pragma once
// Small record functions that several d2 modules share: the wording (alias) entries of
// project markers, the index of the eight project acts, one side of a claim tension, a
// four-way list sorter and the capture reader of due-date phrases. Row drafts
// themselves are `RowDraft` of kl/d2/derived_rows.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/js/json_view.hpp"
#include "kl/js/regex.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

enum class ProjectTermKind { name, term };
enum class ProjectTermSource { owner, read, judge, merge };

std::string_view project_term_kind_text(ProjectTermKind kind);
std::string_view project_term_source_text(ProjectTermSource source);

/// One wording of a project marker: an element of a project-marker row's "aliases".
struct ProjectTerm {
  std::string text;
  ProjectTermKind kind = ProjectTermKind::name;
  ProjectTermSource source = ProjectTermSource::owner;
  /// 0..1.
  double confidence = 1.0;
  std::optional<std::string> cited_ref;
  std::optional<std::string> cited_quote;
  bool operator==(const ProjectTerm&) const = default;
};

/// Reads one stored "aliases" element, with the defaults older entries need: source
/// read when cited, else owner; confidence 0.9 for read, else 1; kind name unless
/// exactly "term".
ProjectTerm project_term_from_json(js::ObjectView entry);
/// A wording the read found in a mail: name, read, 0.9, both citations.
ProjectTerm project_term_from_read(std::string text, std::string cited_ref, std::string cited_quote);
/// The term carried to another project by a merge: source merge, the rest unchanged.
ProjectTerm project_term_merged(const ProjectTerm& term);
/// {"text", "kind", "source", "confidence" (an integer when whole), "cited_ref"?,
/// "cited_quote"?}.
json::object project_term_json(const ProjectTerm& term);

/// "track-project" 0, "update-project" 1, "untrack-project" 2, "link-claim" 3,
/// "unlink-claim" 4, "merge-project" 5, "accept-project-suggestion" 6,
/// "dismiss-project-suggestion" 7; exact comparison.
std::optional<std::size_t> project_act_index(std::string_view act_name);

/// One side of a claim tension: {"cited_ref", "summary"}.
json::object tension_side_json(std::string_view cited_ref, std::string_view summary);

/// Four text lists filled by class.
struct ClassedTexts {
  std::array<std::vector<std::string>, 4> lists;
};
/// Class 0, 1 and 2 append to their own list, any other class to the fourth.
void push_by_class(ClassedTexts& lists, int text_class, std::string text);

struct DueDateParts {
  std::string first;
  std::string second;
  std::optional<std::string> third;
};
/// Groups 1 and 2 of a due-date match, and group 3 when the pattern has it and it took
/// part in the match.
DueDateParts due_date_parts(const js::RegexMatch& match);

}  // namespace ovik_kl::d2
