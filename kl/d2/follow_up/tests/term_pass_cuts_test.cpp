// Where the term passes cut their lists and fold one proposal into another, on a real
// ledger: the mailbox ask list stops at 60 words before any stop is tested, a program's
// judge sees its suggestion words before its mail words, the judge input task joins the
// program pass's mailbox words before the table's, and of two proposals that share words
// the later folds into the earlier. The proposal screen by the "@mailbox" verdicts is
// here too.

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/follow_up/judge_inputs.hpp"
#include "kl/d2/follow_up/term_passes.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The passes under test write under this intent, the seeding helpers under "d2-test-seed", so the
// two kinds of row can be told apart in the ledger.
constexpr std::string_view kCutsIntent = "d2-pass-cuts";

/// Words "<prefix>aa", "<prefix>ab", ... in ascending order.
std::vector<std::string> cuts_words(std::string_view prefix, std::size_t count) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < count; ++i) {
    // Two letters count in base 26: i = 27 gives 1 and 1, "bb", and i = 59 gives 2 and 7, "ch".
    // The fixed width keeps the words in ascending order and distinct up to 676; past that the
    // first letter would run beyond 'z'.
    words.push_back(fmt::format("{}{}{}", prefix, static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)));
  }
  return words;
}

std::string cuts_json_array(const std::vector<std::string>& texts) {
  boost::json::array array;
  for (const std::string& text : texts) array.emplace_back(text);
  // Serialized by the JSON writer so that the result can be spliced into the row text as it is,
  // quotes and escapes included.
  return js::js_stringify(boost::json::value(std::move(array)));
}

// Keeps the order of the list, so one comparison checks both which words are there and how they
// are sorted.
std::vector<std::string> cuts_terms_of(const std::vector<MailboxTermCandidate>& candidates) {
  std::vector<std::string> terms;
  for (const MailboxTermCandidate& candidate : candidates) terms.push_back(candidate.term);
  return terms;
}

// The ledger and its seeding helpers, kept apart from the gtest fixture so that the screening test
// can build a new one for each of its cases.
struct TermCutsLedger {
  TermCutsLedger()
      : rt_({"ARTIFACT_V1", "ARTIFACT_ENVELOPE_V2", "ENTITY_CLAIM_V6", "CLAIM_PROJECT_LINK_V1", "IDENTITY_MARKER_V1"}) {
    if (!register_project_schemas(rt_.runtime())) throw std::runtime_error("project schemas");
  }

  void tracked(std::string slug, std::string label) {
    ProjectRecord record;
    record.slug = std::move(slug);
    record.label = std::move(label);
    // A failed ASSERT returns from this helper only; the test that called it is marked failed but
    // runs on.
    ASSERT_TRUE(project_marker_draft(rt_.runtime(), "d2-test-seed", record, fsl::Epistemic::observed));
  }

  // Each thread has a subject of its own, so no two threads join one conversation.
  void mail(std::string_view ref, std::string_view thread) {
    testing::put_thread_mail(rt_, ref, thread, fmt::format("Subject: about {}\n\nbody", thread));
  }

  void claim(std::string_view key, std::string_view ref, const std::vector<std::string>& terms) {
    // Doubled braces are fmt's escape for a literal brace, here and in read_link. The terms array
    // is already JSON and goes in unquoted.
    testing::put_claim(rt_, key,
                       fmt::format(R"({{"cited_ref":"{}","terms":{},"value":"the words","cited_quote":"the words"}})",
                                   ref, cuts_json_array(terms)));
  }

  void read_link(std::string_view claim_key, std::string_view ref, std::string_view project) {
    // The key joins claim and project, so one claim can be linked to several programs without one
    // link hiding another.
    testing::put_row(rt_, fmt::format("d2:link:{}:{}", claim_key, project), "claim-project-link",
                     fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":{{"kind":"read",)"
                                 R"("cited_ref":"{}","cited_quote":"q","cited_span":[0,1],"rationale":"why"}},)"
                                 R"("basis":{{}},"retracted":false}})",
                                 claim_key, project, ref));
  }

  /// Three threads whose claims all carry `terms`, linked to no program.
  void mailbox_words(const std::vector<std::string>& terms) {
    // Three claims in three threads give each word the spread that lets it onto the mailbox list
    // in the tests below.
    for (int i = 1; i <= 3; ++i) {
      const std::string ref = fmt::format("d2:artifact:mb{}", i);
      mail(ref, fmt::format("tmb{}", i));
      claim(fmt::format("d2:claim:mb{}", i), ref, terms);
    }
  }

  OfferResult offer(std::string label, std::optional<std::string> offered_for = std::nullopt) {
    ProjectOffer offer;
    offer.label = std::move(label);
    offer.cited_ref = "d2:artifact:m1";
    offer.cited_quote = "q";
    offer.rationale = "read in the mail";
    offer.offered_for = std::move(offered_for);
    // EXPECT, as the fatal ASSERT needs a function that returns void. After a failed offer the
    // caller gets a default OfferResult.
    auto offered = offer_project_suggestion(rt_.runtime(), "d2-test-seed", offer);
    EXPECT_TRUE(offered);
    return offered ? *offered : OfferResult{};
  }

  void program_verdict(std::string_view slug, std::string_view wording, TermMeaning meaning, TermKind kind,
                       TermOwnership owns = TermOwnership::other, std::optional<std::string> stop = std::nullopt) {
    TermVerdict verdict;
    verdict.slug = std::string(slug);
    verdict.term = normalize_words(wording);
    verdict.wording = std::string(wording);
    verdict.meaning = meaning;
    verdict.owns = owns;
    verdict.kind = kind;
    verdict.confidence = 0.9;
    // A verdict with a stop is a drop, one without is left to ask; confidence is 0.9 in both.
    verdict.decision = stop ? TermDecision::drop : TermDecision::ask;
    verdict.stop = std::move(stop);
    ASSERT_TRUE(term_verdict_row(rt_.runtime(), "d2-test-seed", verdict));
  }

  fsl::SharedRow newest(std::string_view key) { return fsl::latest_row_by_key(rt_.log().index(), key); }

  testing::TestRuntime rt_;
};

class TermPassCuts : public ::testing::Test, protected TermCutsLedger {};

TEST_F(TermPassCuts, TheMailboxAskListStopsAtSixtyBeforeAnyStopIsTested) {
  // "a1" sorts first and is trivial; sixty words follow; ten trivial ones sort last.
  std::vector<std::string> terms{"a1"};
  for (std::string& word : cuts_words("k", 60)) terms.push_back(std::move(word));
  for (int digit = 0; digit <= 9; ++digit) terms.push_back(fmt::format("z{}", digit));
  // 71 words are seeded: a1, the sixty and z0 to z9. The walk goes in order: a1 is stopped and
  // takes no place, the sixty fill the list, and the walk ends before z0. Testing the stops first
  // would give eleven stop verdicts instead of one.
  mailbox_words(terms);

  TermPassReport report;
  // Read after the seeding, as are the verdicts and the link index: each is built from the ledger
  // as it stands at that moment.
  const JudgeThreadContext context = judge_thread_context(rt_.runtime());
  auto lists = mailbox_term_candidates(rt_.runtime(), kCutsIntent, context, project_term_verdicts(rt_.log().index()),
                                       build_project_link_index(rt_.log().index()), report);
  ASSERT_TRUE(lists) << lists.error().display();
  EXPECT_EQ(cuts_terms_of(lists->ask), cuts_words("k", 60));
  EXPECT_TRUE(lists->judged.empty());
  // Only the word before the cut got its stop; the ten after it are left for a later pass.
  EXPECT_EQ(report.stop_verdicts, 1u);
  const auto stops = term_stops_for(project_term_verdicts(rt_.log().index()), kMailboxProgram);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops.entries()[0], (std::pair<std::string, std::string>{"a1", "numeric"}));
}

TEST_F(TermPassCuts, OfTwoProposalsThatShareWordsTheLaterFoldsIntoTheEarlier) {
  const OfferResult earlier = offer("North Quay");
  const OfferResult later = offer("North Quay Pilot");
  ASSERT_EQ(earlier.slug, "north-quay");
  ASSERT_EQ(later.slug, "north-quay-pilot");

  TermPassReport report;
  ProjectLinkIndex index = build_project_link_index(rt_.log().index());
  auto handed = program_term_candidates(rt_.runtime(), kCutsIntent, judge_thread_context(rt_.runtime()),
                                        project_term_verdicts(rt_.log().index()), index, report);
  ASSERT_TRUE(handed) << handed.error().display();
  EXPECT_EQ(report.suggestions_considered, 2u);
  EXPECT_EQ(report.folded, 1u);

  const fsl::SharedRow folded = newest("d2:project-suggestion:north-quay-pilot");
  EXPECT_EQ(fsl::row_field_text(*folded, "status"), "folded");
  // The fold is recorded twice: here offered_for names the earlier proposal, and below the later
  // marker's merged_into does the same.
  EXPECT_EQ(fsl::row_field_text(*folded, "offered_for"), "north-quay");
  EXPECT_EQ(fsl::row_field_text(*folded, "rationale"), "the same words as North Quay");
  const ProjectRecords records = project_markers_by_slug(rt_.log().index());
  EXPECT_EQ(records.find("north-quay-pilot")->merged_into, std::optional<std::string>("north-quay"));
  EXPECT_FALSE(records.find("north-quay")->merged_into.has_value());
  // The earlier one stays open and counts the folded one's claim.
  const fsl::SharedRow kept = newest("d2:project-suggestion:north-quay");
  EXPECT_EQ(fsl::row_field_text(*kept, "status"), "open");
  // One claim from each offer makes 2. The number is read as a double, whichever numeric kind the
  // JSON holds.
  EXPECT_EQ(kept->at("claim_count").to_number<double>(), 2);
}

TEST_F(TermPassCuts, AProgramsJudgeSeesItsSuggestionWordsThenItsMostCountedMailWords) {
  tracked("osprey-rollout", "Osprey Rollout");
  mail("d2:artifact:m1", "tA");
  // Every second mail word is carried by two claims, the others by one.
  const std::vector<std::string> mail_terms = cuts_words("mt", 30);
  std::vector<std::string> twice;
  // Indexes 1, 3 and so on up to 29: 15 of the 30 words. c1 carries all thirty and c2 these again,
  // so they have two claims and the rest one.
  for (std::size_t i = 1; i < mail_terms.size(); i += 2) twice.push_back(mail_terms[i]);
  claim("d2:claim:c1", "d2:artifact:m1", mail_terms);
  claim("d2:claim:c2", "d2:artifact:m1", twice);
  read_link("d2:claim:c1", "d2:artifact:m1", "osprey-rollout");
  read_link("d2:claim:c2", "d2:artifact:m1", "osprey-rollout");

  ProgramSuggestionTerms suggestions;
  std::vector<std::string> expected;
  for (const std::string& word : cuts_words("sg", 45)) {
    TermCandidate candidate;
    candidate.term = word;
    candidate.wording = word;
    suggestions.candidates.slot("osprey-rollout").push_back(candidate);
    expected.push_back(word);
  }
  // 45 suggestion words and 15 mail words make 60, the length of the list, so the 15 words with a
  // single claim are cut. The suggestion words come first although no counts were set on them.
  for (const std::string& word : twice) expected.push_back(word);

  TermPassReport report;
  auto inputs = redecide_waiting_terms(rt_.runtime(), kCutsIntent, judge_thread_context(rt_.runtime()),
                                       project_term_verdicts(rt_.log().index()), suggestions, report);
  ASSERT_TRUE(inputs) << inputs.error().display();
  ASSERT_EQ(inputs->size(), 1u);
  std::vector<std::string> shown;
  for (const TermCandidate& candidate : (*inputs)[0].candidates) shown.push_back(candidate.term);
  EXPECT_EQ(shown, expected);
}

TEST_F(TermPassCuts, TheJudgeInputsAskFiftyProgramPassWordsThenTheFirstTenOfTheTable) {
  tracked("osprey-rollout", "Osprey Rollout");
  // Fifty proposals offered for osprey that its judge read as another program's coined
  // project, with no mailbox verdict yet: the program pass hands them to the mailbox.
  std::vector<std::string> expected;
  for (const std::string& word : cuts_words("pq", 50)) {
    offer(word, "osprey-rollout");
    program_verdict("osprey-rollout", word, TermMeaning::coined, TermKind::project);
    expected.push_back(word);
  }
  const std::vector<std::string> table = cuts_words("wb", 20);
  mailbox_words(table);
  // The table offers twenty words but the program pass has taken fifty of the sixty places, so
  // wbaa to wbaj get in and the last ten are left out.
  for (std::size_t i = 0; i < 10; ++i) expected.push_back(table[i]);

  TermPassReport report;
  auto inputs = judge_inputs_task(rt_.runtime(), kCutsIntent, nullptr, report);
  ASSERT_TRUE(inputs) << inputs.error().display();
  EXPECT_EQ(cuts_terms_of(inputs->mailbox_ask), expected);
  EXPECT_TRUE(inputs->mailbox_judged.empty());
  EXPECT_EQ(report.suggestions_considered, 50u);
}

// The first "@mailbox" verdict of the proposal's term with a kind and no stop decides.
TEST(TermPassScreen, AProposalIsScreenedByItsMailboxVerdict) {
  struct Case {
    const char* name;
    TermMeaning meaning;
    TermKind kind;
    std::optional<std::string> stop;
    // Whether the candidate names its suggestion row; the suggestion itself is offered in each
    // case.
    bool with_key;
    const char* list;  // "judged", "ask" or "" (neither)
    const char* status;
  };
  // A coined project is settled as judged and a coined ticket is dropped. A verdict without a
  // kind, or with a stop, settles nothing, so the word is asked. The last case has the ticket
  // verdict again but no key: the word is on neither list, yet the suggestion stays open, since
  // the candidate names no row to drop.
  const std::vector<Case> cases = {
      {"coined project", TermMeaning::coined, TermKind::project, std::nullopt, true, "judged", "open"},
      {"coined ticket", TermMeaning::coined, TermKind::ticket, std::nullopt, true, "", "dropped"},
      {"known, no kind", TermMeaning::known, TermKind::none, std::nullopt, true, "ask", "open"},
      {"a stop verdict", TermMeaning::coined, TermKind::project, std::string("numeric"), true, "ask", "open"},
      {"ticket, no suggestion", TermMeaning::coined, TermKind::ticket, std::nullopt, false, "", "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ledger for each case, as all five judge the same word and an earlier case's verdict
    // would otherwise still be there to find.
    TermCutsLedger world;
    const OfferResult offered = world.offer("Kestrel Board");
    world.program_verdict(kMailboxProgram, "Kestrel Board", c.meaning, c.kind, TermOwnership::none, c.stop);

    MailboxTermCandidate candidate;
    candidate.wording = "Kestrel Board";
    candidate.term = normalize_words(candidate.wording);
    if (c.with_key) candidate.suggestion_key = std::string(kProjectSuggestionKeyPrefix) + offered.slug;
    MailboxTermLists lists;
    TermPassReport report;
    ASSERT_TRUE(screen_candidate_by_mailbox_verdict(world.rt_.runtime(), kCutsIntent,
                                                    project_term_verdicts(world.rt_.log().index()), candidate, lists,
                                                    report));
    const std::string list = c.list;
    EXPECT_EQ(lists.judged.size(), list == "judged" ? 1u : 0u);
    EXPECT_EQ(lists.ask.size(), list == "ask" ? 1u : 0u);
    if (list == "judged") {
      // Both values come from the stored verdict, which shows that the word is taken over as read
      // and not judged anew.
      EXPECT_EQ(lists.judged[0].confidence, 0.9);
      EXPECT_EQ(lists.judged[0].decision, TermDecision::ask);
    }
    const fsl::SharedRow suggestion = world.newest(std::string(kProjectSuggestionKeyPrefix) + offered.slug);
    EXPECT_EQ(fsl::row_field_text(*suggestion, "status"), c.status);
    const bool dropped = std::string_view(c.status) == "dropped";
    EXPECT_EQ(report.suggestions_dropped, dropped ? 1u : 0u);
    if (dropped) {
      // The literal reading fits because the one case that ends as dropped is a coined ticket.
      EXPECT_EQ(fsl::row_field_text(*suggestion, "rationale"),
                judge_reading_text(TermMeaning::coined, TermKind::ticket));
    }
  }
}

}  // namespace
}  // namespace ovik_kl::d2
