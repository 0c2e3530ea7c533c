/*
 * Runs conflicts through their life on a test ledger: a conflict row is put in, the two handlers
 * add resolution and correction rows under keys derived from its reference, and list_conflicts
 * combines them into what is still to be done. State is never edited in place; the newest row
 * under a key counts, which is why a later resolution can reopen a settled conflict. Who may
 * resolve depends on delegations granted beforehand and on the claim key stored in the conflict
 * row. Most tests go through the dispatcher with the fixture's helpers, and a few call the
 * functions or handlers directly.
 */
#include "kl/d2/conflicts/conflicts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/conflicts/conflict_handlers.hpp"
#include "kl/d2/rows/delegations.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using testing::kTestNowText;
using testing::object_of;
using testing::put_override;
using testing::put_row;
using testing::TestRuntime;
using testing::written_text;

// The part after the prefix and before the next colon is the article, which add_conflict takes
// from here.
constexpr std::string_view kAlpha = "d2:refine:conflict:alpha:000000000001";
constexpr std::string_view kBeta = "d2:refine:conflict:beta:000000000002";
// A grant's scope is matched against these keys as a leading part, so "d2:authored-claim:alpha:"
// covers the first and not the second.
constexpr std::string_view kAlphaClaim = "d2:authored-claim:alpha:budget";
constexpr std::string_view kBetaClaim = "d2:authored-claim:beta:venue";

// GoogleTest builds a new fixture for each test, so no rows, grants or clock changes carry over
// from one test to the next.
class ConflictState : public ::testing::Test {
 protected:
  // Both registrations must come before any dispatch: resolve and mark need the conflict handlers,
  // grant needs the delegation one.
  ConflictState() : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "REFINE_CONFLICT_V1", "AUTHORED_OVERRIDE_V1"}) {
    register_conflict_handlers(rt_.runtime().dispatcher);
    register_author_delegation(rt_.runtime().dispatcher);
  }

  // Appends a conflict row. A second call with the same key adds a newer row beside the old one
  // and does not change it.
  void add_conflict(std::string_view key, std::string_view claim_key, std::string_view claim,
                    std::string_view quote = "the budget is 40k") {
    // "d2:refine:conflict:alpha:000000000001" leaves "alpha:000000000001" and then "alpha".
    // Without a further colon find returns npos and substr keeps the whole suffix, so
    // "d2:refine:conflict:b" gives "b".
    std::string article(conflict_ref_suffix(key));
    article = article.substr(0, article.find(':'));
    json::object members{{"neighbor_article", article}, {"seed_article", "seed"},
                         {"authored_claim", claim},     {"authored_claim_actor", "owner"},
                         {"contradicting_quote", quote}, {"contradicting_source", "d2:source:mail-1"},
                         {"routed_to", "owner"},        {"depth", 1},
                         {"rationale", "r"},            {"worker_provider", "p"},
                         {"authored_claim_key", claim_key}};
    put_row(rt_, key, "refine-conflict", js::js_stringify(members));
  }

  // Dispatches as the given requester. A dispatch error is folded into a failed outcome, so tests
  // check one type and can still tell it from a handler's refusal.
  core::HandlerOutcome act(std::string_view kind, std::string_view payload, std::string requester = "owner") {
    auto receipt = rt_.dispatch(kind, object_of(payload), std::move(requester));
    if (!receipt) return core::HandlerOutcome::failed(receipt.error());
    return std::move(receipt->outcome);
  }

  core::HandlerOutcome resolve(std::string_view ref, std::string_view disposition, std::string_view value = "",
                               std::string requester = "owner") {
    json::object payload{{"conflict_ref", ref}, {"disposition", disposition}};
    // An empty value is left out of the payload and not sent as "", so a case with a blank value
    // has to write its payload by hand.
    if (!value.empty()) payload.emplace("value", value);
    return act(kResolveConflictKind, js::js_stringify(payload), std::move(requester));
  }

  // Runs as the owner, by the default requester of act.
  core::HandlerOutcome mark(std::string_view ref) {
    return act(kMarkConflictCorrectedKind, js::js_stringify(json::object{{"conflict_ref", ref}}));
  }

  // The dispatch is made by the owner whatever grantor the payload names, so a delegation from
  // somebody else can be recorded too.
  void grant(std::string_view payload) {
    auto granted = act(kAuthorDelegationKind, payload);
    // A failed ASSERT leaves this helper only; the calling test goes on without the grant.
    ASSERT_TRUE(granted.is_answered()) << granted.message();
  }

  // Keeps the order of list_conflicts, so comparing the result also checks the sorting.
  std::vector<std::string> listed_refs() {
    std::vector<std::string> refs;
    for (const ConflictRecord& record : list_conflicts(rt_.runtime())) refs.push_back(record.conflict_ref);
    return refs;
  }

  // The key must already have a row: latest_row_by_key returns null without one, and the result is
  // dereferenced here.
  std::string newest_text(std::string_view key) {
    return written_text(*core::fsl::latest_row_by_key(rt_.log().index(), key));
  }

  TestRuntime rt_;
};

// Just the first occurrence of the prefix is cut out, even in mid-text, and what stood before it
// is kept. A reference without the prefix goes into the key whole.
TEST(ConflictKeys, DropTheFirstRefineConflictPrefixWhereverItStands) {
  EXPECT_EQ(conflict_resolution_key("d2:refine:conflict:alpha:abc"), "d2:conflict-resolution:alpha:abc");
  EXPECT_EQ(conflict_correction_key("d2:refine:conflict:alpha:abc"), "d2:conflict-correction:alpha:abc");
  EXPECT_EQ(conflict_resolution_key("x:d2:refine:conflict:y:d2:refine:conflict:z"),
            "d2:conflict-resolution:x:y:d2:refine:conflict:z");
  EXPECT_EQ(conflict_correction_key("plain"), "d2:conflict-correction:plain");
}

// Upholding a claim settles the conflict at once. Superseding it leaves the conflict listed,
// marked resolved, until the correction is recorded.
TEST_F(ConflictState, AConflictWalksFromOpenThroughPendingCorrectionToGone) {
  add_conflict(kAlpha, kAlphaClaim, "The budget is 50k.");
  add_conflict(kBeta, kBetaClaim, "We meet in Lyon.", "we meet in Paris");

  const std::vector<ConflictRecord> open = list_conflicts(rt_.runtime());
  ASSERT_EQ(open.size(), 2U);
  // Without grants the owner is the one resolver, and the last member is false because nobody has
  // resolved it yet.
  EXPECT_EQ(open[0], (ConflictRecord{std::string(kAlpha), "alpha", "The budget is 50k.", std::string(kAlphaClaim),
                                     "the budget is 40k", "owner", {"owner"}, false}));

  // One conflict takes each route, so the next listing shows the difference: alpha is gone and
  // beta waits for its correction.
  ASSERT_TRUE(resolve(kAlpha, "uphold-claim").is_answered());
  ASSERT_TRUE(resolve(kBeta, "supersede-claim", "we meet in Paris").is_answered());
  const std::vector<ConflictRecord> pending = list_conflicts(rt_.runtime());
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0].conflict_ref, kBeta);
  EXPECT_TRUE(pending[0].resolved);

  ASSERT_TRUE(mark(kBeta).is_answered());
  EXPECT_TRUE(list_conflicts(rt_.runtime()).empty());

  // A later resolution replaces the standing one: the upheld conflict is pending again.
  ASSERT_TRUE(resolve(kAlpha, "author-new", "The budget is 40k now.").is_answered());
  // Beta stays away because its correction still stands; alpha returns because its newest
  // resolution asks for a change and has no correction.
  EXPECT_EQ(listed_refs(), std::vector<std::string>{std::string(kAlpha)});
}

// Three rows make two entries, with the texts of alpha's newer row. Alpha still comes first
// although its newest row was written last, since the list is ordered by reference and not by
// time.
TEST_F(ConflictState, TheNewestRowOfAConflictKeyIsListedOnce) {
  add_conflict(kAlpha, kAlphaClaim, "old claim", "old quote");
  add_conflict(kBeta, kBetaClaim, "beta claim");
  add_conflict(kAlpha, kAlphaClaim, "new claim", "new quote");
  const std::vector<ConflictRecord> listed = list_conflicts(rt_.runtime());
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].conflict_ref, kAlpha);
  EXPECT_EQ(listed[0].authored_claim, "new claim");
  EXPECT_EQ(listed[0].contradicting_quote, "new quote");
}

// The listing fills in what it can: the article comes from the reference, "gamma:0a" giving
// "gamma", and the claim text from the override under the claim key. The quote stays empty, as a
// resolution does not hold it.
TEST_F(ConflictState, AResolutionWithoutItsConflictRowIsListedFromTheResolution) {
  // Resolutions as an earlier ledger may hold them, for references no conflict row
  // carries (the handler itself refuses such a reference).
  put_override(rt_, "d2:authored-claim:gamma:owner", "gamma", "claim", "Gamma is run by Ana.");
  // Allows a row of another schema under a claim key, so that delta's lookup finds a row that is
  // no override; its claim text must then be empty and not the note's value.
  testing::accept_any_fields(rt_, "note");
  put_row(rt_, "d2:authored-claim:delta:x", "note", R"({"value":"not an override"})");
  rt_.register_entry("CONFLICT_RESOLUTION_V1");
  auto resolution = [](std::string_view ref, std::string_view claim_key, std::string_view disposition) {
    return js::js_stringify(json::object{{"conflict_ref", ref},
                                         {"authored_claim_key", claim_key},
                                         {"disposition", disposition},
                                         {"requester", "owner"},
                                         {"value", "v"}});
  };
  put_row(rt_, "d2:conflict-resolution:gamma:0a", "conflict-resolution",
          resolution("d2:refine:conflict:gamma:0a", "d2:authored-claim:gamma:owner", "author-new"),
          core::fsl::Epistemic::observed);
  put_row(rt_, "d2:conflict-resolution:delta", "conflict-resolution",
          resolution("d2:refine:conflict:delta", "d2:authored-claim:delta:x", "supersede-claim"),
          core::fsl::Epistemic::observed);
  // Upheld and therefore settled, so this resolution gives no entry although its conflict row is
  // absent as well.
  put_row(rt_, "d2:conflict-resolution:eps", "conflict-resolution",
          resolution("d2:refine:conflict:eps", "", "uphold-claim"), core::fsl::Epistemic::observed);

  const std::vector<ConflictRecord> listed = list_conflicts(rt_.runtime());
  ASSERT_EQ(listed.size(), 2U);
  // Delta precedes gamma although it was written second. Both are marked resolved, as their
  // dispositions still call for a correction.
  EXPECT_EQ(listed[0], (ConflictRecord{"d2:refine:conflict:delta", "delta", "", "d2:authored-claim:delta:x", "",
                                       "owner", {"owner"}, true}));
  EXPECT_EQ(listed[1], (ConflictRecord{"d2:refine:conflict:gamma:0a", "gamma", "Gamma is run by Ana.",
                                       "d2:authored-claim:gamma:owner", "", "owner", {"owner"}, true}));
}

// A grant counts when the owner gave it, its operations include resolve-conflict and its scope
// covers the claim key. The four grants below meet or miss these conditions in different ways.
TEST_F(ConflictState, ResolversFollowTheOwnersGrantsAndTheirScopes) {
  add_conflict(kAlpha, kAlphaClaim, "a");
  add_conflict(kBeta, kBetaClaim, "b");
  // The scope ends in a colon, so it covers the keys below alpha and not those of an article whose
  // name merely starts with "alpha".
  grant(R"({"grantor":"owner","grantee":"llm-agent-1","operations":["resolve-conflict"],)"
        R"("scope":"d2:authored-claim:alpha:"})");
  grant(R"({"grantor":"owner","grantee":"agent-b","operations":["author-override","resolve-conflict"]})");
  // This grantee holds an operation, but not the one that counts here.
  grant(R"({"grantor":"owner","grantee":"writer","operations":["author-override"]})");
  // Recorded like the others, yet without effect on the resolvers, because its grantor is not the
  // owner.
  grant(R"({"grantor":"someone-else","grantee":"outsider","operations":["resolve-conflict"]})");

  const std::vector<ConflictRecord> listed = list_conflicts(rt_.runtime());
  ASSERT_EQ(listed.size(), 2U);
  // In a listed record the names are sorted: agent-b comes before llm-agent-1 although it was
  // granted later, and owner stands last.
  EXPECT_EQ(listed[0].resolvers, (std::vector<std::string>{"agent-b", "llm-agent-1", "owner"}));
  EXPECT_EQ(listed[1].resolvers, (std::vector<std::string>{"agent-b", "owner"}));

  // The entries a resolver may decide, in list order; names match byte for byte.
  auto refs_for = [&](std::string_view name) {
    std::vector<std::string> refs;
    for (const ConflictRecord& record : conflicts_resolvable_by(listed, name)) refs.push_back(record.conflict_ref);
    return refs;
  };
  EXPECT_EQ(refs_for("agent-b"), (std::vector<std::string>{listed[0].conflict_ref, listed[1].conflict_ref}));
  EXPECT_EQ(refs_for("llm-agent-1"), std::vector<std::string>{listed[0].conflict_ref});
  EXPECT_TRUE(refs_for("LLM-agent-1").empty());
  EXPECT_TRUE(refs_for("outsider").empty());
}

TEST_F(ConflictState, ResolversOfOneTargetKeepOwnerFirstAndTheGrantOrder) {
  grant(R"({"grantor":"owner","grantee":"llm-agent-1","operations":["resolve-conflict"],)"
        R"("scope":"d2:authored-claim:alpha:"})");
  // Asked directly for one target, the set is not sorted: owner leads and the grantees follow as
  // granted.
  EXPECT_EQ(conflict_resolvers(rt_.log(), kAlphaClaim).texts(), (std::vector<std::string>{"owner", "llm-agent-1"}));
  EXPECT_EQ(conflict_resolvers(rt_.log(), kBetaClaim).texts(), std::vector<std::string>{"owner"});

  // Given in this order: the set keeps it, names a grantee once, and an empty scope
  // matches every target while a longer one matches none.
  auto delegation = [](std::string grantor, std::string grantee, std::vector<std::string> operations,
                       std::optional<std::string> scope) {
    core::Delegation made;
    made.grantor = std::move(grantor);
    made.grantee = std::move(grantee);
    made.operations = std::move(operations);
    made.scope = std::move(scope);
    return made;
  };
  const std::vector<core::Delegation> delegations = {
      delegation("owner", "zed", {"resolve-conflict"}, ""),
      delegation("owner", "amy", {"author-override", "resolve-conflict"}, std::nullopt),
      delegation("owner", "zed", {"resolve-conflict"}, std::nullopt),
      delegation("owner", "long", {"resolve-conflict"}, "d2:x:longer-than-the-target"),
      delegation("owner", "writer", {"author-override"}, std::nullopt),
      delegation("agent-b", "outsider", {"resolve-conflict"}, std::nullopt),
  };
  // Zed stays ahead of amy, so nothing is sorted, and zed's second grant adds no name. Writer
  // lacks the operation and outsider's grantor is not the owner, so both drop out although neither
  // has a scope to miss.
  EXPECT_EQ(conflict_resolvers(delegations, "d2:x").texts(), (std::vector<std::string>{"owner", "zed", "amy"}));
}

TEST_F(ConflictState, RefsAreOrderedByTheRootCollation) {
  for (std::string_view ref : {"d2:refine:conflict:b", "d2:refine:conflict:B", "d2:refine:conflict:\u00e1",
                               "d2:refine:conflict:a"}) {
    add_conflict(ref, "", "c");
  }
  EXPECT_EQ(listed_refs(), (std::vector<std::string>{"d2:refine:conflict:a", "d2:refine:conflict:\u00e1",
                                                     "d2:refine:conflict:b", "d2:refine:conflict:B"}));
}

// Covers the refusals in the order a payload can go wrong: no reference, an unknown disposition, a
// missing value, an unknown conflict, and a correction without a pending resolution. A value of
// blanks or a number counts as missing.
TEST_F(ConflictState, TheHandlersRefuseInTheirOwnWordsAndWriteNothing) {
  add_conflict(kAlpha, kAlphaClaim, "a");
  add_conflict(kBeta, kBetaClaim, "b");
  ASSERT_TRUE(resolve(kBeta, "uphold-claim").is_answered());
  // This key does have a row, but a resolution and not a conflict. Used as a reference it must
  // still be unknown, so finding some row under the key is not enough.
  const std::string beta_resolution = conflict_resolution_key(kBeta);

  struct Case {
    std::string_view kind;
    std::string payload;
    std::string refusal;
  };
  const std::string alpha(kAlpha);
  const std::string beta(kBeta);
  const Case cases[] = {
      {kResolveConflictKind, R"({"disposition":"uphold-claim"})", "d2.resolve-conflict requires conflict_ref"},
      {kResolveConflictKind, fmt::format(R"({{"conflict_ref":"{}","disposition":"Uphold-Claim"}})", alpha),
       "d2.resolve-conflict: unknown disposition 'Uphold-Claim' (\u2208 {uphold-claim, supersede-claim, "
       "author-new})"},
      {kResolveConflictKind, fmt::format(R"({{"conflict_ref":"{}"}})", alpha),
       "d2.resolve-conflict: unknown disposition '' (\u2208 {uphold-claim, supersede-claim, author-new})"},
      {kResolveConflictKind,
       fmt::format(R"({{"conflict_ref":"{}","disposition":"author-new","value":"   "}})", alpha),
       "d2.resolve-conflict: supersede-claim/author-new requires a non-empty value (the intended correction "
       "detail)"},
      {kResolveConflictKind, fmt::format(R"({{"conflict_ref":"{}","disposition":"supersede-claim","value":7}})", alpha),
       "d2.resolve-conflict: supersede-claim/author-new requires a non-empty value (the intended correction "
       "detail)"},
      {kResolveConflictKind, fmt::format(R"({{"conflict_ref":"{}","disposition":"uphold-claim"}})", beta_resolution),
       fmt::format("d2.resolve-conflict: unknown conflict '{}'", beta_resolution)},
      {kMarkConflictCorrectedKind, R"({"conflict_ref":null})", "d2.mark-conflict-corrected requires conflict_ref"},
      {kMarkConflictCorrectedKind, R"({"conflict_ref":"d2:refine:conflict:none"})",
       "d2.mark-conflict-corrected: unknown conflict 'd2:refine:conflict:none'"},
      {kMarkConflictCorrectedKind, fmt::format(R"({{"conflict_ref":"{}"}})", alpha),
       fmt::format("d2.mark-conflict-corrected: cannot mark-correct '{}' \u2014 it must be pending-correction (a "
                   "standing supersede-claim/author-new resolution), got '(unadjudicated)'",
                   alpha)},
      {kMarkConflictCorrectedKind, fmt::format(R"({{"conflict_ref":"{}"}})", beta),
       fmt::format("d2.mark-conflict-corrected: cannot mark-correct '{}' \u2014 it must be pending-correction (a "
                   "standing supersede-claim/author-new resolution), got 'uphold-claim'",
                   beta)},
  };
  // Counts the two schemas the handlers write and not the whole log, so other rows a dispatch may
  // append do not disturb the comparison.
  auto conflict_rows = [&] {
    return core::fsl::rows_of_schema(rt_.log().index(), kConflictResolutionSchema).size() +
           core::fsl::rows_of_schema(rt_.log().index(), kConflictCorrectionSchema).size();
  };
  // Taken after beta was resolved, so the baseline already includes that row.
  const std::size_t before = conflict_rows();
  for (const Case& c : cases) {
    core::HandlerOutcome outcome = act(c.kind, c.payload);
    // act reports a dispatch error as failed, so a refusal here is the outcome a receipt brought
    // back.
    EXPECT_TRUE(outcome.is_refused()) << c.payload;
    EXPECT_EQ(outcome.message(), c.refusal) << c.payload;
  }
  EXPECT_EQ(conflict_rows(), before);
}

// Compares whole rows as text, so a changed member order, an extra member or a missing one fails.
// The _actor is the runtime's own id in each row; who asked is stored in requester.
TEST_F(ConflictState, TheRowsCarryTheRequesterTheClaimKeyAndATrimmedValue) {
  add_conflict(kAlpha, kAlphaClaim, "a");
  add_conflict(kBeta, "", "b");
  grant(R"({"grantor":"owner","grantee":"llm-agent-1","operations":["resolve-conflict"]})");
  const std::string actor = rt_.actor_id();
  const std::string resolution = conflict_resolution_key(kAlpha);
  const std::string correction = conflict_correction_key(kAlpha);
  // Builds the expected row: the common header in its fixed order, then the given members, passed
  // without their braces.
  auto row_text = [&](std::string_view key, std::string_view kind, std::string_view intent_id,
                      std::string_view members) {
    return fmt::format(R"({{"_key":"{}","_schema":"{}","_version":1,"_actor":"{}","_created_at":"{}",)"
                       R"("_intent_id":"{}","_epistemic":"observed",{}}})",
                       key, kind, actor, kTestNowText, intent_id, members);
  };
  // The dispatch makes the intent id, so the test reads it back from the stored row; the
  // comparison therefore does not check that one field.
  auto intent_of = [&](std::string_view key) {
    return core::fsl::row_field_text(*core::fsl::latest_row_by_key(rt_.log().index(), key), "_intent_id");
  };

  // The delegate's name goes into requester, and the blanks around the value are removed before it
  // is stored.
  ASSERT_TRUE(resolve(kAlpha, "author-new", "  The budget is 40k.  ", "llm-agent-1").is_answered());
  EXPECT_EQ(newest_text(resolution),
            row_text(resolution, "conflict-resolution", intent_of(resolution),
                     fmt::format(R"("conflict_ref":"{}","authored_claim_key":"{}","disposition":"author-new",)"
                                 R"("requester":"llm-agent-1","value":"The budget is 40k.")",
                                 kAlpha, kAlphaClaim)));

  // The owner may change any resolution, the agent's included.
  core::HandlerOutcome upheld = resolve(kAlpha, "uphold-claim");
  ASSERT_TRUE(upheld.is_answered()) << upheld.message();
  EXPECT_EQ(js::js_stringify(upheld.output()),
            fmt::format(R"({{"resolved":"{}","disposition":"uphold-claim"}})", resolution));
  // With no value given the member is missing altogether and not stored as an empty text.
  EXPECT_EQ(newest_text(resolution),
            row_text(resolution, "conflict-resolution", intent_of(resolution),
                     fmt::format(R"("conflict_ref":"{}","authored_claim_key":"{}","disposition":"uphold-claim",)"
                                 R"("requester":"owner")",
                                 kAlpha, kAlphaClaim)));

  // uphold-claim does not need a value, but one that is given is kept.
  ASSERT_TRUE(resolve(kAlpha, "uphold-claim", "keep it").is_answered());
  EXPECT_NE(newest_text(resolution).find(R"("requester":"owner","value":"keep it"})"), std::string::npos);

  // The standing uphold-claim would make the mark below refuse, so the conflict is put back to
  // pending first.
  ASSERT_TRUE(resolve(kAlpha, "author-new", "The budget is 40k.").is_answered());

  core::HandlerOutcome corrected = mark(kAlpha);
  ASSERT_TRUE(corrected.is_answered()) << corrected.message();
  EXPECT_EQ(js::js_stringify(corrected.output()), fmt::format(R"({{"corrected":"{}"}})", correction));
  // A correction row holds the reference and the requester, but neither the disposition nor the
  // value; those stay in the resolution row.
  EXPECT_EQ(newest_text(correction), row_text(correction, "conflict-correction", intent_of(correction),
                                              fmt::format(R"("conflict_ref":"{}","requester":"owner")", kAlpha)));

  // A conflict row with an empty claim key stores the empty text.
  ASSERT_TRUE(resolve(kBeta, "uphold-claim").is_answered());
  EXPECT_NE(newest_text(conflict_resolution_key(kBeta)).find(R"("authored_claim_key":"",)"), std::string::npos);
}

// An unusable time is a failure and not a refusal, and it must come up before anything is
// appended.
TEST_F(ConflictState, AnUnusableClockFailsEitherActAndWritesNothing) {
  add_conflict(kAlpha, kAlphaClaim, "a");
  // Done while the clock still works: the correction handler needs a pending resolution, or it
  // would refuse before the time mattered.
  ASSERT_TRUE(resolve(kAlpha, "author-new", "The budget is 40k.").is_answered());
  rt_.set_now(testing::kInvalidTime);
  // The handlers are called without the dispatcher, so the row count of the whole log can be
  // compared below.
  core::HandlerContext context{rt_.actor_id(), rt_.runtime().dispatcher.clock(), rt_.runtime(), rt_.log()};
  core::Intent intent;
  intent.intent_id = "clock-test";
  intent.requester = "owner";
  intent.payload = object_of(fmt::format(R"({{"conflict_ref":"{}","disposition":"uphold-claim"}})", kAlpha));
  const std::uint64_t before = rt_.log().count();
  // One intent serves both handlers, since marking a correction needs no more than conflict_ref.
  for (auto* handler : {&handle_resolve_conflict, &handle_mark_conflict_corrected}) {
    core::HandlerOutcome outcome = handler(intent, context);
    EXPECT_TRUE(outcome.is_failed());
    EXPECT_EQ(outcome.message(), "RangeError: Invalid time value");
  }
  EXPECT_EQ(rt_.log().count(), before);
}

// The right to resolve is judged on the claim key in the conflict row and not on the conflict's
// reference, and the refusal names that claim key.
TEST_F(ConflictState, AScopedDelegateMaySettleOnlyTheConflictsOnItsClaims) {
  add_conflict(kAlpha, kAlphaClaim, "a");
  add_conflict(kBeta, kBetaClaim, "b");
  grant(R"({"grantor":"owner","grantee":"llm-agent-1","operations":["resolve-conflict"],)"
        R"("scope":"d2:authored-claim:alpha:"})");

  EXPECT_TRUE(resolve(kAlpha, "uphold-claim", "", "llm-agent-1").is_answered());
  core::HandlerOutcome refused = resolve(kBeta, "uphold-claim", "", "llm-agent-1");
  ASSERT_TRUE(refused.is_refused());
  // Just the start of the message is fixed; the reason after the dash is left open.
  EXPECT_TRUE(refused.message().starts_with(
      fmt::format("authoring refused: resolve-conflict on '{}' \u2014 ", kBetaClaim)))
      << refused.message();
  // Looks for the row itself, so a refusal that had still written a resolution would fail here.
  EXPECT_TRUE(core::fsl::latest_row_by_key(rt_.log().index(), conflict_resolution_key(kBeta)) == nullptr);
}

// Besides the grant, the actor of the standing resolution matters: a delegate may replace its own,
// and the owner may replace any.
TEST_F(ConflictState, ADelegateNeverWritesOverAResolutionAnotherActorMade) {
  add_conflict(kAlpha, kAlphaClaim, "a");
  add_conflict(kBeta, kBetaClaim, "b");
  grant(R"({"grantor":"owner","grantee":"llm-agent-1","operations":["resolve-conflict"]})");
  grant(R"({"grantor":"owner","grantee":"helper-2","operations":["resolve-conflict"]})");
  // Alpha is resolved by the owner and beta by a delegate, so the table can try a delegate against
  // each kind of standing actor.
  ASSERT_TRUE(resolve(kAlpha, "supersede-claim", "the budget is 40k").is_answered());
  ASSERT_TRUE(resolve(kBeta, "supersede-claim", "the budget is 40k", "llm-agent-1").is_answered());
  const std::string alpha_resolution = newest_text(conflict_resolution_key(kAlpha));
  const std::string beta_resolution = newest_text(conflict_resolution_key(kBeta));

  struct Case {
    std::string_view ref;
    std::string_view disposition;
    std::string requester;
    std::string refusal;  // empty: accepted
  };
  // Both delegates hold unscoped grants for this operation, so it is the standing resolution, and
  // not a lack of authority, that refuses them.
  const Case cases[] = {
      {kAlpha, "uphold-claim", "llm-agent-1",
       fmt::format("d2.resolve-conflict: '{}' stands resolved by 'owner' (supersede-claim); 'llm-agent-1' may not "
                   "overwrite another actor's resolution, only the owner may change it",
                   kAlpha)},
      {kBeta, "uphold-claim", "helper-2",
       fmt::format("d2.resolve-conflict: '{}' stands resolved by 'llm-agent-1' (supersede-claim); 'helper-2' may "
                   "not overwrite another actor's resolution, only the owner may change it",
                   kBeta)},
  };
  for (const Case& c : cases) {
    core::HandlerOutcome outcome = resolve(c.ref, c.disposition, "", c.requester);
    ASSERT_TRUE(outcome.is_refused()) << c.requester;
    EXPECT_EQ(outcome.message(), c.refusal);
  }
  // The newest rows must match the texts saved before the attempts; an accepted attempt would show
  // up here as uphold-claim.
  EXPECT_EQ(newest_text(conflict_resolution_key(kAlpha)), alpha_resolution);
  EXPECT_EQ(newest_text(conflict_resolution_key(kBeta)), beta_resolution);

  // A delegate may replace its own decision; the owner may replace anyone's.
  EXPECT_TRUE(resolve(kBeta, "uphold-claim", "", "llm-agent-1").is_answered());
  EXPECT_TRUE(resolve(kBeta, "supersede-claim", "the budget is 40k").is_answered());
  EXPECT_NE(newest_text(conflict_resolution_key(kBeta)).find(R"("requester":"owner")"), std::string::npos);
}

// Open means that the delegate still has something to do: decide, or make the correction its own
// decision calls for.
TEST_F(ConflictState, AConflictIsOpenToADelegateUntilSomeoneElseDecidesIt) {
  add_conflict(kAlpha, kAlphaClaim, "a");
  add_conflict(kBeta, kBetaClaim, "b");
  grant(R"({"grantor":"owner","grantee":"llm-agent-1","operations":["resolve-conflict"]})");
  // Reads the ledger anew on each call, so the checks below follow the state as it changes.
  auto open = [&](std::string_view ref) { return conflict_open_to(rt_.log(), ref, "llm-agent-1"); };
  EXPECT_TRUE(open(kAlpha));
  // Its own correction still to make: open; its own correction made, or its own
  // decision settled: not.
  ASSERT_TRUE(resolve(kAlpha, "supersede-claim", "the budget is 40k", "llm-agent-1").is_answered());
  EXPECT_TRUE(open(kAlpha));
  // The owner records this correction, and it closes the conflict for the delegate all the same.
  ASSERT_TRUE(mark(kAlpha).is_answered());
  EXPECT_FALSE(open(kAlpha));
  ASSERT_TRUE(resolve(kBeta, "uphold-claim", "", "llm-agent-1").is_answered());
  EXPECT_FALSE(open(kBeta));
  // This name was granted nothing, and the conflict is settled as well.
  EXPECT_FALSE(conflict_open_to(rt_.log(), kBeta, "helper-2"));
}

}  // namespace
}  // namespace ovik_kl::d2
