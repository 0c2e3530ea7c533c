/*
 * Checks the text that the prompt builders produce: byte for byte where a fixture or a full
 * literal gives it, and by opening, headings and ending where a system text is long. A builder
 * takes mails, known entries, commitment rows or claims and gives back a system text and a user
 * text. The coverage prompt instead takes such a pair and extends its user text. The tests share
 * one constant pair of mails and a helper that loads fixtures, and otherwise do not depend on each
 * other or on their order.
 */
#include "kl/d2/claims/prompts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ovik_kl::d2 {
namespace {

// The path starts from where this source file was compiled, not from the working directory, so the
// source tree has to be present and reachable under that path when the test runs.
std::string fixture(const std::string& name) {
  // Binary mode keeps a platform from turning CR LF into a single line feed, which would hide a
  // difference in bytes.
  std::ifstream file((std::filesystem::path(__FILE__).parent_path() / "data").string() + "/prompts/" + name, std::ios::binary);
  // The check is non-fatal because an ASSERT cannot stand in a function that returns a value. If
  // the file does not open, the failure names it and the caller goes on with an empty string.
  EXPECT_TRUE(file.good()) << name;
  // Stream buffer iterators copy each character as it is; formatted reading would skip spaces and
  // line feeds.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The first text has a blank line inside it and the second is one word. Neither ends in a line
// feed, so the one before each end mark in the expected prompts comes from the builder.
const std::vector<PromptMail> kPromptMails{{"d2:artifact:m1", "From: Ana\n\nHello"}, {"d2:artifact:m2", "Bye"}};

TEST(Prompts, FixedTextsEqualTheirFixturesByteForByte) {
  EXPECT_EQ(identity_system_text(), fixture("identity_system.txt"));
  EXPECT_EQ(joins_system_text(), fixture("joins_system.txt"));
  EXPECT_EQ(article_frame_text(ArticleSubjectKind::person), fixture("frame_person.txt"));
  EXPECT_EQ(article_frame_text(ArticleSubjectKind::org), fixture("frame_organization.txt"));
  EXPECT_EQ(article_frame_text(ArticleSubjectKind::project), fixture("frame_project.txt"));
  EXPECT_EQ(article_restructure_text(), fixture("restructure.txt"));
  // The reading budget counts these sizes.
  EXPECT_EQ(identity_system_text().size(), 1895U);
  // Sizes are bytes. An edit that changes the length must change the fixture and the number
  // together; an edit of equal length touches only the fixture.
  EXPECT_EQ(joins_system_text().size(), 716U);
}

TEST(Prompts, IdentityUserTextWithOwnerEntriesAndMails) {
  const OwnerLine owner{"me", "Me", {"me@x.org"}};
  // The three empty optionals leave nothing in the expected lines, while empty aliases and handles
  // are still printed as []. ClaimsUserTextAndSystemSections fills the same three and gets org,
  // card and sent after handles.
  const std::vector<KnownEntry> known{{"a", "A", "person", {}, {}, std::nullopt, std::nullopt, std::nullopt},
                                      {"o", "Olvane", "org", {"OLV"}, {}, std::nullopt, std::nullopt, std::nullopt}};
  PromptTexts prompt = identity_prompt(kPromptMails, known, owner);
  EXPECT_EQ(prompt.system, identity_system_text());
  // Entries and mails keep the order they were given in. The last line also tells the model how to
  // begin its answer, which the claims and joins prompts do not do.
  EXPECT_EQ(prompt.user,
            "YOU (mailbox owner): {\"slug\":\"me\",\"label\":\"Me\",\"handles\":[\"me@x.org\"]}\n"
            "KNOWN (markers on file; reuse the slug when the text refers to one):\n"
            "  {\"slug\":\"a\",\"label\":\"A\",\"entity_kind\":\"person\",\"aliases\":[],\"handles\":[]}\n"
            "  {\"slug\":\"o\",\"label\":\"Olvane\",\"entity_kind\":\"org\",\"aliases\":[\"OLV\"],\"handles\":[]}\n"
            "MAILS (each shown in full; cite its ref):\n"
            "=== ref=d2:artifact:m1 ===\nFrom: Ana\n\nHello\n=== end ===\n"
            "=== ref=d2:artifact:m2 ===\nBye\n=== end ===\n"
            "\n"
            "Return the JSON now. Begin your answer with {\"markers\":[");
}

TEST(Prompts, OwnerWithoutHandleAndNoEntriesGiveNoYouLineAndTheNoneLine) {
  const std::vector<PromptMail> one{kPromptMails[0]};
  // Two causes lead to the same text: no owner at all, and an owner with slug and label but no
  // handle. It takes a handle for the YOU line to appear.
  for (const std::optional<OwnerLine>& owner : {std::optional<OwnerLine>{}, std::optional<OwnerLine>{{"me", "Me", {}}}}) {
    // With no entries the KNOWN heading stays and a (none) line takes the place of the list, so
    // the prompt keeps its sections.
    EXPECT_EQ(identity_prompt(one, {}, owner).user,
              "KNOWN (markers on file; reuse the slug when the text refers to one):\n"
              "  (none)\n"
              "MAILS (each shown in full; cite its ref):\n"
              "=== ref=d2:artifact:m1 ===\nFrom: Ana\n\nHello\n=== end ===\n"
              "\n"
              "Return the JSON now. Begin your answer with {\"markers\":[");
  }
}

TEST(Prompts, ClaimsUserTextAndSystemSections) {
  const std::vector<KnownEntry> known{{"a", "A", "person", {}, {}, "olvane", "card", 4}};
  const std::vector<KnownProject> projects{{"kv-7", "KV-7", {}, "terminal"}};
  // Pointer and length pass just the first shared mail, so the expected text must hold m1 and
  // nothing of m2.
  PromptTexts prompt = claims_prompt({kPromptMails.data(), 1}, known, projects, OwnerLine{"me", "Me", {"me@x.org"}});
  // The filled optionals follow handles in a fixed order, and sent is printed as a bare number. A
  // project line has its own shape, without entity_kind or handles.
  EXPECT_EQ(prompt.user,
            "YOU (mailbox owner): {\"slug\":\"me\",\"label\":\"Me\",\"handles\":[\"me@x.org\"]}\n"
            "KNOWN (markers on file; reuse the slug when the text refers to one):\n"
            "  {\"slug\":\"a\",\"label\":\"A\",\"entity_kind\":\"person\",\"aliases\":[],\"handles\":[],"
            "\"org\":\"olvane\",\"card\":\"card\",\"sent\":4}\n"
            "KNOWN PROJECTS (programs the owner tracks; use the slug):\n"
            "  {\"slug\":\"kv-7\",\"label\":\"KV-7\",\"aliases\":[],\"card\":\"terminal\"}\n"
            "MAILS (each shown in full; cite its ref):\n"
            "=== ref=d2:artifact:m1 ===\nFrom: Ana\n\nHello\n=== end ===\n"
            "\n"
            "Return the JSON now.");
  // The MAILS section has no (none) line. With a mail, two line feeds separate its end mark from
  // the closing line; without one, the heading's own line feed is still there, which makes three
  // in a row.
  EXPECT_EQ(claims_prompt({}, {}, {}, std::nullopt).user,
            "KNOWN (markers on file; reuse the slug when the text refers to one):\n  (none)\n"
            "KNOWN PROJECTS (programs the owner tracks; use the slug):\n  (none)\n"
            "MAILS (each shown in full; cite its ref):\n\n\nReturn the JSON now.");

  // The system text: the opening and answer format verbatim, then every section heading
  // in its order, closing without a line feed.
  const std::string_view system = prompt.system;
  // This part spells out the member names and allowed words of the answer, so renaming one in the
  // prompt fails here. Text between the later headings is not compared.
  EXPECT_TRUE(system.starts_with(
      "You state CLAIMS from business mail. KNOWN is a dictionary of identities already on file, not evidence of "
      "who owes work. Use its label when the mail refers to that identity; add a grounded marker when a needed "
      "identity is missing. Read each mail in full, once. Return ONE JSON object, claims first:\n"
      "{\"claims\":[{\"subject\":string,\"holder\":string,\"predicate_kind\":\"member-of\"|\"represents\"|"
      "\"attribute\"|\"works-on\"|\"commits-to\"|\"due\",\n"
      "   \"attributes\":object,\"settledness\":\"speculative\"|\"proposed\"|\"committed\"|\"resolved\"|"
      "\"contradicted\",\"value\":string,\"title\":string,\"object\":string,\n"
      "   \"project\":string,\"terms\":[string],\"attribution\":\"first-party\"|\"report\"|\"imposed\","
      "\"confidence\":number,\"cited_ref\":string,\"quote\":string}],\n"
      " \"tensions\":[{\"topic\":string,\"status\":\"unresolved\"|\"resolved\",\n"
      "   \"sides\":[{\"cited_ref\":string,\"summary\":string}],\"cited_ref\":string,\"quote\":string}],\n"
      " \"projects\":[{\"ref\":string,\"label\":string,\"cited_ref\":string,\"quote\":string,\"why\":string}],\n"
      " \"project_aliases\":[{\"slug\":string,\"text\":string,\"cited_ref\":string,\"quote\":string}],\n"
      " \"correspondence\":[{\"cited_ref\":string,\"type\":\"my-organization\"|\"known\"|\"outside-organization\"|"
      "\"personal\"|\"institution\"|\"automated\"|\"group\"|\"recruiting\"|\"solicitation\"|\"spam\","
      "\"quote\":string}],\n"
      " \"markers\":[{\"label\":string,\"entity_kind\":\"person\"|\"org\"|\"other\",\"cited_ref\":string,"
      "\"quote\":string}]}\n\n"
      "GROUNDING (a validator drops anything it cannot locate):"));
  // Holds the end of the last heading found. Searching from there, and not from the start, is what
  // turns a test for presence into a test for order.
  std::size_t at = 0;
  // The leading line feed makes a heading count only at the start of a line, so the same words
  // inside a sentence do not match.
  for (std::string_view heading :
       {"\nOBLIGATION ROLES (commits-to and due).", "\nWHAT A CLAIM IS.", "\nFOR EVERY CLAIM.",
        "\nFIND THE TRUE OWNER FROM THE BODY, NOT FROM HEADINGS.", "\nTENSIONS.", "\nKINDS.", "\nCOMMITMENTS.",
        "\nExamples.", "\nPROJECTS.", "\nTERMS.", "\nSIGNATURE AND CALENDAR INVITES.", "\nCORRESPONDENCE.",
        "\nmarkers:", "\nDecide and answer; do not restate the mails."}) {
    const std::size_t found = system.find(heading, at);
    // This has to be fatal: adding a heading's length to npos would wrap round to a small offset,
    // and the search would go on from a meaningless place.
    ASSERT_NE(found, std::string_view::npos) << heading;
    at = found + heading.size();
  }
  // The last entry in the list is the whole closing sentence, so its end must be the end of the
  // text. One extra line feed would leave the cursor one short of the size.
  EXPECT_EQ(at, system.size());
}

TEST(Prompts, CoverageReAskEscapesEachSentenceAsAJsonString) {
  const PromptTexts first{"SYS", "FIRST"};
  const std::vector<CoverageSentence> sentences{{"d2:artifact:m1", "He said \"ok\" today"},
                                                {"d2:artifact:m2", "Send it\tnow"}};
  // The first system text passes through unchanged, and the first user text opens the new one. The
  // follow-up is therefore a complete prompt and not just a list of sentences.
  PromptTexts again = claims_coverage_prompt(first, sentences);
  EXPECT_EQ(again.system, "SYS");
  // Backslashes are doubled here for C++. The prompt itself holds a backslash before each quote
  // around ok, and a backslash and the letter t where the sentence had a tab.
  EXPECT_EQ(again.user,
            "FIRST\n\n"
            "YOUR FIRST ANSWER left these sentences without a claim. Each one asks for something, promises "
            "something, or records a decision or an approval. For each, add the claim it supports in the same shape "
            "(a commitment, an ask, a decision, or a fact about a program), or leave it out when it states no fact "
            "or when a claim in your first answer already states the request or promise it belongs to. Return ONE "
            "JSON object holding only the claims and markers these sentences add:\n"
            "- d2:artifact:m1: \"He said \\\"ok\\\" today\"\n"
            "- d2:artifact:m2: \"Send it\\tnow\"\n"
            "Return the JSON now.");
}

TEST(Prompts, CoverageReAskLineEscapesQuotesAndLineFeeds) {
  // A raw line feed would split the bullet in two. Escaped, it becomes a backslash and an n, and
  // the sentence stays on one line.
  const std::vector<CoverageSentence> sentences{{"r1", "a \"q\"\nb"}};
  const PromptTexts again = claims_coverage_prompt(PromptTexts{"S", "U"}, sentences);
  // The comparison starts at the colon that ends the instructions, so their wording can change
  // without breaking this test.
  EXPECT_TRUE(again.user.ends_with(":\n- r1: \"a \\\"q\\\"\\nb\"\nReturn the JSON now.")) << again.user;
}

TEST(Prompts, JoinsUserTextListsNewThenStandingLines) {
  const std::vector<JudgeNewRow> fresh{{"d2:claim:n", "ana", "ben", "S.", "committed", std::nullopt, "yes"}};
  // The second row runs from ben to ana, the reverse of the first. Both are listed as given; the
  // builder does not turn or sort them.
  const std::vector<JudgeStandingRow> standing{{"d2:claim:a", "ana", "ben", "S.", "proposed", "Friday"},
                                               {"d2:claim:b", "ben", "ana", "T.", "committed", std::nullopt}};
  PromptTexts prompt = joins_prompt(fresh, standing);
  EXPECT_EQ(prompt.system, joins_system_text());
  // The two lists use different member names: a new line has claim and settledness, a standing
  // line has row and state. A missing due is left out and not printed as null.
  EXPECT_EQ(prompt.user,
            "NEW (commitments this mail states):\n"
            "  {\"claim\":\"d2:claim:n\",\"subject\":\"ana\",\"object\":\"ben\",\"sentence\":\"S.\","
            "\"settledness\":\"committed\",\"quote\":\"yes\"}\n"
            "STANDING (rows on file between the same people):\n"
            "  {\"row\":\"d2:claim:a\",\"subject\":\"ana\",\"object\":\"ben\",\"sentence\":\"S.\","
            "\"state\":\"proposed\",\"due\":\"Friday\"}\n"
            "  {\"row\":\"d2:claim:b\",\"subject\":\"ben\",\"object\":\"ana\",\"sentence\":\"T.\","
            "\"state\":\"committed\"}\n"
            "Return the JSON now.");
}

TEST(Prompts, SubjectArticleForAPersonWithStandingElementsAndNewClaims) {
  const ArticleSubject subject{"mira", "Mira Castell", ArticleSubjectKind::person, "VP at Olvane",
                               std::vector<ArticleWorksOn>{{"KV-7", 3}, {"Quillmark", 1}}};
  // Standing elements arrive as finished JSON text. The builder only joins them with a comma and a
  // line feed and puts the wrapper around them.
  const std::vector<std::string> standing{R"({"index":0,"kind":"paragraph"})", R"({"index":1,"kind":"bullet"})"};
  // The value and quote enter as they are: a line feed stays a line feed.
  const std::vector<ArticlePromptClaim> claims{
      {"d2:claim:mira:attribute:1", "Mira is VP\nEngineering", "resolved", "mira", "VP \"Eng\""},
      {"d2:claim:mira:works-on:2", "Mira works on KV-7", "committed", "ana", "KV-7"}};
  PromptTexts prompt = subject_article_prompt(subject, standing, claims, false);
  EXPECT_EQ(prompt.system, subject_article_system_text());
  // The frame for the subject's kind sits between the facts about the subject and the standing
  // article. Unlike the coverage prompt, quotes inside a claim are not escaped, so VP "Eng" stands
  // with its inner quotes bare.
  EXPECT_EQ(prompt.user,
            "SUBJECT: Mira Castell (slug: mira)\n"
            "KIND: person\n"
            "DESCRIPTION: VP at Olvane\n"
            "WORKS ON: KV-7 (3), Quillmark (1)\n"
            "\n" +
                fixture("frame_person.txt") +
                "\n"
                "\n"
                "STANDING ARTICLE (its current elements, each with its index; keep elements verbatim unless the new "
                "claims change them):\n"
                "{\"standing\": [\n"
                "{\"index\":0,\"kind\":\"paragraph\"},\n"
                "{\"index\":1,\"kind\":\"bullet\"}\n"
                "]}\n"
                "\n"
                "NEW CLAIMS to work into the article (cite only these keys and the keys the standing article cites):\n"
                "  - key=d2:claim:mira:attribute:1 value=\"Mira is VP\nEngineering\" settledness=resolved holder=mira "
                "quote=\"VP \"Eng\"\"\n"
                "  - key=d2:claim:mira:works-on:2 value=\"Mira works on KV-7\" settledness=committed holder=ana "
                "quote=\"KV-7\"\n"
                "\n"
                "Return the JSON.");
}

TEST(Prompts, SubjectArticleForATopicOnFirstRenderWithRestructure) {
  // A topic with an empty description and an empty works-on list gets neither of those lines, and
  // no frame text either.
  const ArticleSubject subject{"flap-spec", "Flap spec", ArticleSubjectKind::topic, "", std::vector<ArticleWorksOn>{}};
  PromptTexts prompt = subject_article_prompt(subject, {}, {}, true);
  // The restructure request goes to the end of the system text after a blank line; the user text
  // does not mention it.
  EXPECT_EQ(prompt.system,
            std::string(subject_article_system_text()) + "\n\n" + fixture("restructure.txt"));
  EXPECT_EQ(prompt.user,
            "SUBJECT: Flap spec (slug: flap-spec)\n"
            "KIND: topic\n"
            "\n"
            "STANDING ARTICLE (its current elements, each with its index; keep elements verbatim unless the new "
            "claims change them):\n"
            "  (none \u2014 first render: write the article from the new claims)\n"
            "\n"
            "NEW CLAIMS to work into the article (cite only these keys and the keys the standing article cites):\n"
            "  (none)\n"
            "\n"
            "Return the JSON.");
}

TEST(Prompts, SubjectArticleSystemTextOpensWithTheRoleAndClosesWithBothShapes) {
  const std::string_view system = subject_article_system_text();
  EXPECT_TRUE(system.starts_with(
      "You maintain the SUBJECT ARTICLE for one subject of a business knowledge base: a short profile a reader "
      "skims to learn who or what the subject is, what they do and where, and how to reach them."));
  // The two line feeds require each heading to open a paragraph. Unlike the claims test, nothing
  // here checks which of the two comes first.
  EXPECT_NE(system.find("\n\nSTRUCTURE. Derive the structure from the claims:"), std::string_view::npos);
  EXPECT_NE(system.find("\n\nEDITING."), std::string_view::npos);
  // The shape for an existing article adds keep, a list of standing indexes, and after on a new
  // element. Both shapes must come last in the text, with nothing behind them.
  EXPECT_TRUE(system.ends_with(
      "\nReturn ONE JSON object, no other prose. On a first render (no standing article), in exactly this shape (a "
      "heading element, then the elements of its section, and so on):\n"
      R"({"elements": [{"kind": "heading" | "paragraph" | "bullet", "sentences": [{"text": "one sentence, no citation markup", "claim_refs": ["a key from the provided list"]}]}]})"
      "\nWhen a standing article exists, in exactly this shape:\n"
      R"({"keep": [0, 1, 2], "elements": [{"kind": "heading" | "paragraph" | "bullet", "sentences": [{"text": "one sentence, no citation markup", "claim_refs": ["a key from the provided list"]}], "after": 2}]})"));
}

}  // namespace
}  // namespace ovik_kl::d2
