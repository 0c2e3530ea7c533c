/*
 * Sends merge-identity rulings through a real dispatcher and checks the answer, the rows left in
 * the log and the rewrite requests. The fixture first registers the handlers, then each test
 * writes its markers straight to the log and dispatches rulings against them. A ruling is stored
 * under its synonym's key, so later rulings replace earlier ones when the merges are loaded, while
 * the old rows remain. Refusals are compared by their full text, since that text tells which check
 * stopped the payload. The final test covers the chain walk on plain maps without the fixture.
 */
#include "kl/d2/identity/identity_merge_handler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/delegations.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using testing::kTestNowText;
using testing::object_of;
using testing::put_row;
using testing::TestRuntime;
using testing::written_text;

// Counts the rewrite requests a ruling makes (the door's kick is its rewrite request).
class KickCountingHook final : public FollowUpHook {
 public:
  std::string_view debug_name() const override { return "KickCountingHook"; }
  void kick() override { ++kicks; }
  // The count only grows, so a test compares it with an earlier reading or with the total number
  // of rulings it made.
  int kicks = 0;
};

// A fresh runtime and hook are built for each test, so log counts and kicks start anew. The hook
// is shared: the handler gets one pointer, and the fixture keeps another to read the counter after
// a dispatch.
class MergeIdentityAct : public ::testing::Test {
 protected:
  MergeIdentityAct()
      : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1"}),
        hook_(std::make_shared<KickCountingHook>()) {
    register_merge_identity_handler(rt_.runtime().dispatcher, hook_);
    // Needed only by the guard test, which has to grant an agent its authority through a real
    // delegation.
    register_author_delegation(rt_.runtime().dispatcher);
  }

  // Writes the row directly and not through the merge handler, so setting up markers adds no
  // kicks. The slug doubles as the label, and entity_kind is the one other member that the tests
  // vary.
  void marker(std::string_view slug, std::string_view entity_kind = "person") {
    json::object members{{"slug", slug},          {"label", slug},          {"kind", "identity"},
                         {"entity_kind", entity_kind}, {"status", "core"},  {"contains", json::array{}},
                         {"cited_ref", "mail-1"}, {"cited_quote", "quote"}, {"cited_span", json::array{0, 5}},
                         {"refs", json::array{"mail-1"}}, {"worker_provider", "p"}};
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker", js::js_stringify(members));
  }

  core::DispatchReceipt merge(std::string_view payload, std::string requester = "owner") {
    auto receipt = rt_.dispatch(kMergeIdentityKind, object_of(payload), std::move(requester));
    // A refusal is a normal receipt and is returned for the test to inspect. The exception is for
    // a dispatch that produced no receipt at all, where there would be nothing to check.
    if (!receipt) throw std::runtime_error(receipt.error());
    return std::move(*receipt);
  }

  void rule(std::string_view synonym, std::string_view master) {
    auto receipt = merge(js::js_stringify(
        json::object{{"synonym_slug", synonym}, {"master_slug", master}, {"rationale", "one party"}}));
    // A fatal assertion leaves only this helper, not the test that called it. The test is marked
    // as failed but goes on with its next line.
    ASSERT_TRUE(receipt.outcome.is_answered()) << receipt.outcome.message();
  }

  std::string newest_text(std::string_view key) {
    // The result is dereferenced without a check, so the key must already have a row.
    return written_text(*core::fsl::latest_row_by_key(rt_.log().index(), key));
  }

  TestRuntime rt_;
  std::shared_ptr<KickCountingHook> hook_;
};

TEST_F(MergeIdentityAct, EveryRefusalNamesItsCheckAndWritesNothing) {
  for (std::string_view slug : {"ann", "bo", "cy"}) marker(slug);
  marker("acme", "org");
  testing::accept_any_fields(rt_, "note");
  // This row sits under a marker key but has another schema. It shows that a standing marker is
  // recognised by more than the presence of its key.
  put_row(rt_, "d2:identity:ghost", "note", R"({"text":"not a marker"})");
  // Sets up the last case of the table: with bo adopted by ann, adopting ann by bo would close a
  // loop. It also gives the void case a ruling to clear.
  rule("bo", "ann");
  const int kicks = hook_->kicks;

  struct Case {
    std::string_view payload;
    std::string_view message;
  };
  // Each payload breaks one rule and is otherwise complete, so the message identifies the check. A
  // void ruling needs a standing synonym as well, as the ghost case shows. The string "true" is
  // not a void flag, so that payload is read as an ordinary ruling and fails for want of a master.
  const Case cases[] = {
      {R"({"master_slug":"ann","rationale":"r"})", "d2.merge-identity requires synonym_slug (an identity marker slug)"},
      {R"({"synonym_slug":null,"master_slug":"ann","rationale":"r"})",
       "d2.merge-identity requires synonym_slug (an identity marker slug)"},
      {R"({"synonym_slug":"cy","master_slug":"ann","rationale":"   "})",
       "d2.merge-identity requires a non-empty rationale \u2014 a merge with no stated reason is refused"},
      {R"({"synonym_slug":"cy","master_slug":"ann"})",
       "d2.merge-identity requires a non-empty rationale \u2014 a merge with no stated reason is refused"},
      {R"({"synonym_slug":"bo","master_slug":"ann","void":true,"rationale":"r"})",
       "d2.merge-identity: a void ruling clears an adoption \u2014 it names no master"},
      {R"({"synonym_slug":"dee","master_slug":"ann","rationale":"r"})",
       "d2.merge-identity: synonym_slug 'dee' is not a standing identity marker"},
      {R"({"synonym_slug":"ghost","void":true,"rationale":"r"})",
       "d2.merge-identity: synonym_slug 'ghost' is not a standing identity marker"},
      {R"({"synonym_slug":"cy","rationale":"r"})", "d2.merge-identity requires master_slug (an identity marker slug)"},
      // Only JSON true makes a ruling void.
      {R"({"synonym_slug":"cy","void":"true","rationale":"r"})",
       "d2.merge-identity requires master_slug (an identity marker slug)"},
      {R"({"synonym_slug":"cy","master_slug":"cy","rationale":"r"})", "d2.merge-identity: an identity cannot adopt itself"},
      {R"({"synonym_slug":"cy","master_slug":"ghost","rationale":"r"})",
       "d2.merge-identity: master_slug 'ghost' is not a standing identity marker"},
      {R"({"synonym_slug":"cy","master_slug":"acme","rationale":"r"})",
       "d2.merge-identity: 'cy' (person) and 'acme' (org) differ in kind \u2014 a cross-kind merge is a category "
       "error, refused"},
      {R"({"synonym_slug":"ann","master_slug":"bo","rationale":"r"})",
       "d2.merge-identity: 'bo' already resolves to 'ann' \u2014 the ruling would close a cycle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Taken inside the loop because each refusal adds its trace row, which moves the base for the
    // next case.
    const std::size_t before = rt_.log().count();
    auto receipt = merge(c.payload);
    ASSERT_TRUE(receipt.outcome.is_refused());
    EXPECT_EQ(receipt.outcome.message(), c.message);
    // The dispatch-trace row alone.
    EXPECT_EQ(rt_.log().count(), before + 1);
  }
  EXPECT_EQ(hook_->kicks, kicks);
  // The single row is the ruling from the setup: the refused void for bo left no second version.
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:identity-merge:bo").size(), 1U);
}

TEST_F(MergeIdentityAct, RulingsAreObservedRowsKeyedByTheSynonymAndAskForARewrite) {
  for (std::string_view slug : {"ann", "bo", "cy", "12"}) marker(slug);
  rule("bo", "ann");

  // With bo adopted by ann, a third identity may still join ann.
  auto adopted = merge(R"({"synonym_slug":"cy","master_slug":"ann","rationale":"  same person \n"})");
  ASSERT_TRUE(adopted.outcome.is_answered()) << adopted.outcome.message();
  // The answer carries the key of the written row, built from the synonym and not from the master.
  EXPECT_EQ(js::js_stringify(adopted.outcome.output()), R"({"authored":"d2:identity-merge:cy"})");
  // The whole row is compared as text, so the order of its members counts too. The rationale is
  // stored without its outer spaces and newline. Doubled braces stand for single ones in the
  // format string.
  EXPECT_EQ(newest_text("d2:identity-merge:cy"),
            fmt::format(R"({{"_key":"d2:identity-merge:cy","_schema":"identity-merge","_version":1,"_actor":"{}",)"
                        R"("_created_at":"{}","_intent_id":"{}","_epistemic":"observed","synonym_slug":"cy",)"
                        R"("master_slug":"ann","rationale":"same person"}})",
                        rt_.actor_id(), kTestNowText, adopted.intent_id));

  auto voided = merge(R"({"synonym_slug":"bo","void":true,"master_slug":null,"rationale":"two people"})");
  ASSERT_TRUE(voided.outcome.is_answered()) << voided.outcome.message();
  // A null master passes as no master. The payload's "void" is stored as "voided", and the row has
  // no master_slug member at all.
  EXPECT_EQ(newest_text("d2:identity-merge:bo"),
            fmt::format(R"({{"_key":"d2:identity-merge:bo","_schema":"identity-merge","_version":1,"_actor":"{}",)"
                        R"("_created_at":"{}","_intent_id":"{}","_epistemic":"observed","synonym_slug":"bo",)"
                        R"("voided":true,"rationale":"two people"}})",
                        rt_.actor_id(), kTestNowText, voided.intent_id));

  // A number is read as its text.
  auto numeric = merge(R"({"synonym_slug":12,"master_slug":"ann","rationale":"r"})");
  ASSERT_TRUE(numeric.outcome.is_answered()) << numeric.outcome.message();
  // The number 12 ends up as the text "12" in the key, which is why a marker with that slug was
  // set up above.
  EXPECT_EQ(js::js_stringify(numeric.outcome.output()), R"({"authored":"d2:identity-merge:12"})");

  // No idempotency check: the same ruling again is a new version of its key.
  ASSERT_TRUE(merge(R"({"synonym_slug":"cy","master_slug":"ann","rationale":"again"})").outcome.is_answered());
  EXPECT_EQ(rt_.log().index().rows_for_key("d2:identity-merge:cy").size(), 2U);

  const VocabFold merges = load_identity_merges(rt_.log());
  EXPECT_EQ(vocab_canonical(merges, "cy"), "ann");
  EXPECT_EQ(vocab_canonical(merges, "12"), "ann");
  // The newest ruling for bo is the void one, so bo stands for itself again.
  EXPECT_EQ(vocab_canonical(merges, "bo"), "bo");
  // The five are bo, cy, the void for bo, 12 and the repeated cy: voiding and repeating ask for a
  // rewrite just as a first ruling does.
  EXPECT_EQ(hook_->kicks, 5);
}

TEST_F(MergeIdentityAct, ACycleIsFoundThroughTheRulingTheNewOneReplaces) {
  for (std::string_view slug : {"sam", "max", "mia", "zoe"}) marker(slug);
  rule("sam", "mia");
  rule("max", "sam");
  // max resolves to mia through sam's standing ruling; that ruling is the one replaced,
  // so adopting sam by max would leave sam -> max -> sam.
  auto closing = merge(R"({"synonym_slug":"sam","master_slug":"max","rationale":"r"})");
  ASSERT_TRUE(closing.outcome.is_refused());
  EXPECT_EQ(closing.outcome.message(),
            "d2.merge-identity: 'max' already resolves to 'sam' \u2014 the ruling would close a cycle");
  // Replacing sam's ruling by one that leads away from max stays possible.
  rule("sam", "zoe");
  // The row for max still names sam, and the walk goes on through sam's newest ruling: max, sam,
  // zoe.
  EXPECT_EQ(vocab_canonical(load_identity_merges(rt_.log()), "max"), "zoe");
}

TEST_F(MergeIdentityAct, EntityKindsCompareAsTextWithAMissingKindReadAsUndefined) {
  marker("ann");
  // Markers as an older writer left them, without `entity_kind`.
  testing::accept_any_fields(rt_, "identity-marker", 9);
  // Both rows carry the slug "x" inside, yet the rulings below find them, so a marker is looked up
  // by its key and not by its slug member.
  for (std::string_view slug : {"old-a", "old-b"}) {
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker", R"({"slug":"x","refs":[]})",
            core::fsl::Epistemic::derived, 9);
  }
  // Two missing kinds are equal as "undefined", so the merge is allowed; a missing kind against
  // "person" is a mismatch.
  EXPECT_TRUE(merge(R"({"synonym_slug":"old-a","master_slug":"old-b","rationale":"r"})").outcome.is_answered());
  auto cross = merge(R"({"synonym_slug":"old-a","master_slug":"ann","rationale":"r"})");
  EXPECT_EQ(cross.outcome.message(),
            "d2.merge-identity: 'old-a' (undefined) and 'ann' (person) differ in kind \u2014 a cross-kind merge is a "
            "category error, refused");
}

TEST_F(MergeIdentityAct, TheGuardTargetsTheRulingKeyOfTheSynonym) {
  for (std::string_view slug : {"ann", "bo", "cy"}) marker(slug);
  // The scope is the exact key of one ruling. The agent may therefore rule on cy, but the same
  // payload for bo is refused, although the master is the same in both.
  auto granted = rt_.dispatch(kAuthorDelegationKind,
                              object_of(R"({"grantor":"owner","grantee":"agent-1","operations":["author-override"],)"
                                        R"("scope":"d2:identity-merge:cy"})"),
                              "owner");
  ASSERT_TRUE(granted && granted->outcome.is_answered());

  EXPECT_TRUE(merge(R"({"synonym_slug":"cy","master_slug":"ann","rationale":"r"})", "agent-1").outcome.is_answered());
  auto outside = merge(R"({"synonym_slug":"bo","master_slug":"ann","rationale":"r"})", "agent-1");
  // The denial's key ends in the intent id of the refused dispatch, which ties the refusal to its
  // record.
  EXPECT_EQ(outside.outcome.message(),
            fmt::format("authoring refused: author-override on 'd2:identity-merge:bo' \u2014 unauthorized (denial "
                        "meta:d2-authoring-denial:{})",
                        outside.intent_id));
  // The refusal comes before the write, so bo has no ruling row.
  EXPECT_TRUE(rt_.log().index().rows_for_key("d2:identity-merge:bo").empty());
}

TEST(FollowSynonymChain, WalksToTheLastTextAndStopsOnACycle) {
  core::OrderedTextMap<std::string> chain;
  chain.put("a", "b");
  chain.put("b", "c");
  chain.put("c", "c");
  core::OrderedTextMap<std::string> loop;
  loop.put("a", "b");
  loop.put("b", "a");
  struct Case {
    // The map is held by reference, so chain and loop must outlive the table.
    const core::OrderedTextMap<std::string>& map;
    std::string_view start;
    std::string_view last;
  };
  // A text that maps to itself ends the walk, and one with no entry, such as "d", is its own end.
  // In the loop, a goes to b and back to a, so the walk ends where it began.
  const Case cases[] = {{chain, "a", "c"}, {chain, "b", "c"}, {chain, "d", "d"}, {loop, "a", "a"}, {loop, "b", "b"}};
  for (const Case& c : cases) EXPECT_EQ(follow_synonym_chain(c.map, c.start), c.last) << c.start;
}

}  // namespace
}  // namespace ovik_kl::d2
