/*
 * Builds a small mailbox of rows in a test runtime, gathers it into one context and checks how
 * threads, names, claims and term hits come out of it. The fixture writes its rows while it is
 * constructed, so a test makes it first and then calls judge_thread_context on its runtime; the
 * counting functions afterwards take only that context and their arguments. The last test feeds
 * the text filters directly and needs no mailbox.
 */
#include "kl/d2/read/judge_thread_context.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/text/term_filters.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_claim;
using testing::put_row;
using testing::put_thread_mail;
using testing::TestRuntime;

/// Three programs over four conversations:
///   tA (m1, m2 and m5, which came under thread tD): linked to apollo only;
///   tB (m3): linked to apollo (claim c2) and zeus (claim c3);
///   tC (m4): linked to nothing.
class JudgeMailbox {
 public:
  JudgeMailbox()
      : rt_({"ARTIFACT_V1", "ARTIFACT_ENVELOPE_V2", "ENTITY_CLAIM_V6", "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1",
             "IDENTITY_MARKER_V1"}) {
    project("apollo", "Apollo", "tracked", R"([{"text":"Moonshot Program","kind":"name","source":"owner"}])");
    project("zeus", "Zeus", "tracked", "[]");
    // Proposed rather than tracked: its name still counts as another program's name, but it has no
    // place in the list of programs.
    project("hermes", "Hermes Launch", "proposed", "[]");
    mail("m1", "tA", "2024-03-01T09:00:00.000Z", "ann@x.org",
         "Subject: budget\n\nThe budget planning review for apollo https://budget.example.org/x");
    mail("m2", "tA", "2024-03-01T10:00:00.000Z", "ann@x.org", "");
    mail("m3", "tB", "2024-03-02T09:00:00.000Z", "cy@x.org", "Subject: launch\n\nLaunch budget for zeus and apollo");
    mail("m4", "tC", "2024-03-03T09:00:00.000Z", "dee@x.org", "Subject: misc\n\nnothing relevant budgeting");
    mail("m5", "tD", "2024-03-04T09:00:00.000Z", "ann@x.org", "Subject: Re: budget\n\nmore words");
    claim("c1", "m1", R"(["Budget Reviews"])", "budget review", "budget planning review", "apollo");
    claim("c2", "m3", R"(["launch"])", "launch date", "Launch", "apollo");
    claim("c3", "m3", R"(["budget","Budget"])", "zeus budget", "Launch budget", "zeus");
    // No terms and no link: it adds nothing to the term counts, but its citation of m5 shows which
    // thread the claim of a joined mail gets.
    claim("c4", "m5", "[]", "more", "more words", "");
    marker("bob", "Bob Budget", "person", R"(["bob@x.org"])", R"([{"label":"Bobby B"}])");
    marker("launchy", "Launch", "other", "[]", "[]");
    marker("list", "Team List", "other", R"(["list@x.org"])", "[]");
  }

  TestRuntime& rt() { return rt_; }

 private:
  // Slug and label go between quotes unescaped, so they must hold no quote or backslash; aliases
  // is spliced in bare and must already be a JSON array. The helpers below treat their arguments
  // alike.
  void project(std::string_view slug, std::string_view label, std::string_view status, std::string_view aliases) {
    put_row(rt_, fmt::format("d2:project:{}", slug), "project-marker",
            fmt::format(R"({{"slug":"{}","label":"{}","aliases":{},"source":"owner","status":"{}"}})", slug, label,
                        aliases, status),
            core::fsl::Epistemic::observed, 2);
  }

  void mail(std::string_view ref, std::string_view thread, std::string_view sent_at, std::string_view handle,
            std::string_view content) {
    put_thread_mail(rt_, ref, thread, content, sent_at, handle);
  }

  void claim(std::string_view key, std::string_view ref, std::string_view terms, std::string_view value,
             std::string_view quote, std::string_view project) {
    put_claim(rt_, key,
              fmt::format(R"({{"cited_ref":"{}","terms":{},"value":"{}","cited_quote":"{}"}})", ref, terms, value,
                          quote));
    // An empty slug leaves the claim without a link row; the claim still shows up in the context,
    // but for no program.
    if (project.empty()) return;
    put_row(rt_, fmt::format("d2:link:{}:{}", key, project), "claim-project-link",
            fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":{{"kind":"read",)"
                        R"("cited_ref":"m","cited_quote":"q","cited_span":[0,1],"rationale":"why"}},)"
                        R"("basis":{{}},"retracted":false}})",
                        key, project));
  }

  void marker(std::string_view slug, std::string_view label, std::string_view kind, std::string_view handles,
              std::string_view aliases) {
    put_row(rt_, fmt::format("d2:identity:{}", slug), "identity-marker",
            fmt::format(R"({{"slug":"{}","label":"{}","kind":"identity","entity_kind":"{}","status":"core",)"
                        R"("contains":[],"cited_ref":"m1","cited_quote":"q","cited_span":[0,1],"refs":[],)"
                        R"("worker_provider":"p","handles":{},"aliases":{}}})",
                        slug, label, kind, handles, aliases));
  }

  TestRuntime rt_;
};

TEST(JudgeThreadContext, GathersConversationsProgramsNamesAndClaims) {
  JudgeMailbox box;
  const JudgeThreadContext context = judge_thread_context(box.rt().runtime());

  // m5 joined tA (same subject, ann in both); m2's empty text adds only a separator;
  // the link's words are gone.
  ASSERT_EQ(context.threads.size(), 3u);
  // "The" and "for" drop out of m1, the subject and body of m5 follow, and "words" becomes "word".
  EXPECT_EQ(context.threads[0],
            (std::pair<std::string, std::string>{"tA", "subject budget budget planning review apollo subject re budget "
                                                       "more word"}));
  EXPECT_EQ(context.threads[1].first, "tB");
  EXPECT_EQ(context.threads[2].first, "tC");

  EXPECT_EQ(context.programs, (std::vector<std::string>{"apollo", "zeus"}));
  EXPECT_EQ(context.program_names,
            (std::vector<std::pair<std::string, std::vector<std::string>>>{
                {"apollo", {"apollo", "moonshot program"}}, {"zeus", {"zeus"}}, {"hermes", {"herme launch"}}}));
  // The "other" marker without handles names no party.
  EXPECT_EQ(context.identity_names.texts(), (std::vector<std::string>{"bob budget", "bobby b", "team list"}));

  // Threads come from the linked claims: c1 gives apollo tA and c2 gives it tB, c3 gives zeus tB,
  // and no claim is linked to hermes.
  EXPECT_EQ(program_threads(context, "apollo").texts(), (std::vector<std::string>{"tA", "tB"}));
  EXPECT_EQ(program_threads(context, "zeus").texts(), (std::vector<std::string>{"tB"}));
  EXPECT_TRUE(program_threads(context, "hermes").empty());
  ASSERT_EQ(context.claims.size(), 4u);
  EXPECT_EQ(context.claims[3].thread_key, "tA");
  // Claim text runs terms, then value, then quote, and keeps repeats: c3 gives "budget budget",
  // "zeus budget", "launch budget".
  EXPECT_EQ(context.claims[2].claim_text, "budget budget zeus budget launch budget");
}

TEST(JudgeThreadContext, CountsTermHitsByWholeWordsAndByTheProgramsOfSharedThreads) {
  JudgeMailbox box;
  const JudgeThreadContext context = judge_thread_context(box.rt().runtime());
  struct HitCase {
    std::string program;
    std::string term;
    core::OrderedTextSet extra;
    TermHits expected;
  };
  core::OrderedTextSet only_tb;
  only_tb.insert("tB");
  // Fields left out of an expectation keep their defaults. For apollo and "launch", tB is the one
  // hit because c2 names the term; zeus also has tB, hence one other program, and Hermes Launch
  // sets names_another. In the case with an extra thread, tB is apollo's hit and tC the other
  // thread, while the other program is zeus, through tB.
  const HitCase cases[] = {
      // tB is shared: it counts for apollo only through an apollo claim naming the term,
      // and c2 does not; for zeus, c3 does.
      {"apollo", "budget", {}, {.hits = 1, .other = 1, .other_programs = 1, .identity = true}},
      {"zeus", "budget", {}, {.hits = 1, .other = 1, .other_programs = 1, .identity = true}},
      {"apollo", "launch", {}, {.hits = 1, .other = 0, .other_programs = 1, .names_another = true}},
      // "budgeting" in tC is another word; "budg" is no word at all.
      {"apollo", "budg", {}, {}},
      {"apollo", "planning review", {}, {.hits = 1}},
      {"apollo", "review planning", {}, {}},
      // An extra thread matches and counts for every program.
      {"apollo", "nothing", only_tb, {.hits = 1, .other = 1, .other_programs = 1}},
      // A program without threads: every match is other.
      {"hermes", "budget", {}, {.hits = 0, .other = 2, .other_programs = 2, .identity = true}},
      {"apollo", "moonshot", {}, {.names_another = false}},
      {"zeus", "moonshot", {}, {.names_another = true}},
  };
  for (const HitCase& c : cases) {
    EXPECT_EQ(count_term_hits(context, c.program, c.term, c.extra), c.expected) << c.program << " / " << c.term;
  }
  EXPECT_FALSE(thread_counts_for_program(context, "apollo", "tB", "budget"));
  EXPECT_TRUE(thread_counts_for_program(context, "zeus", "tB", "budget"));
  // tA belongs to one program, so no claim has to name the term, and the answer is true even for
  // zeus, which has no link to tA. Ownership is a separate question: count_term_hits puts tA under
  // other for zeus.
  EXPECT_TRUE(thread_counts_for_program(context, "zeus", "tA", "anything"));
  // The last argument lists programs whose names do not count: "program" occurs in apollo's alias,
  // so an empty list finds it and a list with apollo does not.
  EXPECT_TRUE(names_another_program(context, "program", {}));
  const std::vector<std::string> all = {"apollo", "zeus", "hermes"};
  EXPECT_FALSE(names_another_program(context, "program", all));
}

TEST(JudgeThreadContext, CountsEachProgramTermOncePerClaim) {
  JudgeMailbox box;
  const JudgeThreadContext context = judge_thread_context(box.rt().runtime());
  using Counts = std::vector<std::pair<std::string, std::size_t>>;
  const auto entries = [](const core::OrderedTextMap<std::size_t>& map) {
    return Counts(map.entries().begin(), map.entries().end());
  };
  EXPECT_EQ(entries(program_term_counts(context, "apollo")), (Counts{{"budget review", 1}, {"launch", 1}}));
  // "budget" and "Budget" in c3 fall together after normalising and count once, for one claim.
  EXPECT_EQ(entries(program_term_counts(context, "zeus")), (Counts{{"budget", 1}}));
  EXPECT_TRUE(program_term_counts(context, "hermes").empty());
}

TEST(TermFilters, TrivialTermsAndLinkFreeWords) {
  // The rows fit two conditions: a term is trivial with fewer than three characters from a-z and
  // 0-9, or with no letter at all. So "ünb" has only n and b, "über" has b, e and r, and "2024"
  // has digits alone.
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"2024", true}, {"q3", true}, {"ab", true}, {"a1b", false}, {"abc", false}, {"x-99", false},
      {"12 %", true}, {"über", false}, {"ünb", true}, {"oder", false},
  };
  for (const auto& [term, trivial] : cases) EXPECT_EQ(is_trivial_term(term), trivial) << term;
  // The link goes with its comma, so only "PLANS" gives "plan". The inner dot of "v2.1" stays,
  // closing dots go, and "ends" keeps its s.
  EXPECT_EQ(normalize_words_without_urls("See https://ex.org/Plans, then the PLANS. v2.1 ends..."),
            "see then plan v2.1 ends");
}

}  // namespace
}  // namespace ovik_kl::d2
