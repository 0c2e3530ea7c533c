/*
 * Tests the steps around a subject article that need no model: checking an answer's elements
 * against the live claims, hashing the basis, running the queued writes, and retiring articles
 * whose subject no longer qualifies. Checking and building only fill a list of pending writes;
 * rows appear in the log once a write is run. The first tests work on plain values or a small
 * runtime. The upkeep tests share a fixture whose ledger holds the identity rows that the retiring
 * pass reads, and they must register the article schemas before they put an article.
 */
#include "kl/d2/claims/subject_article_rows.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/subject_article_upkeep.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using testing::TestRuntime;

// Computes the digest apart from the code under test, so a test can state the readable text that a
// basis stands for. SHA-256 gives 32 bytes, which become 64 hex digits.
std::string sha256_of_basis_text(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The fallback text is not hex, so a failed digest makes the comparison fail instead of passing
  // by chance.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "EVP failed";
  std::string hex;
  // The width of two keeps leading zeros: byte 10 becomes 0a. Without it, the text would be
  // shorter and ambiguous.
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// std::get throws when a write holds another alternative, so a test that uses this also shows that
// the list holds nothing but abstentions.
std::string details_of(const std::vector<PendingArticleWrite>& pending) {
  std::string out;
  for (const PendingArticleWrite& write : pending) {
    const auto& abstention = std::get<ArticleAbstentionWrite>(write);
    out += fmt::format("{}|{}|{}|{}\n", abstention.intent_id, abstention.slug,
                       abstention_reason_name(abstention.reason), abstention.detail);
  }
  return out;
}

TEST(SubjectArticleCheck, EveryBrokenUnitIsDroppedWithItsMessageAndOneAbstention) {
  core::OrderedTextSet live;
  live.insert("k1");
  live.insert("k2");
  // 59 units, then a pair that the 60-unit cut splits.
  const std::string long_text = std::string(59, 'x') + "\U0001F600 and more";
  // The emoji takes two UTF-16 units, the 60th and 61st. The cut keeps only the first half of the
  // pair, which comes out as U+FFFD.
  const std::string cut = std::string(59, 'x') + "\uFFFD";
  // The four middle sentences of the paragraph each break one rule: blank after trimming, no refs,
  // refs that are not live, and a claim key inside the prose. The bullet has no sentence list, so
  // its own text and empty refs are judged as one sentence.
  const std::vector<SubjectArticleElement> answer = {
      element_from_sentences("paragraph", {{"A.", {"k1"}},
                                           {" \t ", {"k1"}},
                                           {"No refs.", {}},
                                           {"Dead.", {"k1", "kX", "k2", "kY"}},
                                           {"See d2:claim:abc", {"k2"}},
                                           {"B.", {"k2", "k1"}}}),
      {"bullet", long_text, {}, std::nullopt},
      element_from_sentences("heading", {{"", {"k1"}}}),
  };
  std::vector<PendingArticleWrite> pending;
  std::uint64_t drops = 0;
  const std::vector<SubjectArticleElement> kept =
      check_article_elements(answer, "intent-1", "ana", live, "openai/gpt", pending, drops);

  ASSERT_EQ(kept.size(), 1u);
  // Losing sentences does not cost an element its place while one is left. The kept refs stay in
  // the order of the answer, k2 before k1.
  EXPECT_EQ(kept[0], element_from_sentences("paragraph", {{"A.", {"k1"}}, {"B.", {"k2", "k1"}}}));
  // Four sentences of the paragraph, then one sentence plus the element itself for both the bullet
  // and the heading: 4 + 2 + 2 = 8.
  EXPECT_EQ(drops, 8u);
  // The message for "Dead." names kX and kY only, since k1 and k2 are live. One bad ref is enough
  // to drop the whole sentence.
  EXPECT_EQ(details_of(pending),
            "intent-1|ana|ungrounded|sentence with empty text dropped\n"
            "intent-1|ana|ungrounded|sentence \"No refs.\" cites no claim \u2014 prose the claims cannot back\n"
            "intent-1|ana|ungrounded|sentence \"Dead.\" cites kX, kY \u2014 dead, foreign-subject, or never minted\n"
            "intent-1|ana|ungrounded|sentence \"See d2:claim:abc\" carries citation markup in its prose \u2014 refs "
            "are metadata beside the text, never in it\n"
            "intent-1|ana|ungrounded|sentence \"" + cut + "\" cites no claim \u2014 prose the claims cannot back\n"
            "intent-1|ana|ungrounded|element \"" + cut + "\" kept no sentence and is dropped\n"
            "intent-1|ana|ungrounded|sentence with empty text dropped\n"
            "intent-1|ana|ungrounded|element \"\" kept no sentence and is dropped\n");
  EXPECT_EQ(std::get<ArticleAbstentionWrite>(pending[0]).worker_provider, "openai/gpt");
}

TEST(SubjectArticleBasis, HashesTheCanonicalTextWithTheExtraListOnlyWhenGiven) {
  const std::vector<std::string> claims = {"k1", "k2"};
  const std::vector<SubjectArticleElement> one = {
      element_from_sentences("heading", {{"A.", {"k1"}}})};
  // The hashed text is an array of the claim keys and then the elements, each element with
  // claim_refs before text. Changing that order or the spacing would change every basis.
  EXPECT_EQ(article_basis(claims, {}, one),
            sha256_of_basis_text(R"([["k1","k2"],[{"claim_refs":["k1"],"text":"A."}]])"));
  const std::vector<std::string> extra = {"d2:link:x"};
  // A given extra list becomes a member of its own between keys and elements. An empty one is left
  // out and not written as [], so the array has either two or three members.
  EXPECT_EQ(article_basis(claims, extra, one),
            sha256_of_basis_text(R"([["k1","k2"],["d2:link:x"],[{"claim_refs":["k1"],"text":"A."}]])"));
  // The kind is not hashed.
  EXPECT_EQ(article_basis(claims, {}, one),
            article_basis(claims, {}, std::vector<SubjectArticleElement>{{"paragraph", "A.", {"k1"}, std::nullopt}}));
  EXPECT_EQ(article_basis({}, {}, {}), sha256_of_basis_text("[[],[]]"));
  // Comparing the serialized text also fixes the order of the members, with worker_provider last.
  EXPECT_EQ(js::js_stringify(json::value(empty_article_payload("ana", "openai/gpt"))),
            R"({"slug":"ana","elements":[],"uncovered":[],"basis":")" + sha256_of_basis_text("[[],[]]") +
                R"(","worker_provider":"openai/gpt"})");
}

TEST(SubjectArticleWrites, TheQueuedRowAndAbstentionRunAgainstTheRuntime) {
  TestRuntime rt({"SUBJECT_ARTICLE_V2", "ABSTENTION_V1"});
  std::vector<PendingArticleWrite> pending = {
      subject_article_write("ana", 2, "render-1", empty_article_payload("ana", "p")),
      article_abstention("render-1", "ana", AbstentionReason::malformed_output, "no answer", "p"),
  };
  auto row = run_article_write(rt.runtime(), pending[0]);
  // The result has two layers: the outer one says whether the write succeeded, the inner one
  // whether it produced an article row.
  ASSERT_TRUE(row.has_value()) << row.error().display();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(core::fsl::row_key(***row), "d2:subject-article:ana");
  EXPECT_EQ(core::fsl::row_version(***row), 2u);
  EXPECT_EQ(core::fsl::row_epistemic(***row), core::fsl::Epistemic::derived);
  // Forced: the same payload again is written again.
  ASSERT_TRUE(run_article_write(rt.runtime(), pending[0]).value_or(std::nullopt).has_value());
  // The log keeps both rows under one key, even though neither payload nor version changed.
  EXPECT_EQ(rt.log().index().rows_for_key("d2:subject-article:ana").size(), 2u);

  auto abstained = run_article_write(rt.runtime(), pending[1]);
  ASSERT_TRUE(abstained.has_value()) << abstained.error().display();
  // An abstention succeeds with an empty inner value, so an empty value must not be read as an
  // error. Its row has to be looked up by schema.
  EXPECT_FALSE(abstained->has_value());
  const auto abstentions = core::fsl::rows_of_schema(rt.log().index(), "abstention");
  ASSERT_EQ(abstentions.size(), 1u);
  EXPECT_EQ(core::fsl::row_field_text(*abstentions[0], "subject"), "subject-article:ana");
  EXPECT_EQ(core::fsl::row_field_text(*abstentions[0], "detail"), "no answer");
  EXPECT_EQ(core::fsl::row_field_text(*abstentions[0], "stage"), "article");
}

// Holds a contact ledger and adds the schemas it needs for abstentions and project markers. The
// subject-article schemas are left to each test, because one test counts how many of them a first
// registration adds.
class SubjectArticleUpkeep : public ::testing::Test {
 protected:
  SubjectArticleUpkeep() {
    for (std::string_view symbol : {"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "PROJECT_MARKER_V2"}) {
      rt().register_entry(symbol);
    }
  }
  TestRuntime& rt() { return ledger_.test_runtime(); }

  // Puts an article directly, without a render. The extra text is pasted between basis and
  // worker_provider, so it must bring its own leading comma.
  void article(std::string_view key, std::string_view slug, std::string_view extra = "", std::uint64_t version = 2) {
    testing::put_row(rt(), key, "subject-article",
                     fmt::format(R"({{"slug":"{}","elements":[],"uncovered":[],"basis":"b"{},"worker_provider":"p"}})",
                                 slug, extra),
                     core::fsl::Epistemic::derived, version);
  }

  testing::ContactLedger ledger_;
};

TEST_F(SubjectArticleUpkeep, RegistrationAnswersTwoThenZero) {
  auto first = register_subject_article_schemas(rt().runtime());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, 2u);
  auto second = register_subject_article_schemas(rt().runtime());
  ASSERT_TRUE(second.has_value());
  // Registering again is harmless and adds nothing, so callers may do it on each start.
  EXPECT_EQ(*second, 0u);
}

TEST_F(SubjectArticleUpkeep, OnlyIdentitiesThatStoppedBeingSubjectsAreRetired) {
  ASSERT_TRUE(register_subject_article_schemas(rt().runtime()).has_value());
  // All eight slugs get an identity marker, which alone does not make a subject. The rows that
  // follow give some of them a reason to keep their article.
  for (std::string_view slug : {"zed", "bob", "owner", "member", "merged", "survivor", "harbor", "done"}) {
    ledger_.marker(slug, slug, "person", {});
  }
  // This marker shares its address with the prospect below, and that is what keeps the owner's
  // article.
  ledger_.marker("owner", "Owner", "person", {"me@home.test"});
  ledger_.prospect("me", {"me@home.test"});
  ledger_.ruling("member", true);
  // The merged slug is not in the expected result, while the survivor, with nothing but its
  // marker, is.
  ledger_.merge("merged", "survivor");
  testing::put_row(rt(), "d2:project:harbor", "project-marker",
                   R"({"slug":"harbor","label":"Harbor","aliases":[],"source":"owner","status":"tracked"})",
                   core::fsl::Epistemic::observed, 2);

  article("d2:subject-article:zed", "zed", R"(,"retired":false)", 1);
  article("d2:subject-article:bob", "bob");
  article("d2:subject-article:owner", "owner");
  article("d2:subject-article:member", "member");
  article("d2:subject-article:merged", "merged");
  article("d2:subject-article:survivor", "survivor");
  article("d2:subject-article:harbor", "harbor");
  // Already retired, so the pass must leave it alone and not report it again.
  article("d2:subject-article:done", "done", R"(,"retired":true)");
  article("d2:subject-article:topic", "topic");  // no identity marker: a topic stays
  // Gives bob an open abstention, to show that retiring an article also retracts what was recorded
  // against it. The value returned is the key of the abstention's row.
  auto abstained = record_abstention(
      rt().runtime(), "render-0",
      Abstention{AbstentionStage::article, AbstentionReason::ungrounded, "subject-article:bob", "d", "p", std::nullopt},
      false);
  ASSERT_TRUE(abstained.has_value());

  auto retired = retire_stale_subject_articles(rt().runtime());
  ASSERT_TRUE(retired.has_value()) << retired.error().display();
  // UTF-16 order of `_key`.
  EXPECT_EQ(*retired, (std::vector<std::string>{"bob", "survivor", "zed"}));

  const auto newest = [&](std::string_view slug) {
    return core::fsl::latest_row_by_key(rt().log().index(), "d2:subject-article:" + std::string(slug));
  };
  const std::string zed = testing::written_text(*newest("zed"));
  // An existing retired member is changed where it stands. For bob, who had none, it is added at
  // the end.
  EXPECT_TRUE(zed.ends_with(R"("slug":"zed","elements":[],"uncovered":[],"basis":"b","retired":true,)"
                            R"("worker_provider":"p"})"))
      << zed;
  // Retiring keeps the version of the standing row: 1 for zed and 2 for bob.
  EXPECT_EQ(core::fsl::row_version(*newest("zed")), 1u);
  EXPECT_EQ(core::fsl::row_field_text(*newest("zed"), "_intent_id"), "d2-subject-articles-0001");
  EXPECT_TRUE(testing::written_text(*newest("bob")).ends_with(R"("worker_provider":"p","retired":true})"));
  EXPECT_EQ(core::fsl::row_version(*newest("bob")), 2u);
  // Still a single row, so an article that stays is not even rewritten.
  EXPECT_EQ(rt().log().index().rows_for_key("d2:subject-article:owner").size(), 1u);
  const core::fsl::SharedRow abstention = core::fsl::latest_row_by_key(rt().log().index(), *abstained);
  EXPECT_TRUE(core::fsl::row_field_is_true(*abstention, "retracted"));
  // The retraction carries the same intent id as the retired articles, which ties the writes of
  // one pass together.
  EXPECT_EQ(core::fsl::row_field_text(*abstention, "_intent_id"), "d2-subject-articles-0001");

  // The second pass finds nothing left to retire.
  auto again = retire_stale_subject_articles(rt().runtime());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace ovik_kl::d2
