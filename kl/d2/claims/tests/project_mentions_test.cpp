/*
 * Feeds the projects, correspondence and project_aliases sections of a model answer through their
 * apply functions and checks both the log rows and the in-memory results. The projects section
 * must come first, because it fills the mention index and the new program slugs that the alias
 * section reads. Quotes are grounded in a single batch mail, so an element can be taken, refused
 * with an abstention, or dropped without a trace. Two further groups cover helpers beneath this:
 * headings and term hits in a mail, and the dates used as evidence time.
 */
#include "kl/d2/claims/project_mentions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/d2/projects/project_grounding.hpp"
#include "kl/d2/tests/support/claims_apply_fixtures.hpp"
#include "kl/d2/text/mail_dates.hpp"

namespace ovik_kl::d2 {
namespace {

using namespace testing;
namespace json = boost::json;

// Member order matters: grounding is built from mails, so mails must be declared before it. After
// read_projects the mention index points at this object's own projects member, so a copied or
// moved Sections would still point at the old one.
struct Sections {
  TestRuntime rt = claims_runtime();
  MailTexts mails{{"mail-1", kBatchMail}};
  GroundingTexts grounding{mails};
  std::uint64_t folded = 0;
  ProjectRecords projects;
  ProjectMentionIndex mentions;
  NewProgramSlugs new_programs;

  // Takes a snapshot of the log, so projects must be tracked before the call. A later alias write
  // does not show up in it.
  void read_projects() {
    projects = project_markers_by_slug(rt.log().index());
    mentions.projects = &projects;
  }
  // The writer works on this object's grounding texts and fold counter, so the Sections object has
  // to outlive it.
  MentionsWriter writer() { return MentionsWriter{rt.runtime(), kProvider, kClaimsIntent, grounding, folded}; }
};

// An empty offered_for leaves two spaces before the bar, which the expected lines below reproduce.
std::string suggestion_line(core::fsl::RowView row) {
  return core::fsl::row_field_text(row, "project_slug") + " " + core::fsl::row_field_text(row, "status") + " " +
         core::fsl::row_field_text(row, "claim_count") + " " + core::fsl::row_field_text(row, "offered_for") + " | " +
         core::fsl::row_field_text(row, "rationale");
}

TEST(ProjectMentions, TheProjectsSectionOffersNewProgramsAndIndexesEveryMention) {
  Sections s;
  track(s.rt, "Quarry Budget");
  s.read_projects();
  // Apart from the number, the elements vary one thing at a time: a blank label, one label offered
  // twice, a bare "@new:" ref, a tracked slug, a mail outside the batch and a quote that is too
  // short.
  const json::object answer = js::parse_json_object(R"js({"projects": [
    7,
    {"ref": "@new:1", "label": " ", "cited_ref": "mail-1", "quote": "The drilling permits for Tern Basin"},
    {"ref": "@new:2", "label": "Tern Basin Permits", "cited_ref": "mail-1",
     "quote": "The drilling permits for Tern Basin", "why": "the mail is about it"},
    {"ref": "@new:3", "label": "Tern Basin Permits", "cited_ref": "mail-1",
     "quote": "are still pending with the county", "why": "again"},
    {"ref": "@new:", "label": "Loose", "cited_ref": "mail-1", "quote": "are still pending with the county"},
    {"ref": "quarry-budget", "cited_ref": "mail-1", "quote": "Ilse Varga will send the revised quarry budget"},
    {"ref": "@new:4", "label": "Elsewhere", "cited_ref": "mail-9", "quote": "are still pending with the county"},
    {"ref": "@new:5", "label": "Short", "cited_ref": "mail-1", "quote": "Hi Oren"}
  ]})js").value();
  MentionsWriter writer = s.writer();
  ASSERT_TRUE(apply_answer_projects(writer, answer, s.mentions, s.new_programs));

  // Only the blank label and the short quote leave abstentions; "Hi Oren" has 7 characters where
  // 16 are needed. The number, the bare "@new:" and the element citing mail-9 are passed over
  // silently.
  EXPECT_EQ(abstention_lines(s.rt),
            (std::vector<std::string>{
                "project:@new:1 | malformed-output | a new project needs a label the mail supports; \"@new:1\" came "
                "back with none",
                "project:@new:5 | unquoted | project quote not found in the mail (too-short): quote normalizes to 7 "
                "chars (< 16); not a substantive citation"}));
  // Two offers with the same label yield one slug, listed once.
  EXPECT_EQ(s.new_programs.texts(), std::vector<std::string>{"tern-basin-permits"});
  std::vector<std::string> suggestions;
  for (const auto& row : rows_of(s.rt, "project-suggestion")) suggestions.push_back(suggestion_line(*row));
  // The second offer raises claim_count from 1 to 2 but keeps the first rationale, although its
  // own reason was "again".
  EXPECT_EQ(suggestions, (std::vector<std::string>{"tern-basin-permits candidate 1  | the mail is about it",
                                                   "tern-basin-permits candidate 2  | the mail is about it"}));

  // The second offer of the label replaced the first under the label and its compact form.
  std::optional<ProjectMention> by_compact = resolve_project_mention(s.mentions, "tern basin-PERMITS");
  // Lookup ignores case, spaces and hyphens here, so this spelling meets the label "Tern Basin
  // Permits".
  ASSERT_TRUE(by_compact);
  // The last two numbers are the quote's span in the mail: 204 minus 171 is 33, the length of the
  // quote.
  EXPECT_EQ(*by_compact, (ProjectMention{"tern-basin-permits", "are still pending with the county", "mail-1", "again",
                                         "", 171, 204}));
  // Only the entries under the shared label were replaced; the ref "@new:2" still leads to its own
  // mention.
  EXPECT_EQ(resolve_project_mention(s.mentions, "@new:2")->why, "the mail is about it");
  // The evidence is filed under the ref the answer used, here the slug. Asking by label, as below,
  // gives the project without that evidence.
  EXPECT_EQ(resolve_project_mention(s.mentions, "quarry-budget")->quote,
            "Ilse Varga will send the revised quarry budget");
  // A tracked project the section did not list is made up with no evidence.
  EXPECT_EQ(resolve_project_mention(s.mentions, "QUARRY budget!"),
            (ProjectMention{"quarry-budget", "", "", "", "quarry-budget", 0, 0}));
  // Elements that were dropped must not be resolvable afterwards, neither by ref nor by label.
  EXPECT_FALSE(resolve_project_mention(s.mentions, "@new:"));
  EXPECT_FALSE(resolve_project_mention(s.mentions, "Elsewhere"));
}

TEST(ProjectMentions, EachMailKeepsItsFirstGroundedCorrespondenceType) {
  Sections s;
  // Two refusals come first, a wrongly capitalised type and a quote the mail lacks, and they must
  // not use up the mail's place. The padded " known " is then trimmed and accepted.
  const json::object answer = js::parse_json_object(R"js({"correspondence": [
    {"cited_ref": "mail-1", "type": "Spam", "quote": "Ilse Varga will send the revised"},
    {"cited_ref": "mail-1", "type": "personal", "quote": "a line this mail never holds"},
    {"cited_ref": "mail-1", "type": " known ", "quote": "Ilse Varga will send the revised"},
    {"cited_ref": "mail-1", "type": "spam", "quote": "Ilse Varga will send the revised"},
    {"cited_ref": "mail-2", "type": "Nonsense", "quote": "x"}
  ]})js").value();
  CorrespondenceMap map;
  MentionsWriter writer = s.writer();
  ASSERT_TRUE(apply_answer_correspondence(writer, answer, map));
  // The later "spam" element changes nothing, because mail-1 already has its type. The one for
  // mail-2, a mail outside the batch, adds no entry.
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(*map.find("mail-1"), "known");
  // Neither the late "spam" nor the "Nonsense" type of mail-2 shows up here, so both are passed
  // over without an abstention.
  EXPECT_EQ(abstention_lines(s.rt),
            (std::vector<std::string>{
                "correspondence:mail-1 | malformed-output | correspondence: type \"Spam\" outside the ten",
                "correspondence:mail-1 | unquoted | correspondence: quote not found in the mail (not-found): quote not "
                "present in primary content: \"a line this mail never holds\""}));
}

TEST(ProjectMentions, AnAliasTheMailShowsIsAddedAndOneItDoesNotIsOffered) {
  Sections s;
  track(s.rt, "Quarry Budget");
  s.read_projects();
  MentionsWriter writer = s.writer();
  // Puts tern-basin-permits among the new program slugs, without which the alias offered for it
  // below would name an unknown project.
  ASSERT_TRUE(apply_answer_projects(writer,
                                    js::parse_json_object(R"js({"projects": [
    {"ref": "@new:1", "label": "Tern Basin Permits", "cited_ref": "mail-1",
     "quote": "The drilling permits for Tern Basin", "why": "named"}]})js").value(),
                                    s.mentions, s.new_programs));
  const json::object answer = js::parse_json_object(R"js({"project_aliases": [
    {"slug": "quarry-budget", "text": "QB revision", "cited_ref": "mail-1",
     "quote": "Ilse Varga will send the revised quarry budget"},
    {"slug": "quarry-budget", "text": "Permit Drive", "cited_ref": "mail-1",
     "quote": "The drilling permits for Tern Basin"},
    {"slug": "quarry-budget", "text": "Elsewhere", "cited_ref": "mail-7",
     "quote": "The drilling permits for Tern Basin"},
    {"slug": "tern-basin-permits", "text": "Tern permits", "cited_ref": "mail-1",
     "quote": "The drilling permits for Tern Basin are still pending"},
    {"slug": "moonshot", "text": "Moon", "cited_ref": "mail-1", "quote": "The drilling permits for Tern Basin"},
    {"slug": "", "text": "Blank", "cited_ref": "mail-1", "quote": "The drilling permits for Tern Basin"}
  ]})js").value();
  std::vector<AddedProjectAlias> added;
  ASSERT_TRUE(apply_answer_project_aliases(writer, answer, s.mentions, s.new_programs, {}, added));
  // An alias can go to a tracked project or to a program offered in the same answer. The unknown
  // slug, the empty slug and the alias citing mail-7 add nothing.
  EXPECT_EQ(added, (std::vector<AddedProjectAlias>{{"quarry-budget", "QB revision"},
                                                   {"tern-basin-permits", "Tern permits"}}));
  std::vector<std::string> suggestions;
  for (const auto& row : rows_of(s.rt, "project-suggestion")) suggestions.push_back(suggestion_line(*row));
  // "Permit Drive" is not added as an alias. It becomes an open suggestion under its own slug,
  // with the project it was offered for kept in offered_for.
  EXPECT_EQ(suggestions,
            (std::vector<std::string>{"tern-basin-permits candidate 1  | named",
                                      "permit-drive open 1 quarry-budget | the read offered \"Permit Drive\" as "
                                      "another wording of Quarry Budget; this mail shows it as a program of its own"}));
  // The records are read again because s.projects was filled before the alias was written.
  const ProjectRecords after = project_markers_by_slug(s.rt.log().index());
  ASSERT_EQ(after.find("quarry-budget")->aliases.size(), 1u);
  EXPECT_EQ(after.find("quarry-budget")->aliases[0].cited_quote, "Ilse Varga will send the revised quarry budget");
  EXPECT_TRUE(abstention_lines(s.rt).empty());
}

TEST(ProjectGrounding, HeadingsAndWordStartHits) {
  const std::string mail = "Intro\nQuarry budget:\nJohn wrote:\none\ntwo three\n";
  // The search goes upwards from the offset, past the plain line "one" and the quoting line, to
  // the nearest line that qualifies as a heading.
  EXPECT_EQ(heading_above(mail, mail.find("two")), "Quarry budget:");
  EXPECT_EQ(heading_above(mail, mail.find("one")), "Quarry budget:");  // the quoting line never heads
  EXPECT_EQ(heading_above(mail, mail.find("budget")), std::nullopt);  // its own line never counts
  // A heading has at most eight words.
  const std::string nine = "nine words in this line end with a colon:\none\n";
  EXPECT_EQ(heading_above(nine, nine.find("one")), std::nullopt);
  const std::string eight = "eight words in this line end with colon:\none\n";
  EXPECT_EQ(heading_above(eight, eight.find("one")), "eight words in this line end with colon:");
  const std::vector<std::string> needles{"", "quarrybudget"};
  // The empty needle matches nothing. The needle is compact, yet the match returns the mail's own
  // spelling with its offsets: 8 to 21 covers the 13 characters of "Quarry-Budget".
  EXPECT_EQ(find_compact_term("Re: the Quarry-Budget plan", needles), (TermMatch{"Quarry-Budget", 8, 21, 1}));
  // A hit inside a word is skipped and the search goes on.
  EXPECT_EQ(find_compact_term("subquarrybudget, quarry budget", needles), (TermMatch{"quarry budget", 17, 30, 1}));
  EXPECT_FALSE(find_compact_term("subquarrybudget", needles));
}

TEST(MailDates, TheEvidenceTimeIsNeverMoreThanADayAhead) {
  const std::string mail = "From: a\nDate: Fri, 7 Mar 2025 14:05:09 +0100\n\nbody";
  // The result is in UTC, so 14:05:09 at +0100 becomes 13:05:09.
  EXPECT_EQ(parse_mail_date(mail), "2025-03-07T13:05:09.000Z");
  // A header continued on an indented line is joined before parsing, and missing seconds count as
  // zero.
  EXPECT_EQ(parse_mail_date("From: a\nDate: Fri, 7 Mar\r\n 2025 14:05 GMT\n\nbody"), "2025-03-07T14:05:00.000Z");
  // The blank line ends the headers, so a Date line after it is body text.
  EXPECT_EQ(parse_mail_date("From: a\n\nDate: Fri, 7 Mar 2025 14:05:09 +0100"), std::nullopt);
  // An impossible day is rejected instead of rolling over into March.
  EXPECT_EQ(parse_mail_date("Date: 30 Feb 2024 10:00 GMT\n\n"), std::nullopt);
  // The claimed time is exactly 24 hours after the third argument, which is still allowed.
  EXPECT_EQ(checked_asserted_at("2025-03-07T10:00:00Z", mail, "2025-03-06T10:00:00.000Z"), "2025-03-07T10:00:00.000Z");
  // One second beyond 24 hours is too far ahead, so the mail's own date is used; it lies only
  // about three hours ahead.
  EXPECT_EQ(checked_asserted_at("2025-03-08T10:00:01Z", mail, "2025-03-07T10:00:00.000Z"), "2025-03-07T13:05:09.000Z");
  // With no claimed time the mail's date would be next, but it is more than six days ahead here,
  // so nothing is returned.
  EXPECT_EQ(checked_asserted_at(std::nullopt, mail, "2025-03-01T00:00:00.000Z"), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::d2
