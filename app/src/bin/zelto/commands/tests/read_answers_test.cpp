/*
 * Checks the exact text and JSON that the read commands print for search hits, actions,
 * provenance, stats, programs, subject articles and the engine's view. Most tests build the answer
 * or a view in memory, pass it to a print function together with a `CapturedOutput`, and compare
 * what was captured. Provenance goes a longer way: its rows are written through the gate into a
 * temporary ledger and audited from there. Fixture helpers throw when their own setup fails, while
 * the answers themselves are checked with gtest assertions. Expected JSON is either spelled out or
 * made with `surface_json` from the same record.
 */
#include "app/src/bin/zelto/commands/read_answers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"
#include "kl/js/text.hpp"

namespace zelto::cli {
namespace {

namespace core = ovik_kl::core;
namespace d2 = ovik_kl::d2;
namespace js = ovik_kl::js;
using testing::CapturedOutput;

// Wide enough for the tables of short fixture values to print uncut; the tests about cutting
// choose their own widths or use long ids.
constexpr std::size_t kReadWidth = 100;

// Throws on bad input because gtest's fatal assertions work only in functions that return void.
// The message repeats the text, so a mistyped fixture is easy to find.
json::value read_value(std::string_view text) {
  auto value = js::parse_json(text);
  if (!value) throw std::runtime_error(value.error() + ": " + std::string(text));
  return std::move(*value);
}

// A ledger in a temp folder whose delegation and denial rows pass the real write gate
// under schemas that check no field, as rows written elsewhere may carry any type.
class AuditLedger {
 public:
  // Both schemas are registered before any row is written, under the same names and version 1 that
  // the row templates below put in `_schema` and `_version`.
  AuditLedger() {
    auto opened = core::fsl::FslLog::open(dir_.file("log.jsonl"));
    if (!opened) throw std::runtime_error("the test ledger did not open");
    log_ = std::make_unique<core::fsl::FslLog>(std::move(*opened));
    log_->registry().insert(core::schemas::SchemaDefinition{"delegation", 1, "experimental", true, {}});
    log_->registry().insert(core::schemas::SchemaDefinition{"authoring-denial", 1, "experimental", true, {}});
  }

  // `members` is raw JSON spliced in after a comma, without braces of its own, so it must hold at
  // least one member or the row does not parse. The key also forms the intent id, which keeps rows
  // with different keys apart. Doubled braces are how fmt writes a literal one.
  void delegation(std::string_view key, std::string_view members) {
    write(fmt::format(R"({{"_key":"{}","_schema":"delegation","_version":1,"_actor":"kl-actor",)"
                      R"("_created_at":"2024-01-01T00:00:00.000Z","_intent_id":"i-{}","_epistemic":"observed",{}}})",
                      key, key, members));
  }

  // The key is derived from the intent id, so i-1 becomes meta:d2-authoring-denial:i-1, and one
  // intent id stands for one denial key.
  void denial(std::string_view intent_id, std::string_view members) {
    write(fmt::format(R"({{"_key":"meta:d2-authoring-denial:{0}","_schema":"authoring-denial","_version":1,)"
                      R"("_actor":"kl-actor","_created_at":"2024-01-02T00:00:00.000Z","_intent_id":"{0}",)"
                      R"("_epistemic":"observed",{1}}})",
                      intent_id, members));
  }

  // The audit is computed from the rows present at the time of the call, so a test writes its rows
  // first and then asks.
  core::ProvenanceAudit audit() const { return core::provenance_audit(log_->rows()); }

 private:
  // A row that does not parse and a row that the gate refuses both end the test with an exception,
  // so a provenance test cannot go on with fewer rows than it wrote.
  void write(const std::string& text) {
    auto row = js::parse_json_object(text);
    if (!row) throw std::runtime_error(row.error());
    auto written = core::gate_write(*log_, std::move(*row));
    if (!written) throw std::runtime_error("the gate refused a fixture row: " + written.error().display());
  }

  // Members are destroyed in reverse order, so with the folder declared first the log inside it is
  // gone before the folder's own destructor runs.
  ovik_kl::testing::TempDir dir_;
  std::unique_ptr<core::fsl::FslLog> log_;
};

// Without hits the table is left out together with its header, while the JSON keeps `hits` as an
// empty array.
TEST(SearchAnswer, NoHitsPrintsTheCountLineAlone) {
  const d2::SearchResult none{"q", {}, 0};
  CapturedOutput text;
  print_search(text, none, false, kReadWidth);
  EXPECT_EQ(text.out_text(), "0 of 0 hits for q\n");
  CapturedOutput json;
  print_search(json, none, true, kReadWidth);
  EXPECT_EQ(json.out_text(), "{\"query\":\"q\",\"total\":0,\"hits\":[]}\n");
}

// The first number counts the hits given and the second is the total the engine reports, hence 2
// of 3. Runs of spaces, tabs and line breaks in a snippet shrink to one space and the ends are
// trimmed; a line break left in would split the row.
TEST(SearchAnswer, HitsFollowInATableWithTheSnippetOnOneLine) {
  const d2::SearchResult found{"plan",
                               {{"note", "d2:note:1", "title", "  Plan\n  for\tMay "},
                                {"article", "harbor", "facts[2].text", "plan B"}},
                               3};
  CapturedOutput output;
  print_search(output, found, false, kReadWidth);
  EXPECT_EQ(output.out_text(),
            "2 of 3 hits for plan\n"
            "kind     id         field          snippet\n"
            "note     d2:note:1  title          Plan for May\n"
            "article  harbor     facts[2].text  plan B\n");
}

// Printed whole, kind, id, field and the gaps between columns take 8 + 76 + 7 + 6 = 97 characters,
// so neither width leaves 12 for the snippet and its floor applies in both runs.
TEST(SearchAnswer, EveryRowShowsItsMatchWhenLongIdsLeaveTheSnippetItsFloor) {
  // Hits as the engine makes them: 76-character ids and the field's text 40 characters
  // either side of the match, the match in any case.
  const std::string id = "d2:artifact:gmail:" + std::string(58, 'a');
  ASSERT_EQ(id.size(), 76u);
  const std::string before(40, 'x');
  // The match lies in the middle of the first text, at the very end of the second and at the start
  // of the third. Two of them have 40 characters before it, so 12 characters cut from the start of
  // the text would miss the match.
  const d2::SearchResult found{"Harbor",
                               {{"artifact", id, "content", before + "harbor" + " and what follows it in the mail"},
                                {"artifact", id, "subject", "Re: " + std::string(36, 'y') + "HARBOR"},
                                {"note", id, "title", "Harbor plans for the spring and a long tail after them"}},
                               3};
  for (const std::size_t width : {std::size_t{80}, std::size_t{100}}) {
    SCOPED_TRACE(width);
    CapturedOutput output;
    print_search(output, found, false, width);
    const std::string text = output.out_text();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // The count line, the header and three hits make five lines, which is why the loop over the
    // hits starts at index 2.
    ASSERT_EQ(lines.size(), 5u) << text;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      // The snippet is the last column and holds no double space itself, since its whitespace is
      // collapsed, so the last double space in the line marks where it starts.
      const std::string snippet = lines[i].substr(lines[i].rfind("  ") + 2);
      // Characters are counted and not bytes, because an ellipsis is one character but takes three
      // bytes in UTF-8.
      EXPECT_EQ(character_count(snippet), 12u) << lines[i];
      EXPECT_NE(ovik_kl::js::js_to_lower_case(snippet).find("harbor"), std::string::npos) << lines[i];
    }
  }
}

// The capability and each intent appear only in the JSON. An operation without inputs or outputs
// leaves its cells blank, and the row ends after the name with no trailing spaces.
TEST(ActionsAnswer, TheTextShowsNamesAndFieldsAndTheJsonEverything) {
  const zelto::kl::Actions actions{"d2-workbench",
                                   {{"create-note", "d2.create-note", {"title", "body"}, {"note_ref"}},
                                    {"noop", "d2.noop", {}, {}}}};
  CapturedOutput text;
  print_actions(text, actions, false, kReadWidth);
  EXPECT_EQ(text.out_text(),
            "name         inputs       outputs\n"
            "create-note  title, body  note_ref\n"
            "noop\n");
  CapturedOutput json;
  print_actions(json, actions, true, kReadWidth);
  EXPECT_EQ(json.out_text(),
            "{\"capability\":\"d2-workbench\",\"operations\":["
            "{\"name\":\"create-note\",\"intent\":\"d2.create-note\",\"inputs\":[\"title\",\"body\"],"
            "\"outputs\":[\"note_ref\"]},"
            "{\"name\":\"noop\",\"intent\":\"d2.noop\",\"inputs\":[],\"outputs\":[]}]}\n");
}

// Both counts print even at zero, with the blank line between them, but neither table prints a
// header.
TEST(ProvenanceAnswer, ALedgerWithNeitherListPrintsTwoCountsAndEmptyArrays) {
  AuditLedger ledger;
  CapturedOutput text;
  print_provenance(text, ledger.audit(), false, kReadWidth);
  EXPECT_EQ(text.out_text(), "denials: 0\n\ndelegations: 0\n");
  CapturedOutput json;
  print_provenance(json, ledger.audit(), true, kReadWidth);
  EXPECT_EQ(json.out_text(), "{\"denials\":[],\"delegations\":[]}\n");
}

// The rows are written as fig, éclair, bare and come out as bare, éclair, fig. Plain byte order of
// the ids would put éclair last, as its first byte 0xC3 is above f. The literal is split after the
// é because the c of clair is a hex digit and would be read as part of the escape.
TEST(ProvenanceAnswer, ReadsTheLedgersRowsAsTextsInCollationOrder) {
  AuditLedger ledger;
  ledger.delegation("d2:delegation:fig",
                    R"("grantor":"owner","grantee":"helper","operations":["create-object","resolve-conflict"],)"
                    R"("scope":"d2:note:")");
  // A scope that is no text stands for every target.
  ledger.delegation("d2:delegation:\xC3\xA9" "clair",
                    R"("grantor":"owner","grantee":"agent","operations":["author-override"],"scope":5)");
  // Three odd shapes in one row: the numeric grantee reads as the text 7, operations given as a
  // text instead of a list count as none, and the absent scope is treated like one that is no
  // text.
  ledger.delegation("d2:delegation:bare", R"("grantor":"owner","grantee":7,"operations":"create-object")");
  // A denial without a target, with a number where a text is expected.
  ledger.denial("i-1", R"("requester":1e21,"operation":"create-object","reason":"unauthorized")");

  CapturedOutput text;
  print_provenance(text, ledger.audit(), false, kReadWidth);
  // Numbers turn into text the way JavaScript writes them, which uses an exponent from 1e21
  // upward, hence 1e+21. The missing target leaves the last cell blank.
  EXPECT_EQ(text.out_text(),
            "denials: 1\n"
            "created_at                requester  operation      reason        target\n"
            "2024-01-02T00:00:00.000Z  1e+21      create-object  unauthorized\n"
            "\n"
            "delegations: 3\n"
            "grantor  grantee  scope     operations\n"
            "owner    7        (all)\n"
            "owner    agent    (all)     author-override\n"
            "owner    helper   d2:note:  create-object, resolve-conflict\n");

  CapturedOutput json;
  print_provenance(json, ledger.audit(), true, kReadWidth);
  // The two kinds of absence differ in the JSON: a denial without a target gives an empty string,
  // while a delegation that covers every target gives a null scope, which the table shows as
  // (all).
  EXPECT_EQ(json.out_text(),
            "{\"denials\":[{\"id\":\"meta:d2-authoring-denial:i-1\",\"requester\":\"1e+21\","
            "\"operation\":\"create-object\",\"target\":\"\",\"reason\":\"unauthorized\","
            "\"created_at\":\"2024-01-02T00:00:00.000Z\",\"intent_id\":\"i-1\"}],"
            "\"delegations\":["
            "{\"id\":\"d2:delegation:bare\",\"grantor\":\"owner\",\"grantee\":\"7\",\"operations\":[],\"scope\":null,"
            "\"created_at\":\"2024-01-01T00:00:00.000Z\",\"actor\":\"kl-actor\"},"
            "{\"id\":\"d2:delegation:\xC3\xA9" "clair\",\"grantor\":\"owner\",\"grantee\":\"agent\","
            "\"operations\":[\"author-override\"],\"scope\":null,"
            "\"created_at\":\"2024-01-01T00:00:00.000Z\",\"actor\":\"kl-actor\"},"
            "{\"id\":\"d2:delegation:fig\",\"grantor\":\"owner\",\"grantee\":\"helper\","
            "\"operations\":[\"create-object\",\"resolve-conflict\"],\"scope\":\"d2:note:\","
            "\"created_at\":\"2024-01-01T00:00:00.000Z\",\"actor\":\"kl-actor\"}]}\n");
}

TEST(StatsAnswer, RowsGoByCountThenByTypeInByteOrder) {
  // The counts by type add up to 12 while the records field says 9, so the first line must come
  // from the field and not from a sum. Among equal counts ab precedes its extension abc, and Z
  // (0x5A) precedes a (0x61) and é (0xC3); unlike the provenance lists, no collation is involved.
  const d2::Stats stats{9, {{"abc", 2}, {"a", 1}, {"ab", 2}, {"zeta", 5}, {"Z", 1}, {"\xC3\xA9t\xC3\xA9", 1}}, 1, 0};
  CapturedOutput text;
  print_stats(text, stats, false, kReadWidth);
  EXPECT_EQ(text.out_text(),
            "records     9\n"
            "identities  1\n"
            "forms       0\n"
            "\n"
            "count  type\n"
            "5      zeta\n"
            "2      ab\n"
            "2      abc\n"
            "1      Z\n"
            "1      a\n"
            "1      \xC3\xA9t\xC3\xA9\n");
  // The JSON keeps the engine's order.
  CapturedOutput json;
  print_stats(json, stats, true, kReadWidth);
  EXPECT_EQ(json.out_text(),
            "{\"records\":9,\"byType\":{\"abc\":2,\"a\":1,\"ab\":2,\"zeta\":5,\"Z\":1,\"\xC3\xA9t\xC3\xA9\":1},"
            "\"identities\":1,\"forms\":0}\n");

  CapturedOutput empty;
  // Unlike the search answer, an empty stats answer still prints the header of its table.
  print_stats(empty, d2::Stats{}, false, kReadWidth);
  EXPECT_EQ(empty.out_text(), "records     0\nidentities  0\nforms       0\n\ncount  type\n");
}

// Claims and links are kept apart here because the facts column adds them up.
d2::SurfaceProject view_program(std::string slug, std::string label, std::string status, std::uint64_t claims = 0,
                           std::uint64_t links = 0, std::string description = "") {
  d2::SurfaceProject project;
  project.slug = std::move(slug);
  project.label = std::move(label);
  project.status = std::move(status);
  project.claim_count = claims;
  project.linked_count = links;
  project.description = std::move(description);
  return project;
}

// Claims are a double so that tests can pass negative, fractional and very large counts. The
// default status is open, the one that the proposed listing shows; the tests pass another status
// to have a suggestion left out.
d2::SurfaceProjectSuggestion view_suggestion(std::string key, std::string label, double claims, std::string rationale,
                                        std::optional<std::string> offered_for = std::nullopt,
                                        std::optional<std::string> kind = std::nullopt, std::string status = "open") {
  d2::SurfaceProjectSuggestion out;
  out.key = std::move(key);
  // Reads `out.key`, since the parameter `key` has already been moved from at this point.
  out.project_slug = out.key + "-slug";
  out.label = std::move(label);
  out.evidence = "mail";
  out.rationale = std::move(rationale);
  out.claim_count = claims;
  out.status = std::move(status);
  out.offered_for = std::move(offered_for);
  out.kind = std::move(kind);
  return out;
}

// `proposed` chooses between the two lists of the view: the suggestions when set, the tracked
// programs otherwise.
std::string projects_text(const d2::ServedView& view, bool proposed, bool json) {
  CapturedOutput output;
  print_projects(output, view, proposed, json, kReadWidth);
  EXPECT_EQ(output.err_text(), "");
  return output.out_text();
}

// The view is not empty: it holds one program and one suggestion, both dismissed. The sentences
// and empty arrays therefore have to come from filtering by status.
TEST(ProjectsAnswer, NothingToListPrintsItsSentenceOrAnEmptyArray) {
  d2::ServedView view;
  view.projects.push_back(view_program("pier", "Pier", "dismissed"));
  view.project_suggestions.push_back(view_suggestion("s1", "Old", 1, "x", std::nullopt, std::nullopt, "dismissed"));
  EXPECT_EQ(projects_text(view, false, false), "no programs are tracked; `zelto track \"<name>\"` names one\n");
  EXPECT_EQ(projects_text(view, false, true), "[]\n");
  EXPECT_EQ(projects_text(view, true, false), "no programs are waiting for an answer\n");
  EXPECT_EQ(projects_text(view, true, true), "[]\n");
}

// Harbor shows 3 + 2 = 5 facts. The rows keep the view's order, as sorting by label would put Dune
// first, and the line break in the description becomes a space.
TEST(ProjectsAnswer, TrackedProgramsShowTheirFactsAndOneLineDescriptions) {
  d2::ServedView view;
  view.projects = {view_program("harbor", "Harbor works", "tracked", 3, 2, "Rebuild\n  the quay"),
                   view_program("pier", "Pier", "untracked", 9, 9, "not listed"),
                   view_program("dune", "Dune", "tracked", 0, 0, "")};
  EXPECT_EQ(projects_text(view, false, false),
            "slug    label         facts  description\n"
            "harbor  Harbor works  5      Rebuild the quay\n"
            "dune    Dune          0\n");
  const json::value listed = read_value(projects_text(view, false, true));
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(js::compact_json_text(listed.as_array()[0]), js::compact_json_text(d2::surface_json(view.projects[0])));
  // The second listed record is the third in the view, because the untracked program between them
  // is skipped in the JSON too.
  EXPECT_EQ(js::compact_json_text(listed.as_array()[1]), js::compact_json_text(d2::surface_json(view.projects[2])));
}

// The optional columns depend on the suggestions shown: s4 has a kind but is dismissed, so it does
// not bring in the kind column. Counts of -1 and 2.5 are no whole number of facts and print as 0.
TEST(ProjectsAnswer, ProposedWithoutOfferedForAndKindsHasFiveColumns) {
  d2::ServedView view;
  view.project_suggestions = {view_suggestion("s1", "Harbor east", 4, "Named in\tthree mails"),
                              view_suggestion("s2", "Quay", -1, "one mail"), view_suggestion("s3", "Dock", 2.5, "guess"),
                              view_suggestion("s4", "Closed", 1, "x", std::nullopt, "program", "dismissed")};
  EXPECT_EQ(projects_text(view, true, false),
            "key  label        facts  found by  why\n"
            "s1   Harbor east  4      mail      Named in three mails\n"
            "s2   Quay         0      mail      one mail\n"
            "s3   Dock         0      mail      guess\n");
}

// The program is found by its slug whatever its status, so the untracked pier still lends its
// label. The slug itself is shown when no program has it, as with ghost, or when the program's
// label is empty, as with bare.
TEST(ProjectsAnswer, OfferedForShowsTheProgramsLabelOrTheSlugAndKindsGetAColumn) {
  d2::ServedView view;
  view.projects = {view_program("pier", "Pier works", "untracked"), view_program("bare", "", "tracked")};
  // 1e20 is beyond the range of a 64-bit integer, yet it must print with all its digits. One
  // suggestion with a kind is enough to add the column, which stays blank for the others.
  view.project_suggestions = {view_suggestion("s1", "Pier east", 1e20, "why", "pier", "program"),
                              view_suggestion("s2", "Ghost", 0, "why", "ghost"), view_suggestion("s3", "Bare", 1, "why", "bare"),
                              view_suggestion("s4", "Alone", 1, "why")};
  EXPECT_EQ(projects_text(view, true, false),
            "key  label      offered for  facts                  found by  kind     why\n"
            "s1   Pier east  Pier works   100000000000000000000  mail      program  why\n"
            "s2   Ghost      ghost        0                      mail               why\n"
            "s3   Bare       bare         1                      mail               why\n"
            "s4   Alone                   1                      mail               why\n");
  const json::value listed = read_value(projects_text(view, true, true));
  ASSERT_EQ(listed.as_array().size(), 4u);
  EXPECT_EQ(js::compact_json_text(listed.as_array()[0]),
            js::compact_json_text(d2::surface_json(view.project_suggestions[0])));
}

d2::SurfaceSubjectArticle harbor_article() {
  d2::SurfaceSubjectArticle article;
  article.id = "d2:subject:harbor";
  article.slug = "harbor";
  article.label = "Harbor renovation";
  article.kinds = {"project", "place"};
  article.realm_status = "member";
  // In a raw string the \n stays a JSON escape, so the parsed text does contain a line break. The
  // later elements leave out the kind or the refs, hold a number as text, or are no object at all,
  // to show how each prints.
  article.elements = read_value(R"([
    {"kind":"heading","text":"Status","claim_refs":[]},
    {"kind":"bullet","text":"The quay opens\n  in May","claim_refs":["k1","k2"]},
    {"kind":"paragraph","text":"Budget","claim_refs":["k3",4,{"r":1}]},
    {"text":12},
    "loose"
  ])")
                         .as_array();
  article.uncovered = {"k9", "k10"};
  return article;
}

// A heading gets "# ", a bullet "- " and everything else no mark. Refs that are texts print bare
// and others as their JSON, hence 4 and {"r":1}. An element without refs still shows [], and the
// loose string, having no text member, leaves only that.
TEST(SubjectAnswer, PrintsTheArticleInReadingOrder) {
  d2::ServedView view;
  view.subject_articles = {harbor_article()};
  CapturedOutput output;
  ASSERT_TRUE(print_subject(output, view, "harbor", false, kReadWidth).has_value());
  EXPECT_EQ(output.out_text(),
            "Harbor renovation\n"
            "slug harbor  kinds project, place  realm member\n"
            "\n"
            "# Status []\n"
            "- The quay opens in May [k1, k2]\n"
            "Budget [k3, 4, {\"r\":1}]\n"
            "12 []\n"
            " []\n"
            "\n"
            "uncovered claims: k9, k10\n");

  CapturedOutput json;
  ASSERT_TRUE(print_subject(json, view, "harbor", true, kReadWidth).has_value());
  EXPECT_EQ(json.out_text(), js::compact_json_text(d2::surface_json(view.subject_articles[0])) + "\n");
}

// The cut line is 19 characters and an ellipsis, exactly the width of 20, so the claim refs are
// lost with the rest. The title and slug lines are shorter than 20 and stay whole. Empty kinds,
// realm and uncovered lists drop their labels too and do not print as blanks.
TEST(SubjectAnswer, ElementLinesAreCutToTheWidth) {
  d2::SurfaceSubjectArticle article = harbor_article();
  article.kinds.clear();
  article.realm_status.clear();
  article.uncovered.clear();
  article.elements = read_value(R"([{"kind":"bullet","text":"The quay opens\n  in May","claim_refs":["k1","k2"]}])").as_array();
  CapturedOutput output;
  print_subject_article(output, article, 20);
  EXPECT_EQ(output.out_text(),
            "Harbor renovation\n"
            "slug harbor\n"
            "\n"
            "- The quay opens in\xE2\x80\xA6\n");
}

// The failure goes back to the caller as a message and neither stream is written to, so reporting
// it is left to the caller. This holds for JSON as well, where no empty object or null is printed.
TEST(SubjectAnswer, AnUnknownSlugFailsBeforeAnythingIsPrinted) {
  d2::ServedView view;
  view.subject_articles = {harbor_article()};
  for (bool json : {false, true}) {
    CapturedOutput output;
    auto printed = print_subject(output, view, "nope", json, kReadWidth);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error(), "no subject article with slug nope");
    EXPECT_EQ(output.out_text(), "");
    EXPECT_EQ(output.err_text(), "");
  }
  // The slug matches exactly, not by case.
  CapturedOutput output;
  EXPECT_FALSE(print_subject(output, view, "Harbor", false, kReadWidth).has_value());
}

// Lists show their number of rows, while articleCount is itself a number and prints as such. The
// names are padded to the longest, identitySuggestions, so a longer member name would shift every
// line of this expectation.
TEST(ViewAnswer, OneSummaryLinePerMemberInTheViewsOrder) {
  CapturedOutput output;
  print_view(output, d2::EngineView{}, false);
  EXPECT_EQ(output.out_text(),
            "articles             0 rows\n"
            "realm                0 rows\n"
            "meetings             0 rows\n"
            "notes                0 rows\n"
            "prospects            0 rows\n"
            "identities           0 rows\n"
            "identitySuggestions  0 rows\n"
            "claims               0 rows\n"
            "tensions             0 rows\n"
            "records              0 rows\n"
            "subjectArticles      0 rows\n"
            "edges                0 rows\n"
            "notices              0 rows\n"
            "commitments          0 rows\n"
            "projects             0 rows\n"
            "projectSuggestions   0 rows\n"
            "verdicts             0 rows\n"
            "backfillRuns         0 rows\n"
            "askTypes             0 rows\n"
            "articleCount         0\n"
            "conflicts            0 rows\n");

  CapturedOutput json;
  print_view(json, d2::EngineView{}, true);
  // Only the two ends of the JSON are compared, which fixes the first and last members. The count
  // of line breaks shows that the whole view is one line.
  const std::string line = json.out_text();
  EXPECT_TRUE(line.starts_with("{\"articles\":[],\"realm\":[],")) << line;
  EXPECT_TRUE(line.ends_with(",\"askTypes\":[],\"articleCount\":0,\"conflicts\":[]}\n")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// Arrays are summed up as rows and objects as keys, also when empty. Everything else prints as
// JSON, so a text keeps its quotes and escapes and cannot be taken for a number or null.
TEST(ViewAnswer, PlainValuesReadAsTheirJsonText) {
  const json::value view = read_value(R"({"s":"a\"b","n":1.5,"z":null,"o":{"a":1,"b":2},"l":[1,2,3],"e":{},"t":true})");
  CapturedOutput output;
  ASSERT_TRUE(print_view_summary(output, view).has_value());
  EXPECT_EQ(output.out_text(),
            "s  \"a\\\"b\"\n"
            "n  1.5\n"
            "z  null\n"
            "o  2 keys\n"
            "l  3 rows\n"
            "e  0 keys\n"
            "t  true\n");

  CapturedOutput refused;
  // The summary needs an object with named members; an array is refused before any line is
  // written.
  auto printed = print_view_summary(refused, read_value("[1]"));
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error(), "the view is not a JSON object");
  EXPECT_EQ(refused.out_text(), "");
}

}  // namespace
}  // namespace zelto::cli
