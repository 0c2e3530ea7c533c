/*
 * Drives the owner's accept and dismiss answers to identity suggestions through the dispatcher and
 * pins the rows and messages that result. An accept weighs the refs of the two markers, writes a
 * merge row for the slug that gives way, and rewrites the suggestion with the key of that merge. A
 * dismissal rewrites the suggestion alone. Most checks compare whole row texts under one fixed
 * clock, so header, member order and intent id all count. Markers and the suggestion must be in
 * the log before an accept, since the answer is worked out from those rows.
 */
#include "kl/d2/identity/identity_suggestion_handlers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/identity/identity_merge_handler.hpp"
#include "kl/d2/identity/identity_rulings.hpp"
#include "kl/d2/served/surface.hpp"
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

// The suggestion the engine's fold would record for Ann and Bo.
constexpr std::string_view kAnnBo = "d2:identity-suggestion:ann:bo";

// Wraps one runtime with the identity handlers in place, plus helpers that put rows, dispatch
// answers and read back the newest text of a key. Tests that need a clean history build a new one,
// as answers leave rows that change later answers.
class SuggestionAnswerLedger {
 public:
  SuggestionAnswerLedger()
      : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1",
             "IDENTITY_SUGGESTION_V1"}) {
    // The handlers have to be in the dispatcher before the first act, which reaches them by kind.
    register_identity_handlers(rt_.runtime().dispatcher, nullptr);
  }

  // The number of refs is what an accept compares. With refs at 3 the marker holds mail-0, mail-1
  // and mail-2; with 0 the array is empty, though cited_ref still names mail-0.
  void marker(std::string_view slug, std::size_t refs) {
    json::array ref_values;
    for (std::size_t i = 0; i < refs; ++i) ref_values.emplace_back(fmt::format("mail-{}", i));
    json::object members{{"slug", slug},          {"label", slug},          {"kind", "identity"},
                         {"entity_kind", "person"}, {"status", "core"},     {"contains", json::array{}},
                         {"cited_ref", "mail-0"}, {"cited_quote", "quote"}, {"cited_span", json::array{0, 5}},
                         {"refs", std::move(ref_values)}, {"worker_provider", "p"}};
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker", js::js_stringify(members));
  }

  // A suggestion as the engine records it (an inferred row).
  void engine_suggestion(std::string_view keep, std::string_view fold) {
    // Going through the engine's own recording gives the row its sorted slugs, with "Keep" and
    // "Fold" following the slug they were passed with.
    auto written = record_identity_suggestion(
        rt_.runtime(), {std::string(keep), std::string(fold), "Keep", "Fold", "org", "same firm", "mail-0", "quote"});
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }

  // A refusal is not a failure here: it comes back inside the receipt's outcome. The throw covers
  // a dispatch that gives no receipt.
  core::DispatchReceipt act(std::string_view kind, std::string_view payload) {
    auto receipt = rt_.dispatch(kind, object_of(payload), "owner");
    if (!receipt) throw std::runtime_error(receipt.error());
    return std::move(*receipt);
  }

  // An empty rationale leaves the member out of the payload, while one made of blanks is sent as
  // it is, so the two cases reach the handler differently.
  core::DispatchReceipt answer(std::string_view kind, std::string_view key, std::string_view rationale = "") {
    json::object payload{{"key", key}};
    if (!rationale.empty()) payload.emplace("rationale", rationale);
    return act(kind, js::js_stringify(payload));
  }

  // The key must already have a row, because the lookup's result is dereferenced directly.
  std::string newest_text(std::string_view key) {
    return written_text(*core::fsl::latest_row_by_key(rt_.log().index(), key));
  }

  // The text a rewrite of the suggestion writes: the observed header of the intent
  // over the members.
  std::string observed_text(std::string_view key, std::string_view intent_id, std::string_view members) {
    // Doubled braces print as single ones, so members is passed without braces of its own. The
    // creation time can be a constant because the test runtime's clock is fixed.
    return fmt::format(R"({{"_key":"{}","_schema":"identity-suggestion","_version":1,"_actor":"{}",)"
                       R"("_created_at":"{}","_intent_id":"{}","_epistemic":"observed",{}}})",
                       key, rt_.actor_id(), kTestNowText, intent_id, members);
  }

  TestRuntime& rt() { return rt_; }

 private:
  TestRuntime rt_;
};

TEST(IdentitySuggestionAccept, TheSlugWithMoreRefsAdoptsTheOtherWhateverItsPlace) {
  struct Case {
    std::size_t ann_refs;
    std::size_t bo_refs;
    std::string_view slugs;
    std::string_view synonym;
    std::string_view master;
  };
  // Each row swaps counts or stored order apart from the other. With 3 refs for ann and 5 for bo,
  // bo is the master in both orders; at 2 and 2 the counts tie and ann, sorting before bo, wins.
  const Case cases[] = {
      {3, 5, R"(["ann","bo"])", "ann", "bo"},
      {3, 5, R"(["bo","ann"])", "ann", "bo"},
      {5, 3, R"(["bo","ann"])", "bo", "ann"},
      // Equal counts: the slug first in UTF-16 order is the master.
      {2, 2, R"(["bo","ann"])", "bo", "ann"},
      {0, 0, R"(["ann","bo"])", "bo", "ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.ann_refs, c.bo_refs, c.slugs));
    // A new ledger per case, since an accepted suggestion and its merge would otherwise stand
    // under the same keys in the next one.
    SuggestionAnswerLedger ledger;
    ledger.marker("ann", c.ann_refs);
    ledger.marker("bo", c.bo_refs);
    // The row is put directly because the engine sorts the slugs and so would not store bo before
    // ann, nor would it write the extra "hint" member.
    put_row(ledger.rt(), kAnnBo, "identity-suggestion",
            fmt::format(R"({{"slugs":{},"labels":["L1","L2"],"evidence":"org","rationale":"same firm",)"
                        R"("cited_ref":"mail-0","cited_quote":"quote","status":"open","hint":"kept"}})",
                        c.slugs),
            core::fsl::Epistemic::inferred);

    // No rationale is given, so the merge's reason is built from the suggestion's own: "same firm"
    // becomes "accepted suggestion: same firm".
    auto accepted = ledger.answer(kAcceptIdentitySuggestionKind, kAnnBo);
    ASSERT_TRUE(accepted.outcome.is_answered()) << accepted.outcome.message();
    // The merge is keyed by the slug that gives way, so 3 refs against 5 gives a key ending in
    // ann.
    const std::string merge_key = "d2:identity-merge:" + std::string(c.synonym);
    EXPECT_EQ(js::js_stringify(accepted.outcome.output()),
              fmt::format(R"({{"accepted":"{}","authored":"{}"}})", kAnnBo, merge_key));
    // The merge is written inside the accepted intent, with the engine's reason.
    EXPECT_EQ(ledger.newest_text(merge_key),
              fmt::format(R"({{"_key":"{}","_schema":"identity-merge","_version":1,"_actor":"{}",)"
                          R"("_created_at":"{}","_intent_id":"{}","_epistemic":"observed","synonym_slug":"{}",)"
                          R"("master_slug":"{}","rationale":"accepted suggestion: same firm"}})",
                          merge_key, ledger.rt().actor_id(), kTestNowText, accepted.intent_id, c.synonym, c.master));
    // Only the status changes, and the merge's key is added; unknown fields stay.
    EXPECT_EQ(ledger.newest_text(kAnnBo),
              ledger.observed_text(kAnnBo, accepted.intent_id,
                                   fmt::format(R"("slugs":{},"labels":["L1","L2"],"evidence":"org",)"
                                               R"("rationale":"same firm","cited_ref":"mail-0","cited_quote":"quote",)"
                                               R"("status":"accepted","hint":"kept","merge_ref":"{}")",
                                               c.slugs, merge_key)));
  }
}

TEST(IdentitySuggestionAccept, ADecisionIsRepeatedIdempotentlyAndTheOtherOneRefused) {
  SuggestionAnswerLedger ledger;
  ledger.marker("ann", 1);
  ledger.marker("bo", 1);
  ledger.marker("cy", 1);
  ledger.engine_suggestion("ann", "bo");
  // Passed as cy then ann but stored as ann then cy, which is why the labels read "Fold", "Keep"
  // further down.
  ledger.engine_suggestion("cy", "ann");
  const std::string ann_cy = identity_suggestion_key("cy", "ann");

  // The owner's reason is trimmed and replaces the built one, without the "accepted suggestion: "
  // prefix. Both markers have one ref, so ann is the master and the merge is keyed by bo.
  auto accepted = ledger.answer(kAcceptIdentitySuggestionKind, kAnnBo, "  one person ");
  ASSERT_TRUE(accepted.outcome.is_answered()) << accepted.outcome.message();
  EXPECT_NE(ledger.newest_text("d2:identity-merge:bo").find(R"("rationale":"one person"})"), std::string::npos);

  std::size_t before = ledger.rt().log().count();
  // A repeated accept returns the key of the merge made the first time and adds the idempotent
  // flag; it must not author a second merge.
  auto again = ledger.answer(kAcceptIdentitySuggestionKind, kAnnBo);
  EXPECT_EQ(js::js_stringify(again.outcome.output()),
            fmt::format(R"({{"accepted":"{}","authored":"d2:identity-merge:bo","idempotent":true}})", kAnnBo));
  auto dismiss_accepted = ledger.answer(kDismissIdentitySuggestionKind, kAnnBo);
  EXPECT_EQ(dismiss_accepted.outcome.message(),
            fmt::format("d2.dismiss-identity-suggestion: suggestion '{}' is already accepted \u2014 void it first to "
                        "change the decision",
                        kAnnBo));
  // Two dispatch-trace rows, nothing else.
  EXPECT_EQ(ledger.rt().log().count(), before + 2);

  // On a dismissal the owner's trimmed reason takes the place of the suggestion's rationale, and
  // no merge_ref is added.
  auto dismissed = ledger.answer(kDismissIdentitySuggestionKind, ann_cy, " two people  ");
  EXPECT_EQ(js::js_stringify(dismissed.outcome.output()), fmt::format(R"({{"dismissed":"{}"}})", ann_cy));
  EXPECT_EQ(ledger.newest_text(ann_cy),
            ledger.observed_text(ann_cy, dismissed.intent_id,
                                 R"("slugs":["ann","cy"],"labels":["Fold","Keep"],"evidence":"org",)"
                                 R"("rationale":"two people","cited_ref":"mail-0","cited_quote":"quote",)"
                                 R"("status":"dismissed")"));
  // Counted afresh, because the dismissal has just added rows of its own.
  before = ledger.rt().log().count();
  auto dismissed_again = ledger.answer(kDismissIdentitySuggestionKind, ann_cy);
  EXPECT_EQ(js::js_stringify(dismissed_again.outcome.output()),
            fmt::format(R"({{"dismissed":"{}","idempotent":true}})", ann_cy));
  auto accept_dismissed = ledger.answer(kAcceptIdentitySuggestionKind, ann_cy);
  EXPECT_EQ(accept_dismissed.outcome.message(),
            fmt::format("d2.accept-identity-suggestion: suggestion '{}' is already dismissed \u2014 void it first to "
                        "change the decision",
                        ann_cy));
  EXPECT_EQ(ledger.rt().log().count(), before + 2);
  // With one ref each, an accept of this pair would have keyed its merge by cy, so an empty result
  // shows that the refused accept wrote none.
  EXPECT_TRUE(ledger.rt().log().index().rows_for_key("d2:identity-merge:cy").empty());
}

TEST(IdentitySuggestionDismiss, WithoutAReasonTheSuggestionKeepsItsOwn) {
  // No markers are put, so this also shows that a dismissal, unlike an accept, does not depend on
  // them.
  SuggestionAnswerLedger ledger;
  ledger.engine_suggestion("ann", "bo");
  // The blanks do reach the handler, are trimmed to nothing and count as no reason, so "same firm"
  // stays.
  auto dismissed = ledger.answer(kDismissIdentitySuggestionKind, kAnnBo, "   ");
  ASSERT_TRUE(dismissed.outcome.is_answered()) << dismissed.outcome.message();
  EXPECT_EQ(ledger.newest_text(kAnnBo),
            ledger.observed_text(kAnnBo, dismissed.intent_id,
                                 R"("slugs":["ann","bo"],"labels":["Keep","Fold"],"evidence":"org",)"
                                 R"("rationale":"same firm","cited_ref":"mail-0","cited_quote":"quote",)"
                                 R"("status":"dismissed")"));
}

TEST(IdentitySuggestionAnswers, KeysThatNameNoSuggestionAreRefusedForBothKinds) {
  SuggestionAnswerLedger ledger;
  // Gives the third case a key whose row does exist, so it is refused for being a marker rather
  // than for being absent.
  ledger.marker("ann", 1);
  struct Case {
    std::string_view kind;
    std::string_view payload;
    std::string_view message;
  };
  // A missing key and a null one both read as the empty text. The last case has the right prefix
  // but no row, and each message opens with the kind that was dispatched.
  const Case cases[] = {
      {kAcceptIdentitySuggestionKind, "{}", "d2.accept-identity-suggestion: '' is not an identity suggestion"},
      {kDismissIdentitySuggestionKind, R"({"key":null})",
       "d2.dismiss-identity-suggestion: '' is not an identity suggestion"},
      {kAcceptIdentitySuggestionKind, R"({"key":"d2:identity:ann"})",
       "d2.accept-identity-suggestion: 'd2:identity:ann' is not an identity suggestion"},
      {kDismissIdentitySuggestionKind, R"({"key":"d2:identity-suggestion:x:y"})",
       "d2.dismiss-identity-suggestion: 'd2:identity-suggestion:x:y' is not an identity suggestion"},
  };
  for (const Case& c : cases) {
    auto refused = ledger.act(c.kind, c.payload);
    ASSERT_TRUE(refused.outcome.is_refused()) << c.payload;
    EXPECT_EQ(refused.outcome.message(), c.message);
  }
}

TEST(IdentitySuggestionAccept, AMergeRefusalComesBackAsItIsAndLeavesTheSuggestionOpen) {
  SuggestionAnswerLedger ledger;
  ledger.marker("ann", 2);
  // "bo" has no marker (its count is 0), so it is the synonym the merge refuses.
  ledger.engine_suggestion("ann", "bo");
  // The text is taken before the accept, so equality afterwards rules out a rewrite with the same
  // status too, as that would carry another intent id.
  const std::string open = ledger.newest_text(kAnnBo);
  auto refused = ledger.answer(kAcceptIdentitySuggestionKind, kAnnBo);
  ASSERT_TRUE(refused.outcome.is_refused());
  // The prefix is that of the merge and not of the accept: the inner refusal is passed on
  // unchanged.
  EXPECT_EQ(refused.outcome.message(), "d2.merge-identity: synonym_slug 'bo' is not a standing identity marker");
  EXPECT_EQ(ledger.newest_text(kAnnBo), open);
}

TEST(IdentitySuggestionAnswers, TheSurfaceRegistersTheIdentityActs) {
  // Declared before the runtime, so it is destroyed after it and the directory outlives the
  // runtime that works in it.
  ovik_kl::testing::TempDir dir;
  core::BootOptions options;
  options.clock = [] { return ovik_kl::testing::kTestNow; };
  options.empty_start = true;
  // The acts must come from the surface here; no handler is registered by hand as in the ledger
  // above.
  options.attach_surface = surface_attach();
  auto runtime = core::boot(dir.path().string(), options, false);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  for (std::string_view kind : {kMergeIdentityKind, kAcceptIdentitySuggestionKind, kDismissIdentitySuggestionKind}) {
    EXPECT_NE((*runtime)->dispatcher.handler_for(kind), nullptr) << kind;
  }
  core::DispatchOptions owner;
  owner.requester = "owner";
  // The refusal text comes from the dismiss handler itself, so this proves that the kind leads to
  // the right handler, which a non-null lookup alone would not.
  auto receipt = core::dispatch_intent(**runtime, kDismissIdentitySuggestionKind, object_of(R"({"key":"k"})"), owner);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->outcome.message(), "d2.dismiss-identity-suggestion: 'k' is not an identity suggestion");
}

}  // namespace
}  // namespace ovik_kl::d2
