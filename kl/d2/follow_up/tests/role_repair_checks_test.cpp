/*
 * Checks the steps around a role reading: choosing claims, building the prompt, sizing the answer,
 * grounding quotations and turning the parsed answer into verdicts. The tests are tables of small
 * inputs with exact expected results and need no runtime or log. The verdict table ties several
 * rules together, since a verdict needs a quotation found in the mail, names found in the mail or
 * the identity list, and, for a duplicate, an earlier verified action.
 */
#include <gtest/gtest.h>

#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/follow_up/role_decisions.hpp"
#include "kl/d2/follow_up/role_repair_requests.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

// Every quotation in the verdict table is matched against this text. It names Rhea, Otto, Lena and
// Mira, but neither Veltra nor Quorvia, so those two can pass only through the identity list.
constexpr std::string_view kMail =
    "Hi all,\nRhea asked Otto to send the inventory spreadsheet to Lena before the audit on Monday.\nMira";

// Both candidates cite the same mail, and c0 comes before c1. The duplicate cases need both facts.
std::vector<CommitmentRoleCandidate> two_candidates() {
  return {CommitmentRoleCandidate{"c0", "m1", "{}", {}}, CommitmentRoleCandidate{"c1", "m1", "{}", {}}};
}

// Flattens a verdict into one line so a case can state its whole expected result as a string. A
// null pointer, meaning no outcome was recorded for that id, gives "(none)" instead of a crash.
std::string verdict_text(const RoleVerdict* verdict) {
  if (verdict == nullptr) return "(none)";
  switch (verdict->kind) {
    case RoleVerdictKind::verified:
      return "verified " + verdict->subject + "/" + verdict->object + "/" + verdict->holder + " [" + verdict->quote +
             "]" + (verdict->duplicate_of ? " dup " + *verdict->duplicate_of : "");
    case RoleVerdictKind::unresolved:
      return "unresolved " + verdict->reason + " [" + verdict->quote + "]";
    case RoleVerdictKind::not_commitment:
      return "not-commitment " + verdict->reason;
    case RoleVerdictKind::rejected:
      return "rejected " + verdict->reason;
    case RoleVerdictKind::unavailable:
      return "unavailable " + verdict->reason;
  }
  return "?";
}

// The answer for c0 is good in every case and only the one for c1 varies. Checking c0 each time
// shows that a bad decision for one candidate does not spoil its neighbour.
TEST(RoleDecisionChecks, EachCandidateGetsTheVerdictOfItsFirstFailingRule) {
  const std::string good =
      R"({"id":"c0","status":"verified","subject":"Otto","object":"Lena","holder":"Rhea","quote":"Rhea asked Otto to send the inventory spreadsheet to Lena","reason":"ask"})";
  struct Case {
    const char* name;
    std::string roles;  // the second decision, for candidate c1
    // The expected verdict for c1, in the form verdict_text produces.
    std::string c1;
  };
  // An id must be the candidate's string and appear exactly once: the number 1 does not match, and
  // two entries for c1 reject it. Status words are case-sensitive, while names and quotations
  // ignore case. A null duplicate_of counts as absent, but a blank one is malformed. Accepted
  // quotations come back in the mail's own wording: "the  INVENTORY" returns as "the inventory",
  // and an ellipsis is filled in with the text it skipped.
  const std::vector<Case> cases = {
      {"missing", "", "rejected The role reading omitted or duplicated this action."},
      {"numeric id", R"({"id":1,"status":"verified"})", "rejected The role reading omitted or duplicated this action."},
      {"twice", R"({"id":"c1"},{"id":"c1"})", "rejected The role reading omitted or duplicated this action."},
      {"quote tested first",
       R"({"id":"c1","status":"unresolved","reason":"unclear","quote":"nothing of the sort was ever said"})",
       "rejected The role reading did not cite text in this email."},
      {"unresolved without reason",
       R"({"id":"c1","status":"unresolved","quote":"the inventory spreadsheet to Lena"})",
       "rejected The role reading returned an invalid decision."},
      {"capital status",
       R"({"id":"c1","status":"Verified","subject":"Otto","object":"Lena","holder":"Rhea","quote":"the inventory spreadsheet to Lena"})",
       "rejected The role reading returned an invalid decision."},
      {"one party", R"({"id":"c1","status":"verified","subject":"Otto","object":"otto","holder":"Rhea","quote":"the inventory spreadsheet to Lena"})",
       "rejected The role reading did not establish two different parties and a speaker."},
      {"stranger", R"({"id":"c1","status":"verified","subject":"Otto","object":"Lena","holder":"Quorvia","quote":"the inventory spreadsheet to Lena"})",
       "rejected A person or speaker named by the role reading does not appear in the supplied email evidence."},
      {"holder is a listed label", R"({"id":"c1","status":"verified","subject":"Otto","object":"Lena","holder":"Veltra","quote":"the  INVENTORY spreadsheet to Lena"})",
       "verified Otto/Lena/Veltra [the inventory spreadsheet to Lena]"},
      {"blank duplicate", R"({"id":"c1","status":"verified","subject":"Otto","object":"Lena","holder":"Rhea","quote":"the inventory spreadsheet to Lena","duplicate_of":"  "})",
       "rejected The duplicate action reference is malformed."},
      {"null duplicate", R"({"id":"c1","status":"verified","subject":"Otto","object":"Lena","holder":"Rhea","quote":"the inventory spreadsheet to Lena","duplicate_of":null})",
       "verified Otto/Lena/Rhea [the inventory spreadsheet to Lena]"},
      {"duplicate of itself", R"({"id":"c1","status":"verified","subject":"Otto","object":"Lena","holder":"Rhea","quote":"the inventory spreadsheet to Lena","duplicate_of":"c1"})",
       "rejected A duplicate must name an earlier verified action in this email with the same parties and speaker."},
      {"duplicate with other parties", R"({"id":"c1","status":"verified","subject":"Lena","object":"Otto","holder":"Rhea","quote":"the inventory spreadsheet to Lena","duplicate_of":"c0"})",
       "rejected A duplicate must name an earlier verified action in this email with the same parties and speaker."},
      {"duplicate", R"({"id":"c1","status":"verified","subject":"otto","object":"Lena","holder":"Rhea","quote":"the inventory spreadsheet to Lena","duplicate_of":"c0"})",
       "verified otto/Lena/Rhea [the inventory spreadsheet to Lena] dup c0"},
      {"ellipsis", R"({"id":"c1","status":"unresolved","reason":"who asks?","quote":"Rhea asked Otto to send ... before the audit on Monday"})",
       "unresolved who asks? [Rhea asked Otto to send the inventory spreadsheet to Lena before the audit on Monday]"},
  };
  const std::vector<RoleMail> mails{RoleMail{"m1", std::string(kMail)}};
  // "VELTRA" is listed in capitals while the answer says "Veltra", so the accepted holder shows
  // that labels match without regard to case. "Quorvia" is in neither place and is rejected.
  const std::vector<RoleIdentityName> names{RoleIdentityName{"VELTRA", {}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma is added only when there is a second decision, which keeps the array valid JSON in
    // the "missing" case.
    std::string answer = R"({"roles":[)" + good + (c.roles.empty() ? "" : "," + c.roles) + "]}";
    auto parsed = js::parse_json(answer);
    ASSERT_TRUE(parsed);
    RoleOutcomes outcomes;
    // Fills the outcomes by candidate id; the two lookups below read them back.
    check_role_decisions(*parsed, two_candidates(), mails, names, outcomes);
    EXPECT_EQ(verdict_text(outcomes.find("c0")),
              "verified Otto/Lena/Rhea [Rhea asked Otto to send the inventory spreadsheet to Lena]");
    EXPECT_EQ(verdict_text(outcomes.find("c1")), c.c1);
  }
}

TEST(RoleQuoteGrounding, EllipsisPiecesMustBeLongUniqueAndInOrder) {
  // Useful offsets here: "gamma" starts at 11, "zeta" at 37 and "theta" ends at 51. "Alpha beta"
  // occurs at 0 and, ignoring case, again at 59.
  const std::string mail = "Alpha beta gamma delta. Then epsilon zeta eta theta. Again alpha beta gamma.";
  struct Case {
    std::string quote;
    std::optional<std::pair<std::size_t, std::size_t>> span;
  };
  // Spans are half-open and run from the first piece to the end of the last, so "gamma delta ...
  // zeta eta theta" gives 11 to 51, gap included. The failures are pieces in the wrong order, the
  // short piece "eta", which also occurs inside "beta", and "alpha beta", which has two places it
  // could mean.
  const std::vector<Case> cases = {
      {"Alpha beta gamma delta. Then", std::pair<std::size_t, std::size_t>{0, 28}},
      {"gamma delta. Then \u2026 zeta eta theta", std::pair<std::size_t, std::size_t>{11, 51}},
      {"gamma delta [ ... ] zeta eta theta", std::pair<std::size_t, std::size_t>{11, 51}},
      {"zeta eta theta ... gamma delta", std::nullopt},
      {"gamma delta ... eta", std::nullopt},
      {"alpha beta ... zeta eta theta", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quote);
    auto grounded = ground_role_quote(std::string_view(mail), c.quote);
    if (!c.span) {
      EXPECT_FALSE(grounded);
      continue;
    }
    ASSERT_TRUE(grounded) << grounded.error().message;
    EXPECT_EQ(std::pair(grounded->start, grounded->end), *c.span);
  }
  // A missing mail is reported as its own kind of failure, apart from a quotation that does not
  // match.
  EXPECT_EQ(ground_role_quote(std::nullopt, "Alpha beta gamma delta").error().kind, GroundFailureKind::no_source);
}

// Two names are the same when each grounds in the other: letter case and spacing fold
// away, a longer name does not.
TEST(RoleNames, SameGroundedTextFoldsCaseButNotExtraWords) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // The Veltra pair is tried in both orders because "Veltra" does occur in "Veltra Group"; a check
  // made in one direction only would accept one of them.
  const Case cases[] = {
      {"Veltra", "VELTRA", true},
      {"Veltra", "Veltra Group", false},
      {"Veltra Group", "Veltra", false},
      {"Otto  Berg", "otto berg", true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_grounded_text(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// Compares the user text whole, since the reader of the answer depends on the ids and mail refs
// printed here. Mails keep the order given, and the statement is embedded as an escaped JSON
// string, not as a nested object.
TEST(RoleRepairPrompt, UserTextListsIdentitiesMailsAndCandidates) {
  const std::vector<RoleMail> mails{RoleMail{"m0", "earlier"}, RoleMail{"m1", "Otto, send it."}};
  const std::vector<CommitmentRoleCandidate> candidates{CommitmentRoleCandidate{"c0", "m1", "{\"a\":1}", {"send it"}}};
  const std::vector<RoleIdentityName> names{RoleIdentityName{"Otto", {"O."}, {"otto@example.com"}}};
  RolePrompt prompt = role_repair_prompt(mails, candidates, names);
  EXPECT_EQ(prompt.user,
            "IDENTITIES (reference names supported by these mails, never role assignments)\n"
            R"([{"label":"Otto","aliases":["O."],"handles":["otto@example.com"]}])"
            "\n\nMAIL ref=m0\nearlier\n\nMAIL ref=m1\nOtto, send it.\n\nCANDIDATES\n"
            R"([{"id":"c0","cited_ref":"m1","statement":"{\"a\":1}","quotes":["send it"]}])"
            "\nReturn the JSON now.");
  EXPECT_TRUE(prompt.system.starts_with("You independently read WHO OWES THE WORK from email evidence.\n"));
  // Ten line breaks and none at the end make eleven lines.
  EXPECT_EQ(std::count(prompt.system.begin(), prompt.system.end(), '\n'), 10);
  EXPECT_FALSE(prompt.system.ends_with('\n'));
  // With no identity names the whole section is dropped, not printed as an empty list.
  EXPECT_FALSE(role_repair_prompt(mails, candidates, {}).user.starts_with("IDENTITIES"));
}

TEST(RoleRepairBudget, AnswerTokensFollowTheCandidatesAndTheRoomLeft) {
  // Twenty candidates get 7680 tokens, or 384 each. At that rate ten would get 3840, which is
  // raised to the floor of 4096, and fifty would get 19200, which is cut to the ceiling of 16384.
  EXPECT_EQ(role_answer_tokens(10, 1000), 4096u);
  EXPECT_EQ(role_answer_tokens(20, 1000), 7680u);
  EXPECT_EQ(role_answer_tokens(50, 1000), 16384u);
  // 183500 − 0.25 × 680000 = 13500 tokens of room left.
  EXPECT_EQ(role_answer_tokens(50, 680000), 13500u);
  const std::size_t system_units = role_repair_system_text().size();
  const std::size_t limit = 717616;  // 4096 + 0.25 × 717616 = 183500
  // The filler brings system and user text together to exactly the limit, so the system text
  // counts toward the budget. One more character costs another quarter token and goes past 183500.
  EXPECT_TRUE(role_prompt_fits(RolePrompt{std::string(role_repair_system_text()), std::string(limit - system_units, 'x')}));
  EXPECT_FALSE(
      role_prompt_fits(RolePrompt{std::string(role_repair_system_text()), std::string(limit - system_units + 1, 'x')}));
}

TEST(RoleRepairCandidates, ACommitmentOrADatedDueThatIsNotSpeculative) {
  struct Case {
    std::string_view claim;
    bool candidate;
  };
  // A commitment qualifies whatever its attributes hold, but a due claim needs a raw_temporal that
  // is not blank. The number 5 counts as a value; null, a missing field, or only a tab and a
  // no-break space do not. Only the exact word "speculative" excludes a claim, so the capitalised
  // spelling stays a candidate.
  const Case cases[] = {
      {R"({"predicate_kind":"commits-to"})", true},
      {R"({"predicate_kind":"commits-to","attributes":7})", true},
      {R"({"predicate_kind":"commits-to","settledness":"speculative"})", false},
      {R"({"predicate_kind":"due","attributes":{"raw_temporal":"by Friday"},"settledness":"speculative"})", false},
      {R"({"predicate_kind":"commits-to","settledness":"Speculative"})", true},
      {R"({"predicate_kind":"due","attributes":{"raw_temporal":" by Friday "}})", true},
      {R"({"predicate_kind":"due","attributes":{"raw_temporal":5}})", true},
      {R"({"predicate_kind":"due"})", false},
      {R"({"predicate_kind":"due","attributes":{"raw_temporal":" \t\u00a0"}})", false},
      {R"({"predicate_kind":"due","attributes":{"raw_temporal":null}})", false},
      {R"({"predicate_kind":"due","attributes":["by Friday"]})", false},
      {R"({"predicate_kind":5})", false},
      {R"({"predicate_kind":null})", false},
      {R"({"predicate_kind":"Commits-To"})", false},
      {R"({"predicate_kind":"works-on"})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    auto claim = js::parse_json_object(c.claim);
    ASSERT_TRUE(claim.has_value()) << c.claim;
    EXPECT_EQ(is_role_repair_claim(*claim), c.candidate) << c.claim;
  }
}

}  // namespace
}  // namespace ovik_kl::d2
