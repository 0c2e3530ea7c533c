/*
 * Prints what the reading commands answer with: search hits, operations, provenance, statistics,
 * programs, subject articles and a summary of the whole view. The printers share one shape: with
 * `json` set they serialise the answer and return before any text is laid out, otherwise they
 * gather cells into rows and hand them to the table or key-value printer. Headers and cells are
 * built separately and matched by position, so a column has to be added or moved in both. Free
 * text goes through `one_line` first, which keeps a record on one table row. The data is borrowed
 * from the caller and not changed.
 */
#include "app/src/bin/zelto/commands/read_answers.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/kl/page_records.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"
#include "kl/js/text.hpp"

namespace zelto::cli {

namespace core = ovik_kl::core;
namespace d2 = ovik_kl::d2;
namespace js = ovik_kl::js;

namespace {

constexpr std::string_view kNoTrackedPrograms = "no programs are tracked; `zelto track \"<name>\"` names one\n";
constexpr std::string_view kNoOpenSuggestions = "no programs are waiting for an answer\n";
constexpr std::string_view kAllScopes = "(all)";

// The separator goes in front of every text but the first, so an empty list gives an empty cell
// and a single text stands alone.
std::string join_answer_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(texts[i]);
  }
  return out;
}

// A suggestion's `claim_count` as the facts column shows it: its digits when it is a
// whole number of at least 0, else 0.
std::string suggestion_fact_count(double count) {
  // The finite test turns away NaN and the infinities, and the `trunc` comparison turns away
  // fractions: 3.0 shows "3", while 2.5 and -1 show "0". A -0 passes, since it is not less than 0,
  // and is handled below.
  if (!std::isfinite(count) || count < 0 || std::trunc(count) != count) return "0";
  return fmt::format("{:.0f}", count + 0.0);  // + 0.0 makes -0 read 0
}

// The "offered for" cell: the label of the view's first program with that slug, or the
// slug itself when no program has it or its label is empty.
std::string offered_for_cell(const d2::ServedView& view, const d2::SurfaceProjectSuggestion& suggestion) {
  // An empty cell stands for "not offered for a program"; `print_open_suggestions` drops the whole
  // column when every cell is empty.
  if (!suggestion.offered_for) return {};
  const std::string& slug = *suggestion.offered_for;
  const auto program = std::find_if(view.projects.begin(), view.projects.end(),
                                    [&](const d2::SurfaceProject& project) { return project.slug == slug; });
  if (program != view.projects.end() && !program->label.empty()) return program->label;
  return slug;
}

void print_tracked_programs(Output& output, const d2::ServedView& view, bool json, std::size_t width) {
  std::vector<const d2::SurfaceProject*> tracked;
  for (const d2::SurfaceProject& project : view.projects) {
    if (project.status == "tracked") tracked.push_back(&project);
  }
  // Decided before the empty check, so a JSON reader gets an empty array instead of the sentence
  // meant for people.
  if (json) {
    json::array records;
    records.reserve(tracked.size());
    for (const d2::SurfaceProject* project : tracked) records.emplace_back(d2::surface_json(*project));
    print_json(output, records);
    return;
  }
  if (tracked.empty()) {
    output.out(kNoTrackedPrograms);
    return;
  }
  std::vector<TableRow> rows;
  rows.reserve(tracked.size());
  for (const d2::SurfaceProject* project : tracked) {
    // The facts column adds the linked claims to the program's own: a `claim_count` of 4 and a
    // `linked_count` of 2 show 6.
    rows.push_back({project->slug, project->label, std::to_string(project->claim_count + project->linked_count),
                    one_line(project->description)});
  }
  print_table(output, {"slug", "label", "facts", "description"}, rows, width);
}

void print_open_suggestions(Output& output, const d2::ServedView& view, bool json, std::size_t width) {
  std::vector<const d2::SurfaceProjectSuggestion*> open;
  for (const d2::SurfaceProjectSuggestion& suggestion : view.project_suggestions) {
    if (suggestion.status == "open") open.push_back(&suggestion);
  }
  if (json) {
    json::array records;
    records.reserve(open.size());
    for (const d2::SurfaceProjectSuggestion* suggestion : open) records.emplace_back(d2::surface_json(*suggestion));
    print_json(output, records);
    return;
  }
  if (open.empty()) {
    output.out(kNoOpenSuggestions);
    return;
  }
  std::vector<std::string> offered_for;
  offered_for.reserve(open.size());
  // All the cells are worked out before the headers, because whether the column exists depends on
  // every open suggestion and not on the row at hand.
  for (const d2::SurfaceProjectSuggestion* suggestion : open) offered_for.push_back(offered_for_cell(view, *suggestion));
  const bool offered_column = std::any_of(offered_for.begin(), offered_for.end(),
                                          [](const std::string& cell) { return !cell.empty(); });
  // Tests presence, not content: a kind that is present but empty still opens this column, whereas
  // an "offered for" column of empty texts is left out.
  const bool kind_column = std::any_of(open.begin(), open.end(), [](const d2::SurfaceProjectSuggestion* suggestion) {
    return suggestion->kind.has_value();
  });

  // The optional headers are added under the same two flags, and in the same order, as the
  // optional cells in the row loop below.
  std::vector<std::string_view> headers = {"key", "label"};
  if (offered_column) headers.push_back("offered for");
  headers.push_back("facts");
  headers.push_back("found by");
  if (kind_column) headers.push_back("kind");
  headers.push_back("why");

  std::vector<TableRow> rows;
  rows.reserve(open.size());
  for (std::size_t i = 0; i < open.size(); ++i) {
    const d2::SurfaceProjectSuggestion& suggestion = *open[i];
    TableRow row = {suggestion.key, suggestion.label};
    // The cell can be moved out because `offered_column` is already settled and each index is
    // visited once.
    if (offered_column) row.push_back(std::move(offered_for[i]));
    row.push_back(suggestion_fact_count(suggestion.claim_count));
    row.push_back(suggestion.evidence);
    // Once the column exists, a suggestion without a kind still needs a blank cell, or its
    // rationale would slide under "kind".
    if (kind_column) row.push_back(suggestion.kind.value_or(""));
    row.push_back(one_line(suggestion.rationale));
    rows.push_back(std::move(row));
  }
  print_table(output, headers, rows, width);
}

// One element of a subject article as its line: the text on one line, "- " before a
// bullet and "# " before a heading, then its claim references in brackets.
std::string subject_element_line(js::ValueView element) {
  // An object with kind "bullet", text "Ships soon" and references "c1" and "c2" becomes "- Ships
  // soon [c1, c2]". An element that is not an object skips the whole block and yields just the
  // empty brackets.
  std::string line;
  std::string refs;
  if (auto object = element.if_object()) {
    const js::ValueView kind = object->if_contains("kind");
    if (kind && kind.is_string()) {
      if (kind.get_string() == "bullet") line = "- ";
      if (kind.get_string() == "heading") line = "# ";
    }
    line.append(one_line(json_text_field(*object, "text")));
    const js::ValueView claim_refs = object->if_contains("claim_refs");
    if (claim_refs && claim_refs.is_array()) {
      // A flag rather than a test for empty `refs`, so an empty first reference still gets its
      // separator: "" and "c2" give ", c2".
      bool separate = false;
      for (js::ValueView ref : claim_refs.get_array()) {
        if (separate) refs.append(", ");
        separate = true;
        if (ref.is_string()) {
          refs.append(ref.get_string());
        } else {
          // A reference that is not text is shown as its JSON, so the number 7 reads 7 and no
          // entry is dropped from the list.
          js::append_compact_json(refs, ref);
        }
      }
    }
  }
  line.append(" [");
  line.append(refs);
  line.push_back(']');
  return line;
}

}  // namespace

void print_search(Output& output, const d2::SearchResult& result, bool json, std::size_t width) {
  if (json) {
    print_json(output, search_result_json(result));
    return;
  }
  // The first number counts the hits in this result and the second the total it reports, so "20 of
  // 134" tells the reader that more matched than are listed.
  output.out(fmt::format("{} of {} hits for {}\n", result.hits.size(), result.total, result.query));
  if (result.hits.empty()) return;
  const std::vector<std::string_view> headers{"kind", "id", "field", "snippet"};
  std::vector<TableRow> rows;
  rows.reserve(result.hits.size());
  for (const d2::SearchHit& hit : result.hits) rows.push_back({hit.kind, hit.id, hit.field, one_line(hit.snippet)});
  // The snippet is the column that gives way, so it is cut around its first match
  // rather than after its start: a long id must never push the match out of sight.
  const std::size_t snippet_width = table_layout(headers, rows, width).last_width;
  // The query gets the same flattening and lower-casing as the snippets; otherwise a query
  // containing a line break could not be found in a snippet that no longer has one.
  const std::string query = ovik_kl::js::js_to_lower_case(one_line(result.query));
  const std::size_t query_length = character_count(query);
  for (TableRow& row : rows) {
    std::string& snippet = row.back();
    // A snippet that fits is left whole, which also spares it the lower-casing and the search.
    if (character_count(snippet) <= snippet_width) continue;
    // Found as the engine finds it, in the lower-cased text; the place, in characters,
    // is applied to the snippet as it is.
    const std::string folded = ovik_kl::js::js_to_lower_case(snippet);
    const std::size_t at = query.empty() ? std::string::npos : folded.find(query);
    // Without a match in the snippet, or with an empty query, there is no place to centre on, so
    // the text goes to the table as it is.
    if (at == std::string::npos) continue;
    // `find` gives a byte offset, while the cut works in characters, so the characters before the
    // match are counted. In UTF-8 a match after "é " starts at byte 3 but at character 2.
    snippet = truncate_around(snippet, snippet_width, character_count(std::string_view(folded).substr(0, at)),
                              query_length);
  }
  print_table(output, headers, rows, width);
}

void print_actions(Output& output, const zelto::kl::Actions& actions, bool json, std::size_t width) {
  if (json) {
    print_json(output, zelto::kl::actions_json(actions));
    return;
  }
  std::vector<TableRow> rows;
  rows.reserve(actions.operations.size());
  for (const zelto::kl::Operation& operation : actions.operations) {
    // The lists are flattened for the table alone; an operation without inputs or outputs gets an
    // empty cell.
    rows.push_back({operation.name, join_answer_texts(operation.inputs, ", "), join_answer_texts(operation.outputs, ", ")});
  }
  print_table(output, {"name", "inputs", "outputs"}, rows, width);
}

json::object serialize_provenance_denial(const core::ProvenanceDenial& denial) {
  json::object out;
  // The record's `key` goes out as "id", the name delegations use too, so both kinds of record can
  // be read by the same field.
  out.emplace("id", denial.key);
  out.emplace("requester", denial.requester);
  out.emplace("operation", denial.operation);
  out.emplace("target", denial.target);
  out.emplace("reason", denial.reason);
  out.emplace("created_at", denial.created_at);
  out.emplace("intent_id", denial.intent_id);
  return out;
}

json::object serialize_provenance_delegation(const core::ProvenanceDelegation& delegation) {
  json::object out;
  out.emplace("id", delegation.id);
  out.emplace("grantor", delegation.grantor);
  out.emplace("grantee", delegation.grantee);
  out.emplace("operations", js::text_array(delegation.operations));
  // The field is written in both cases, null when the delegation has no scope, so a reader need
  // not tell a missing field from an unlimited one. The text table shows "(all)" for the same
  // case.
  if (delegation.scope) {
    out.emplace("scope", *delegation.scope);
  } else {
    out.emplace("scope", nullptr);
  }
  out.emplace("created_at", delegation.created_at);
  out.emplace("actor", delegation.actor);
  return out;
}

json::object serialize_provenance_audit(const core::ProvenanceAudit& audit) {
  // Both arrays are filled first and then moved into the answer. They are present even when empty,
  // so the object has the same two fields for every audit.
  json::array denials;
  denials.reserve(audit.denials.size());
  for (const core::ProvenanceDenial& denial : audit.denials) denials.emplace_back(serialize_provenance_denial(denial));
  json::array delegations;
  delegations.reserve(audit.delegations.size());
  for (const core::ProvenanceDelegation& delegation : audit.delegations) {
    delegations.emplace_back(serialize_provenance_delegation(delegation));
  }
  json::object out;
  out.emplace("denials", std::move(denials));
  out.emplace("delegations", std::move(delegations));
  return out;
}

void print_provenance(Output& output, const core::ProvenanceAudit& audit, bool json, std::size_t width) {
  if (json) {
    print_json(output, serialize_provenance_audit(audit));
    return;
  }
  output.out(fmt::format("denials: {}\n", audit.denials.size()));
  // The count line is printed for an empty list as well, so "denials: 0" is stated outright; just
  // the table beneath it is left out. The delegations below follow the same pattern.
  if (!audit.denials.empty()) {
    std::vector<TableRow> rows;
    rows.reserve(audit.denials.size());
    for (const core::ProvenanceDenial& denial : audit.denials) {
      rows.push_back({denial.created_at, denial.requester, denial.operation, denial.reason, denial.target});
    }
    print_table(output, {"created_at", "requester", "operation", "reason", "target"}, rows, width);
  }
  output.out("\n");
  output.out(fmt::format("delegations: {}\n", audit.delegations.size()));
  if (!audit.delegations.empty()) {
    std::vector<TableRow> rows;
    rows.reserve(audit.delegations.size());
    for (const core::ProvenanceDelegation& delegation : audit.delegations) {
      // A scope that is present is shown as it stands, even when empty; "(all)" appears when there
      // is none.
      rows.push_back({delegation.grantor, delegation.grantee,
                      delegation.scope ? *delegation.scope : std::string(kAllScopes),
                      join_answer_texts(delegation.operations, ", ")});
    }
    print_table(output, {"grantor", "grantee", "scope", "operations"}, rows, width);
  }
}

std::vector<TableRow> stats_rows(const d2::Stats& stats) {
  std::vector<const std::pair<std::string, std::uint64_t>*> entries;
  entries.reserve(stats.by_type.size());
  // Sorting pointers leaves `stats` in its own order and copies no type names. They point into the
  // argument, which outlives this function's use of them.
  for (const auto& entry : stats.by_type) entries.push_back(&entry);
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    // The largest count comes first and equal counts fall back to the name: mail 5, note 9 and
    // event 5 come out as note, event, mail. Without the name test, ties would keep the order of
    // `by_type`.
    if (a->second != b->second) return a->second > b->second;
    return a->first < b->first;
  });
  std::vector<TableRow> rows;
  rows.reserve(entries.size());
  for (const auto* entry : entries) rows.push_back({std::to_string(entry->second), entry->first});
  return rows;
}

void print_stats(Output& output, const d2::Stats& stats, bool json, std::size_t width) {
  if (json) {
    print_json(output, zelto::kl::stats_json(stats));
    return;
  }
  print_key_values(output, {{"records", std::to_string(stats.records)},
                            {"identities", std::to_string(stats.identities)},
                            {"forms", std::to_string(stats.forms)}});
  output.out("\n");
  // Totals and types are printed as two blocks, and the rows come from `stats_rows`, so their
  // order is decided there; the JSON answer does not pass through that sort.
  print_table(output, {"count", "type"}, stats_rows(stats), width);
}

void print_projects(Output& output, const d2::ServedView& view, bool proposed, bool json, std::size_t width) {
  if (proposed) {
    print_open_suggestions(output, view, json, width);
  } else {
    print_tracked_programs(output, view, json, width);
  }
}

// The pointer leads into `view.subject_articles`, so it holds as long as the view is neither
// changed nor destroyed. The slug must match byte for byte, the first of several equal slugs wins,
// and nullptr means none.
const d2::SurfaceSubjectArticle* find_subject_article(const d2::ServedView& view, std::string_view slug) {
  const auto found = std::find_if(view.subject_articles.begin(), view.subject_articles.end(),
                                  [&](const d2::SurfaceSubjectArticle& article) { return article.slug == slug; });
  return found == view.subject_articles.end() ? nullptr : &*found;
}

// Collects the whole article in one string and writes it once at the end: the label, a line of
// facts, the elements, then the uncovered claims.
void print_subject_article(Output& output, const d2::SurfaceSubjectArticle& article, std::size_t width) {
  std::string text = article.label;
  text.push_back('\n');
  text.append("slug ");
  text.append(article.slug);
  // Each optional fact brings its own two leading spaces and its name, so leaving one out leaves
  // no gap or dangling word on the slug line.
  if (!article.kinds.empty()) {
    text.append("  kinds ");
    text.append(join_answer_texts(article.kinds, ", "));
  }
  if (!article.realm_status.empty()) {
    text.append("  realm ");
    text.append(article.realm_status);
  }
  text.append("\n\n");
  for (js::ValueView element : js::ArrayView(article.elements)) {
    // The cut applies to the finished line, so the bullet or heading mark and the bracketed
    // references count towards the width along with the text.
    text.append(truncate_to_width(subject_element_line(element), width));
    text.push_back('\n');
  }
  // This list is not cut to the width, so every uncovered claim is named in full.
  if (!article.uncovered.empty()) {
    text.append("\nuncovered claims: ");
    text.append(join_answer_texts(article.uncovered, ", "));
    text.push_back('\n');
  }
  output.out(text);
}

std::expected<void, std::string> print_subject(Output& output, const d2::ServedView& view, std::string_view slug,
                                               bool json, std::size_t width) {
  const d2::SurfaceSubjectArticle* article = find_subject_article(view, slug);
  // The lookup comes before any output, so an unknown slug prints nothing and the caller receives
  // the message to report.
  if (!article) return std::unexpected(fmt::format("no subject article with slug {}", slug));
  if (json) {
    print_json(output, d2::surface_json(*article));
  } else {
    print_subject_article(output, *article, width);
  }
  return {};
}

// Gives one pair per member, in the object's own order, and shows sizes instead of contents for
// anything nested: an array of 3 reads "3 rows", an object with 2 members "2 keys", and the number
// 7 simply 7.
KeyValueRows view_summary_pairs(js::ObjectView view) {
  KeyValueRows pairs;
  pairs.reserve(view.size());
  for (js::MemberView member : view) {
    const js::ValueView value = member.value();
    std::string text;
    if (value.is_array()) {
      text = fmt::format("{} rows", value.get_array().size());
    } else if (value.is_object()) {
      text = fmt::format("{} keys", value.get_object().size());
    } else {
      // Single values keep their JSON form, so a text shows its quotes and the text "null" can be
      // told from a real null.
      text = js::compact_json_text(value);
    }
    pairs.emplace_back(member.key(), std::move(text));
  }
  return pairs;
}

std::expected<void, std::string> print_view_summary(Output& output, js::ValueView view) {
  // Anything but an object is refused before printing starts, so the caller gets either the full
  // summary or an error with no output.
  auto object = view.if_object();
  if (!object) return std::unexpected(std::string("the view is not a JSON object"));
  print_key_values(output, view_summary_pairs(*object));
  return {};
}

void print_view(Output& output, const d2::EngineView& view, bool json) {
  // Built for both modes, so the summary describes the same members the JSON answer would contain.
  // It has to outlive the call below, which reads it through a view.
  const json::object answer = zelto::kl::kl_view_json(view);
  if (json) {
    print_json(output, answer);
    return;
  }
  // The answer is an object, so the summary cannot fail.
  (void)print_view_summary(output, answer);
}

}  // namespace zelto::cli
