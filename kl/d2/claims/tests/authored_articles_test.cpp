/*
 * Exercises authored articles, from slug rules to the rows that the create, prose and claim
 * intents leave in the log. Most tests dispatch an intent through an attached surface, check the
 * outcome, then read rows back by key or by kind. Keys carry much of the meaning: an article is
 * keyed by its slug, prose by its target, and a claim by its target and a hash of its
 * whitespace-folded text. The remaining tests cover the guard's denials, the echo intent, and the
 * tombstoning of projected articles, which is called directly on the runtime.
 */
#include "kl/d2/claims/authored_articles.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/rows/article_tombstones.hpp"
#include "kl/d2/rows/source_texts.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

// "d2:authored-claim:<target>:" + the first 8 bytes of SHA-256 over the text, computed
// apart from the code under test.
std::string article_claim_key_of(std::string_view target, std::string_view text) {
  // EVP_MAX_MD_SIZE has room for any digest EVP can produce; SHA-256 fills 32 bytes of it, of
  // which the key uses 8.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success. The error text can equal no real key, so a hashing failure
  // shows up as a failed comparison in the calling test.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "EVP failed";
  std::string hex;
  // Two digits per byte keep leading zeros, so a byte of value 10 gives "0a" and the hash part is
  // always 16 characters long.
  for (unsigned i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("d2:authored-claim:{}:{}", target, hex);
}

// The three intents reach their handlers through an attached surface, as an engine's
// acts do; "article" rows (projected articles) are registered for the fixtures.
class AuthoredArticleActs : public ::testing::Test {
 protected:
  AuthoredArticleActs() : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "ARTICLE_V1"}) {
    auto attached = register_surface(rt_.runtime(), std::nullopt, nullptr);
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed attachment is thrown instead and fails the test.
    if (!attached) throw std::runtime_error(attached.error());
  }

  // A dispatch error becomes a failed outcome with an empty intent id, which lets tests unpack the
  // receipt without checking for an error first.
  core::DispatchReceipt act(std::string_view kind, std::string_view payload, std::string requester = "owner") {
    auto receipt = rt_.dispatch(kind, object_of(payload), std::move(requester));
    if (!receipt) return core::DispatchReceipt{"", core::HandlerOutcome::failed(receipt.error())};
    return std::move(*receipt);
  }

  /// The rows of the kind, every version.
  std::size_t rows_of(std::string_view kind) { return core::fsl::rows_of_schema(rt_.log().index(), kind).size(); }

  // Null when nothing was written under the key, so tests assert the pointer before they read
  // through it.
  core::fsl::SharedRow newest(std::string_view key) { return core::fsl::latest_row_by_key(rt_.log().index(), key); }

  TestRuntime rt_;
};

TEST(AuthoredArticleSlugs, SlugifyAndThePayloadSlug) {
  // Letters are lowered, each run of other characters becomes one hyphen, and hyphens at the ends
  // are dropped.
  EXPECT_EQ(slugify_title("  Q3 Budget Review!  "), "q3-budget-review");
  // Only ASCII letters survive. The leading É vanishes, the blank and the é after it merge into
  // one hyphen, and the final é is dropped, leaving "cole-t".
  EXPECT_EQ(slugify_title("ÉCOLE été"), "cole-t");
  EXPECT_EQ(slugify_title("!!!"), "");
  struct Case {
    const char* payload;
    std::optional<std::string> slug;
  };
  // A usable `slug` is trimmed but otherwise kept as given, capitals included, since judging it is
  // left to is_canonical_slug. A blank or non-string one gives way to the title, and a title that
  // slugifies to nothing gives no slug at all, not an empty one.
  const Case cases[] = {
      {R"({"slug":" Q3-Plan ","title":"Other"})", "Q3-Plan"},
      {R"({"slug":"  ","title":" Big Plan "})", "big-plan"},
      {R"({"slug":7,"title":"Seven"})", "seven"},
      {R"({"title":"?!"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(article_slug_from_payload(object_of(c.payload)), c.slug) << c.payload;
  for (std::string_view slug : {"q3", "q3-plan", "a-b-c1"}) EXPECT_TRUE(is_canonical_slug(slug)) << slug;
  // Hyphens may only stand singly between alphanumerics, so a doubled, leading or trailing one
  // fails, as do capitals, underscores, accented letters and the empty text.
  for (std::string_view slug : {"", "Q3", "q3--plan", "-q3", "q3-", "q_3", "é"}) {
    EXPECT_FALSE(is_canonical_slug(slug)) << slug;
  }
}

TEST_F(AuthoredArticleActs, CreateWritesTheTrimmedTitleUnderTheTitlesSlug) {
  // The payload mixes three treatments: the title is trimmed, the non-string tldr is stored as
  // empty text, and the prose keeps its blanks.
  auto [intent_id, created] = act(kCreateArticleKind, R"({"title":"  Q3 Budget Review!  ","tldr":7,"prose":" P "})");
  ASSERT_TRUE(created.is_answered()) << created.message();
  EXPECT_EQ(js::js_stringify(created.output()),
            R"({"created":"d2:authored-article:q3-budget-review","slug":"q3-budget-review"})");
  core::fsl::SharedRow row = newest("d2:authored-article:q3-budget-review");
  ASSERT_TRUE(row);
  // The full row text also shows that a new article starts with an empty facts list, though the
  // payload never mentions one.
  EXPECT_EQ(written_text(*row),
            fmt::format(R"({{"_key":"d2:authored-article:q3-budget-review","_schema":"authored-article",)"
                        R"("_version":1,"_actor":"{}","_created_at":"{}","_intent_id":"{}","_epistemic":"observed",)"
                        R"("slug":"q3-budget-review","title":"Q3 Budget Review!","tldr":"","prose":" P ","facts":[]}})",
                        rt_.actor_id(), testing::kTestNowText, intent_id));
}

TEST_F(AuthoredArticleActs, CreateRefusalsWriteNoArticle) {
  // This projected article is retired on the next line, yet the "Taken" case below is still
  // refused: a tombstone does not free the slug.
  testing::put_article(rt_, "taken", {});
  ASSERT_TRUE(tombstone_article(rt_.runtime(), "test-tombstone", "taken").value_or(false));
  ASSERT_TRUE(act(kCreateArticleKind, R"({"title":"Twice","slug":"twice"})").outcome.is_answered());
  // The setup has already written the article "twice", so the final check compares against this
  // count and not against zero.
  const std::size_t before = rows_of("authored-article");

  struct Case {
    const char* payload;
    const char* message;
  };
  // The title is checked before the slug, so a numeric title fails even beside a good slug. The
  // messages quote the slug as resolved: " Q3-Plan " appears trimmed, and "?!*" appears as the
  // empty text because nothing of it survives slugifying.
  const Case cases[] = {
      {R"({"title":"  "})", "d2.create-article requires a non-empty title"},
      {R"({"title":7,"slug":"ok"})", "d2.create-article requires a non-empty title"},
      {R"({"title":"Plan","slug":" Q3-Plan "})",
       "d2.create-article: 'Q3-Plan' is not a canonical slug (lowercase alphanumeric + single hyphens)"},
      {R"({"title":"Plan","slug":"q3--plan"})",
       "d2.create-article: 'q3--plan' is not a canonical slug (lowercase alphanumeric + single hyphens)"},
      {R"({"title":"Plan","slug":"-q3"})",
       "d2.create-article: '-q3' is not a canonical slug (lowercase alphanumeric + single hyphens)"},
      {R"({"title":"?!*"})",
       "d2.create-article: '' is not a canonical slug (lowercase alphanumeric + single hyphens)"},
      {R"({"title":"Taken"})",
       "d2.create-article: slug 'taken' already names a projected article \u2014 no silent supersede"},
      {R"({"title":"Again","slug":"twice"})",
       "d2.create-article: slug 'twice' already names a born-authored article \u2014 no silent supersede"},
  };
  for (const Case& c : cases) {
    const core::HandlerOutcome outcome = act(kCreateArticleKind, c.payload).outcome;
    ASSERT_TRUE(outcome.is_refused()) << c.payload;
    EXPECT_EQ(outcome.message(), c.message) << c.payload;
  }
  EXPECT_EQ(rows_of("authored-article"), before);
}

TEST_F(AuthoredArticleActs, ProseChecksTargetThenFieldThenValue) {
  struct Case {
    const char* payload;
    const char* refusal;  // "" when accepted
  };
  // The third case has both a wrong field and a wrong value, and the field's message wins. A null
  // field is accepted like "article", and an empty string is a valid value, unlike for a claim.
  const Case cases[] = {
      {R"({"value":"x"})", "d2.author-article-prose requires target_article"},
      {R"({"target_article":null,"value":"x"})", "d2.author-article-prose requires target_article"},
      {R"({"target_article":"plan","field":"summary","value":5})",
       "d2.author-article-prose: only the 'article' prose field is authorable in this slice"},
      {R"({"target_article":"plan","field":"claim","value":"x"})",
       "d2.author-article-prose: only the 'article' prose field is authorable in this slice"},
      {R"({"target_article":"plan","value":5})", "d2.author-article-prose requires a string value"},
      {R"({"target_article":"plan","field":null,"value":"first"})", ""},
      {R"({"target_article":"plan","field":"article","value":""})", ""},
  };
  for (const Case& c : cases) {
    const core::HandlerOutcome outcome = act(kAuthorArticleProseKind, c.payload).outcome;
    if (*c.refusal == '\0') {
      ASSERT_TRUE(outcome.is_answered()) << c.payload << ": " << outcome.message();
      // The key depends on the target and the field but not on the text, so both accepted calls
      // give the same answer.
      EXPECT_EQ(js::js_stringify(outcome.output()), R"({"authored":"d2:authored-override:plan:article"})");
    } else {
      ASSERT_TRUE(outcome.is_refused()) << c.payload;
      EXPECT_EQ(outcome.message(), c.refusal);
    }
  }
  // The second prose replaces the first under the one key; the empty text blanks it.
  EXPECT_EQ(rows_of("authored-override"), 2u);
  core::fsl::SharedRow prose = newest("d2:authored-override:plan:article");
  ASSERT_TRUE(prose);
  EXPECT_TRUE(written_text(*prose).ends_with(R"("target_article":"plan","field":"article","value":""})"));
  EXPECT_EQ(core::fsl::row_epistemic(*prose), core::fsl::Epistemic::observed);
  // The lookup takes the source's file name, "plan.md", while the override was stored under the
  // target "plan". An empty override still counts and yields empty text.
  EXPECT_EQ(source_text_with_override(rt_.log().index(), "plan.md"), "");
}

TEST_F(AuthoredArticleActs, ClaimKeysFoldEcmaScriptWhiteSpaceButNotNextLine) {
  EXPECT_TRUE(act(kAuthorArticleClaimKind, R"({"target_article":"plan","value":"   "})").outcome.is_refused());
  const core::HandlerOutcome spaces = act(kAuthorArticleClaimKind, R"({"target_article":"plan","value":"  \t "})").outcome;
  ASSERT_TRUE(spaces.is_refused());
  EXPECT_EQ(spaces.message(), "d2.author-article-claim requires a non-empty string value");
  EXPECT_EQ(act(kAuthorArticleClaimKind, R"({"target_article":"plan","value":3})").outcome.message(),
            "d2.author-article-claim requires a non-empty string value");

  // The expected key hashes the text with single blanks and no blanks at the ends, which is the
  // form the variants below must fold to.
  const std::string key = article_claim_key_of("plan", "Ships in March");
  struct Case {
    const char* payload;
    std::string key;
  };
  // Doubled and trailing blanks, a tab, a no-break space, an ideographic space and U+FEFF all fold
  // to one plain blank and share the key. U+0085 is not white space in ECMAScript, so it stays in
  // the hashed text and gives a different key. The escapes in the payloads are decoded by the JSON
  // parser, those in the expected key by the C++ compiler.
  const Case cases[] = {
      {R"({"target_article":"plan","value":"Ships  in March"})", key},
      {R"({"target_article":"plan","value":"Ships in March "})", key},
      {R"({"target_article":"plan","value":"Ships\tin\u00a0March"})", key},
      {R"({"target_article":"plan","field":"summary","value":"Ships\u3000in\ufeffMarch"})", key},
      {R"({"target_article":"plan","value":"Ships\u0085in March"})",
       article_claim_key_of("plan", "Ships\u0085in March")},
  };
  for (const Case& c : cases) {
    const core::HandlerOutcome outcome = act(kAuthorArticleClaimKind, c.payload).outcome;
    ASSERT_TRUE(outcome.is_answered()) << c.payload << ": " << outcome.message();
    EXPECT_EQ(js::js_stringify(outcome.output()), R"({"authored":")" + c.key + R"("})") << c.payload;
  }
  // Every claim is kept with its own text; the "field" of a payload is never read.
  std::vector<std::string> under_key;
  // The four folded variants share a key, yet the reader returns each of them in writing order
  // instead of just the newest. The filter leaves out the U+0085 claim, which lives under its own
  // key.
  for (const AuthoredClaim& claim : authored_overrides_for(rt_.log().index(), "plan")) {
    if (claim.key == key) under_key.push_back(claim.value);
  }
  EXPECT_EQ(under_key, (std::vector<std::string>{"Ships  in March", "Ships in March ", "Ships\tin\u00a0March",
                                                 "Ships\u3000in\ufeffMarch"}));
  // The newest row under this key came from the payload that said "summary", and the row still
  // says "claim".
  EXPECT_EQ(core::fsl::row_field_text(*newest(key), "field"), "claim");
  // Folding affects the key alone; the stored value keeps its original white space.
  EXPECT_EQ(core::fsl::row_field_text(*newest(key), "value"), "Ships\u3000in\ufeffMarch");
}

TEST_F(AuthoredArticleActs, AnUndelegatedAgentMeetsTheGuardWithTheIntentsTarget) {
  struct Case {
    std::string_view kind;
    const char* payload;
    const char* operation;
    std::string target;
  };
  // Each expected target is the key the intent would have written. The title "!" has no slug, yet
  // the result is a denial on a key with an empty slug and not the handler's own refusal, which
  // shows that the guard runs first. The claim " c " is denied under the key of the trimmed "c".
  const Case cases[] = {
      {kCreateArticleKind, R"({"title":"Big Plan"})", "create-object", "d2:authored-article:big-plan"},
      {kCreateArticleKind, R"({"title":"!"})", "create-object", "d2:authored-article:"},
      {kAuthorArticleProseKind, R"({"target_article":"plan","value":"p"})", "author-override",
       "d2:authored-override:plan:article"},
      {kAuthorArticleClaimKind, R"({"target_article":"plan","value":" c "})", "author-override",
       article_claim_key_of("plan", "c")},
  };
  for (const Case& c : cases) {
    // Nothing in this test grants "agent-7" any authority, so each call must stop at the guard.
    auto [intent_id, outcome] = act(c.kind, c.payload, "agent-7");
    ASSERT_TRUE(outcome.is_refused()) << c.payload;
    EXPECT_TRUE(outcome.message().starts_with(fmt::format("authoring refused: {} on '{}' \u2014 ", c.operation, c.target)))
        << outcome.message();
    // A denial leaves a row of its own, keyed by the intent id, so it can be found from the
    // receipt and names the same target as the message.
    core::fsl::SharedRow denial = newest("meta:d2-authoring-denial:" + intent_id);
    ASSERT_TRUE(denial);
    EXPECT_EQ(core::fsl::row_field_text(*denial, "target"), c.target);
  }
  // The denial rows are of another kind, so zero here means that no article, prose or claim was
  // stored.
  EXPECT_EQ(rows_of("authored-article") + rows_of("authored-override"), 0u);
}

TEST_F(AuthoredArticleActs, EchoAnswersTheIntentAndWritesOnlyItsTrace) {
  // Taken after the fixture is set up, so rows written while attaching the surface are not counted
  // as the echo's.
  const std::size_t before = rt_.log().count();
  auto [intent_id, echoed] = act("echo", R"({"a":[1,{"b":null}]})");
  ASSERT_TRUE(echoed.is_answered()) << echoed.message();
  // The payload comes back with its nesting and its null intact, next to the id of the intent that
  // carried it.
  EXPECT_EQ(js::js_stringify(echoed.output()),
            fmt::format(R"({{"echoed_intent_id":"{}","echoed_kind":"echo","echoed_payload":{{"a":[1,{{"b":null}}]}}}})",
                        intent_id));
  const auto added = rt_.rows_after(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(core::fsl::row_schema(*added[0]), "dispatch-trace");
}

TEST_F(AuthoredArticleActs, TombstoningKeepsTheMembersAndWritesOnce) {
  // A missing article is an ordinary false and not an error; a result holding no value would not
  // compare equal to false.
  EXPECT_EQ(tombstone_article(rt_.runtime(), "i-1", "missing"), false);
  testing::accept_any_fields(rt_, "article");
  // The two rows differ in whether `tombstoned` is already a member, and in the first it stands
  // between two others, so the checks below can tell replacing from appending.
  testing::put_row(rt_, "d2:article:old", "article", R"({"slug":"old","tombstoned":false,"title":"T"})");
  testing::put_row(rt_, "d2:article:new", "article", R"({"slug":"new","title":"T"})");
  const std::size_t before = rt_.log().count();
  EXPECT_EQ(tombstone_article(rt_.runtime(), "i-1", "old"), true);
  // The article is already tombstoned, so this answers false and adds no row, which is why the
  // count below grows by two over three calls.
  EXPECT_EQ(tombstone_article(rt_.runtime(), "i-1", "old"), false);
  EXPECT_EQ(tombstone_article(rt_.runtime(), "i-2", "new"), true);
  ASSERT_EQ(rt_.log().count(), before + 2);
  const std::string old_text = written_text(*newest("d2:article:old"));
  // The existing member is changed where it stands, so the title still follows it.
  EXPECT_TRUE(old_text.ends_with(R"("slug":"old","tombstoned":true,"title":"T"})")) << old_text;
  // The new version carries the intent id passed by the caller and is marked derived, unlike the
  // authored rows, which are observed.
  EXPECT_NE(old_text.find(R"("_intent_id":"i-1","_epistemic":"derived")"), std::string::npos) << old_text;
  const std::string new_text = written_text(*newest("d2:article:new"));
  // With no such member before, the flag is added after the members already there.
  EXPECT_TRUE(new_text.ends_with(R"("slug":"new","title":"T","tombstoned":true})")) << new_text;
}

}  // namespace
}  // namespace ovik_kl::d2
