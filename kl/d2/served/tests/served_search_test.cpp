/*
 * Runs the search over hand-built views, without a runtime or ledger, and compares the complete
 * result: the query as given, the ordered hits and the total. Small builders fill just the fields
 * a case needs, and one table holds view, query, limit and expectation for each case. Together the
 * cases pin walk order, case folding, snippet windows, dropped duplicates and the limit.
 */
#include "kl/d2/served/served_search.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ovik_kl::d2 {
namespace {

// The defaults are empty, and an empty field cannot match a non-empty query, so a case's hits come
// from the texts it passes.
SurfaceArticle article(std::string slug, std::string title, std::string tldr = "", std::string body = "",
                       json::array facts = {}) {
  SurfaceArticle a;
  a.slug = std::move(slug);
  a.title = std::move(title);
  a.tldr = std::move(tldr);
  a.article = std::move(body);
  a.facts = std::move(facts);
  return a;
}

SurfaceNote note(std::string id, std::string title, std::string body = "") {
  return SurfaceNote{std::move(id), std::move(title), std::move(body), {}};
}

// The terms are taken by value so that the loop can move each string out of the caller's copy.
SurfaceClaim claim(std::string id, std::vector<std::string> terms) {
  SurfaceClaim c;
  c.id = std::move(id);
  for (std::string& text : terms) c.terms.push_back(SurfaceClaimTerm{std::move(text), "", "specific"});
  return c;
}

// The count is in repeats of the unit, not in bytes: thirty U+1F600 are 120 bytes of UTF-8 but 60
// UTF-16 units.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

/// One field of every searched kind holding "k", so the walk's order, kinds, ids and
/// field names show in one answer.
ServedView every_kind() {
  ServedView view;
  view.articles.push_back(article("art", "k title", "k tldr", "k body",
                                  json::array{json::object{{"text", "k fact"}, {"quote", "k quote"}}}));
  // The first attendee has no "k", so the expected hit is attendees[1]: the number is the position
  // in the list, not a count of matches.
  view.meetings.push_back(SurfaceMeeting{"d2:meeting:m", "k", "k when", {"no", "k att"}, "k notes"});
  view.notes.push_back(SurfaceNote{"d2:note:n", "k", "k body", {"k ref"}});
  SurfaceProspect prospect{"d2:prospect:p", "k name", "k org", "k role", "k status", {}};
  prospect.artifacts.push_back(SurfaceArtifact{"d2:artifact:a", "d2:prospect:p", "k raw", "k label"});
  view.prospects.push_back(prospect);
  // An adopted identity is still searched by its own slug, but its hit carries the adopter's id:
  // the text "old-k" is reported under d2:identity:new.
  SurfaceIdentity merged;
  merged.id = "d2:identity:old";
  merged.slug = "old-k";
  merged.adopted_by = "new";
  SurfaceIdentity plain;
  plain.id = "d2:identity:kim";
  plain.slug = "kim";
  plain.label = "Kim";
  view.identities = {merged, plain};
  // The same holds for records, whose hit id is the adopting slug "rec-new". The first claim's
  // value is a number and gives no hit, yet it keeps its place, so the second is reported as
  // claims[1].value.
  SurfaceRecord record;
  record.slug = "rec-k";
  record.adopted_by = "rec-new";
  record.claims = json::array{json::object{{"value", 3}}, json::object{{"value", "k value"}}};
  view.records.push_back(record);
  SurfaceProject project;
  project.slug = "proj";
  project.description = "k desc";
  ProjectAlias alias;
  alias.text = "k alias";
  project.aliases.push_back(alias);
  view.projects.push_back(project);
  view.claims.push_back(claim("d2:claim:c", {"k one"}));
  return view;
}

// The view is a function so that each case builds its own one when the loop reaches it. Some of
// these functions capture the window strings by reference, so those must outlive the table.
struct Case {
  const char* name;
  std::function<ServedView()> view;
  std::string query;
  std::uint64_t limit;
  std::vector<SearchHit> hits;
  std::uint64_t total;
};

TEST(SearchServedProjection, Cases) {
  // Both window texts are 200 units long. A snippet runs from 40 units before the match to 40
  // after its end, cut to the text. A match at 10 gives 0 to 56, so all ten x stay; a match at 100
  // gives 60 to 146.
  const std::string window_10 = repeat("x", 10) + "needle" + repeat("y", 184);
  const std::string window_100 = repeat("x", 100) + "needle" + repeat("y", 94);
  // Positions count UTF-16 units. "a" is unit 0, the emoji fill 1 to 60, "b" is 61 and the match
  // starts at 62, so the window opens at 22. That is the second half of the eleventh emoji, which
  // becomes U+FFFD, and 19 whole ones follow.
  const std::string pairs = "a" + repeat("\U0001F600", 30) + "bneedle";
  const Case cases[] = {
      {"every kind in walk order",
       every_kind,
       "K",
       100,
       {{"article", "art", "title", "k title"},
        {"article", "art", "tldr", "k tldr"},
        {"article", "art", "article", "k body"},
        {"article", "art", "facts[0].text", "k fact"},
        {"article", "art", "facts[0].quote", "k quote"},
        {"meeting", "d2:meeting:m", "title", "k"},
        {"meeting", "d2:meeting:m", "when", "k when"},
        {"meeting", "d2:meeting:m", "attendees[1]", "k att"},
        {"meeting", "d2:meeting:m", "notes", "k notes"},
        {"note", "d2:note:n", "title", "k"},
        {"note", "d2:note:n", "body", "k body"},
        {"note", "d2:note:n", "refs[0]", "k ref"},
        {"prospect", "d2:prospect:p", "name", "k name"},
        {"prospect", "d2:prospect:p", "org", "k org"},
        {"prospect", "d2:prospect:p", "role", "k role"},
        {"prospect", "d2:prospect:p", "status", "k status"},
        {"artifact", "d2:artifact:a", "raw_content", "k raw"},
        {"artifact", "d2:artifact:a", "label", "k label"},
        {"identity", "d2:identity:new", "slug", "old-k"},
        {"identity", "d2:identity:kim", "slug", "kim"},
        {"identity", "d2:identity:kim", "label", "Kim"},
        {"record", "rec-new", "slug", "rec-k"},
        {"record", "rec-new", "claims[1].value", "k value"},
        {"project", "proj", "description", "k desc"},
        {"project", "proj", "aliases[0].text", "k alias"},
        {"claim", "d2:claim:c", "term", "k one"}},
       26},
      {"capitals find small letters; the snippet keeps the stored text",
       [] {
         ServedView view;
         view.articles.push_back(article("a", "Budget Review", "", "the budget was approved"));
         return view;
       },
       "BUDGET",
       50,
       {{"article", "a", "title", "Budget Review"}, {"article", "a", "article", "the budget was approved"}},
       2},
      {"a match at 10 keeps units 0 to 10 + length + 40",
       [&] {
         ServedView view;
         view.notes.push_back(note("n", window_10));
         return view;
       },
       "needle",
       50,
       {{"note", "n", "title", repeat("x", 10) + "needle" + repeat("y", 40)}},
       1},
      {"a match at 100 starts the snippet at 60",
       [&] {
         ServedView view;
         view.notes.push_back(note("n", window_100));
         return view;
       },
       "needle",
       50,
       {{"note", "n", "title", repeat("x", 40) + "needle" + repeat("y", 40)}},
       1},
      {"a window that cuts a surrogate pair shows U+FFFD",
       [&] {
         ServedView view;
         view.notes.push_back(note("n", pairs));
         return view;
       },
       "needle",
       50,
       {{"note", "n", "title", "\uFFFD" + repeat("\U0001F600", 19) + "bneedle"}},
       1},
      {"a position past the stored text (lower-casing grew it) gives an empty snippet",
       [] {
         ServedView view;
         // Each U+0130 lower-cases to two units, so "x" is found at 100 and the window starts at
         // 60, while the stored text has only 51 units. The hit is still listed and counted, with
         // an empty snippet.
         view.notes.push_back(note("n", repeat("\u0130", 50) + "x"));
         return view;
       },
       "x",
       50,
       {{"note", "n", "title", ""}},
       1},
      {"a second article of one slug loses the fields the first one hit",
       [] {
         ServedView view;
         view.articles.push_back(article("s", "Plan"));
         // The title "Plan B" matches too, but article "s" already has a title hit, so it is
         // dropped and not counted. The tldr is new for that slug and stays, which makes the total
         // 2.
         view.articles.push_back(article("s", "Plan B", "plan"));
         return view;
       },
       "plan",
       50,
       {{"article", "s", "title", "Plan"}, {"article", "s", "tldr", "plan"}},
       2},
      {"one hit per claim, none for a claim without a match",
       [] {
         ServedView view;
         // All three terms match, but the claim's hit shows the first one. In c3 the first term
         // fails and the search goes on to the second.
         view.claims.push_back(claim("c1", {"plan x", "plan y", "plan z"}));
         view.claims.push_back(claim("c2", {"other"}));
         view.claims.push_back(claim("c3", {"other", "the plan"}));
         return view;
       },
       "plan",
       50,
       {{"claim", "c1", "term", "plan x"}, {"claim", "c3", "term", "the plan"}},
       2},
      {"the limit cuts the list, the total counts every match",
       [] {
         ServedView view;
         // Five notes match and the limit is 2: the hits are the first two in walk order, the
         // total stays 5.
         for (int i = 0; i < 5; ++i) view.notes.push_back(note("n" + std::to_string(i), "plan"));
         return view;
       },
       "plan",
       2,
       {{"note", "n0", "title", "plan"}, {"note", "n1", "title", "plan"}},
       5},
      {"a plain-string fact or a fact whose text is a number gives no text hit",
       [] {
         ServedView view;
         // Skipped facts keep their index. The plain string at 0 gives nothing, and the object at
         // 1 has a number as text but still yields its quote.
         view.articles.push_back(article(
             "a", "", "", "",
             json::array{"plan", json::object{{"text", 5}, {"quote", "plan q"}}, json::object{{"text", "plan t"}}}));
         return view;
       },
       "plan",
       50,
       {{"article", "a", "facts[1].quote", "plan q"}, {"article", "a", "facts[2].text", "plan t"}},
       2},
      {"a query of one space is searched",
       [] {
         ServedView view;
         // The query is not trimmed: the space matches in the body, while the title has none.
         view.notes.push_back(note("n", "nospace", "two words"));
         return view;
       },
       " ",
       50,
       {{"note", "n", "body", "two words"}},
       1},
  };
  for (const Case& c : cases) {
    SearchResult result = search_served_projection(c.view(), c.query, c.limit);
    // The expected query is the caller's own spelling, such as "K", although matching ignores
    // case. The case name is printed on failure, and the loop then goes on to the next case.
    EXPECT_EQ(result, (SearchResult{c.query, c.hits, c.total})) << c.name;
  }
}

}  // namespace
}  // namespace ovik_kl::d2
