#pragma once
// The answers of the read commands (search, actions, provenance, stats, projects,
// subject, view): with `--json` one compact JSON document, otherwise text and tables
// fitted to the terminal. Each printer takes the width its tables and cut lines are
// fitted to; the commands pass `terminal_width()`.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "app/src/kl/command_answers.hpp"
#include "kl/core/delegations.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_search.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/js/json_view.hpp"

namespace zelto::cli {

namespace json = boost::json;

/// `search`: "{hits} of {total} hits for {query}", then, when there are hits, the table
/// kind, id, field, snippet (the snippet on one line).
void print_search(Output& output, const ovik_kl::d2::SearchResult& result, bool json,
                  std::size_t width = terminal_width());

/// `actions`: the table name, inputs, outputs (the lists joined with ", "); with `--json`
/// the whole `Actions` record, intent kinds and capability included.
void print_actions(Output& output, const zelto::kl::Actions& actions, bool json,
                   std::size_t width = terminal_width());

/// {"id", "requester", "operation", "target", "reason", "created_at", "intent_id"}.
json::object serialize_provenance_denial(const ovik_kl::core::ProvenanceDenial& denial);
/// {"id", "grantor", "grantee", "operations", "scope" (null without one), "created_at",
/// "actor"}.
json::object serialize_provenance_delegation(const ovik_kl::core::ProvenanceDelegation& delegation);
/// {"denials": [...], "delegations": [...]}, both always written.
json::object serialize_provenance_audit(const ovik_kl::core::ProvenanceAudit& audit);

/// `provenance`: "denials: N" and its table, an empty line, "delegations: M" and its
/// table (a delegation without a scope reads "(all)"); a table only when it has rows.
void print_provenance(Output& output, const ovik_kl::core::ProvenanceAudit& audit, bool json,
                      std::size_t width = terminal_width());

/// The rows of the statistics table: count, type; by count, largest first, equal counts
/// by type in byte order.
std::vector<TableRow> stats_rows(const ovik_kl::d2::Stats& stats);

/// `stats`: records, identities and forms as label lines, an empty line, and the table
/// count, type; with `--json` the record with `byType` in the engine's order.
void print_stats(Output& output, const ovik_kl::d2::Stats& stats, bool json, std::size_t width = terminal_width());

/// `projects`: the tracked programs of the view (slug, label, facts, description), or
/// with `proposed` its open suggestions (key, label, offered for, facts, found by, kind,
/// why; the offered-for and kind columns only when a row fills them). With `--json` the
/// listed records as one array.
void print_projects(Output& output, const ovik_kl::d2::ServedView& view, bool proposed, bool json,
                    std::size_t width = terminal_width());

/// The first subject article of the view whose slug is `slug`, or none.
const ovik_kl::d2::SurfaceSubjectArticle* find_subject_article(const ovik_kl::d2::ServedView& view,
                                                               std::string_view slug);

/// A subject article in reading order: its label, the slug/kinds/realm line, an empty
/// line, one line per element cut to `width`, and the uncovered claims when there are.
void print_subject_article(Output& output, const ovik_kl::d2::SurfaceSubjectArticle& article,
                           std::size_t width = terminal_width());

/// `subject SLUG`: the article compact with `--json`, else in reading order. An unknown
/// slug fails with "no subject article with slug SLUG" before anything is printed.
std::expected<void, std::string> print_subject(Output& output, const ovik_kl::d2::ServedView& view,
                                               std::string_view slug, bool json,
                                               std::size_t width = terminal_width());

/// One (key, text) pair per member of the view's object, in its order: "N rows" for an
/// array, "N keys" for an object, the compact JSON text of anything else. The keys are
/// the object's own.
KeyValueRows view_summary_pairs(ovik_kl::js::ObjectView view);

/// The summary lines of a view answer value; fails with "the view is not a JSON object"
/// when it is not one.
std::expected<void, std::string> print_view_summary(Output& output, ovik_kl::js::ValueView view);

/// `view`: the view answer (the served view's members, then "conflicts") compact with
/// `--json`, else its summary lines.
void print_view(Output& output, const ovik_kl::d2::EngineView& view, bool json);

}  // namespace zelto::cli
