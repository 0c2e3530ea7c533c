/*
 * Checks who gets past the two authoring guards and what a refusal leaves behind. Requests go
 * through the dispatcher to a guard, which either calls the shared `Recorder` or refuses and
 * writes a denial row after the dispatch trace. The recorder's call count and the resolver's count
 * show which path was taken. Grants are dispatched as the owner and must come before the requests
 * that rely on them. The last test calls the guards directly, to give them clocks and a ledger on
 * which the denial cannot be written.
 */
#include "kl/d2/rows/guards.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kl/d2/rows/delegations.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kInvalidTime;
using testing::kTestNowText;
using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

// Answers {"done": intent id} and counts its calls; writes nothing.
class Recorder final : public core::IntentHandler {
 public:
  // Returning the intent id lets a test match the answer to the receipt of the same dispatch.
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext&) override {
    ++calls;
    json::object output;
    output["done"] = intent.intent_id;
    return core::HandlerOutcome::answered(std::move(output));
  }
  int calls = 0;
};

// The payload's "key", counting the calls in `resolved` when given.
TargetResolver payload_key(std::shared_ptr<int> resolved = nullptr) {
  // The lambda holds its own share of the counter, so the count stays valid as long as the
  // resolver does. Without a counter it only reads the key.
  return [resolved](const core::fsl::FslLog&, const json::object& payload) {
    if (resolved) ++*resolved;
    return core::fsl::row_field_text(payload, "key");
  };
}

// The exact text of a stored denial row, including field order. The intent id fills both `_key`
// and `_intent_id`. Values are pasted in unescaped, so they must not contain quotes or
// backslashes.
std::string denial_text(const TestRuntime& rt, std::string_view intent_id, std::string_view requester,
                        std::string_view operation, std::string_view target, std::string_view reason,
                        std::string_view kind) {
  return fmt::format(R"({{"_key":"meta:d2-authoring-denial:{0}","_schema":"authoring-denial","_version":1,)"
                     R"("_actor":"{1}","_created_at":"{2}","_intent_id":"{0}","_epistemic":"observed",)"
                     R"("requester":"{3}","operation":"{4}","target":"{5}","reason":"{6}","intent_kind":"{7}"}})",
                     intent_id, rt.actor_id(), kTestNowText, requester, operation, target, reason, kind);
}

class Guards : public ::testing::Test {
 protected:
  // The members below have default initializers, which run before this body, so the recorder and
  // the counter already exist when the handlers take their shares.
  Guards() {
    core::Dispatcher& dispatcher = rt_.runtime().dispatcher;
    dispatcher.register_intent_handler(
        "test.override",
        std::make_shared<GuardedHandler>(payload_key(resolved_), recorder_, core::AuthoringOperation::author_override));
    dispatcher.register_intent_handler(
        "test.create",
        std::make_shared<GuardedHandler>(payload_key(resolved_), recorder_, core::AuthoringOperation::create_object));
    dispatcher.register_intent_handler("test.owner-only", std::make_shared<OwnerOnlyHandler>(recorder_));
    // `grant` dispatches the delegation kind, so it has to be registered before a test starts.
    register_author_delegation(dispatcher);
  }
  void grant(std::string_view payload) {
    auto granted = rt_.dispatch(kAuthorDelegationKind, object_of(payload), "owner");
    // A grant that failed would show up later as a puzzling refusal, so it is asserted here along
    // with its payload.
    ASSERT_TRUE(granted.has_value() && granted->outcome.is_answered()) << payload;
  }
  TestRuntime rt_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<int> resolved_ = std::make_shared<int>(0);  // the two guards' target resolutions
};

TEST_F(Guards, AdmitTheOwnerAndDelegatesAndRecordEveryRefusal) {
  grant(R"({"grantor":"owner","grantee":"agent","operations":["create-object"]})");
  grant(R"({"grantor":"owner","grantee":"scoped","operations":["create-object"],"scope":"d2:note:"})");
  struct Case {
    std::optional<std::string> requester;
    std::string_view kind;
    std::string_view target;
    std::string_view refusal;  // "" when the inner handler runs; else operation and reason
    std::string_view operation = "";
    // Whether the guard resolves the target: only a scope or a denial needs it
    // (for an artifact it is the hash of its whole mail).
    bool resolves = true;
  };
  // The owner and the unscoped grant pass without a target. The agent's grant covers only
  // create-object, so an override is refused. The scope "d2:note:" admits d2:note:1 but not
  // d2:meeting:1. An empty requester is treated like an absent one.
  const Case cases[] = {
      {"owner", "test.override", "d2:x", "", "", false},
      {"owner", "test.create", "", "", "", false},
      {"agent", "test.create", "d2:meeting:1", "", "", false},
      {"agent", "test.override", "d2:note:1", "unauthorized", "author-override"},
      {"scoped", "test.create", "d2:note:1", ""},
      {"scoped", "test.create", "d2:meeting:1", "unauthorized", "create-object"},
      {std::nullopt, "test.create", "d2:note:1", "default-deny-absent-actor", "create-object"},
      {"", "test.create", "d2:note:1", "default-deny-absent-actor", "create-object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.requester.value_or("(absent)"), c.kind, c.target));
    // Taken inside the loop, after the grants and earlier cases, so `rows_after` returns just the
    // rows of this dispatch.
    const std::size_t before = rt_.log().rows().size();
    const int calls = recorder_->calls;
    const int resolved = *resolved_;
    auto receipt = rt_.dispatch(c.kind, object_of(fmt::format(R"({{"key":"{}"}})", c.target)), c.requester);
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    // The scoped refusal needs the target both for the scope check and for the denial, yet
    // resolves it once.
    EXPECT_EQ(*resolved_ - resolved, c.resolves ? 1 : 0);
    auto rows = rt_.rows_after(before);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(core::fsl::row_schema(*rows[0]), "dispatch-trace");
    if (c.refusal.empty()) {
      ASSERT_TRUE(receipt->outcome.is_answered());
      EXPECT_EQ(receipt->outcome.output().at("done").as_string(), receipt->intent_id);
      EXPECT_EQ(recorder_->calls, calls + 1);
      // An admitted dispatch leaves only its trace, while a refused one adds the denial as a
      // second row.
      EXPECT_EQ(rows.size(), 1u);
      continue;
    }
    const std::string& id = receipt->intent_id;
    ASSERT_TRUE(receipt->outcome.is_refused());
    // The message names the key of the denial row, so a refusal can be traced to its record by the
    // intent id.
    EXPECT_EQ(receipt->outcome.message(),
              fmt::format("authoring refused: {} on '{}' \u2014 {} (denial meta:d2-authoring-denial:{})", c.operation,
                          c.target, c.refusal, id));
    EXPECT_EQ(recorder_->calls, calls);
    ASSERT_EQ(rows.size(), 2u);
    // The row stores an absent requester as "", the same as an empty one; the reason is what tells
    // that no actor was given.
    EXPECT_EQ(written_text(*rows[1]),
              denial_text(rt_, id, c.requester.value_or(""), c.operation, c.target, c.refusal, c.kind));
  }
}

TEST_F(Guards, OwnerOnlyRefusesEveryoneElseWhateverTheyHold) {
  // The agent holds a grant for three operations, and the cases below show that none of them opens
  // the owner-only handler.
  grant(R"({"grantor":"owner","grantee":"agent","operations":["author-override","create-object","resolve-conflict"]})");
  auto owner = rt_.dispatch("test.owner-only", object_of(R"({"grantee":"bob"})"), "owner");
  ASSERT_TRUE(owner.has_value() && owner->outcome.is_answered());
  EXPECT_EQ(recorder_->calls, 1);

  struct Case {
    std::optional<std::string> requester;
    std::string_view payload;
    std::string_view shown;
    std::string_view target;
  };
  // The target is "grantee=" followed by the field as text: the number 7 gives grantee=7, while a
  // missing or null field adds nothing. The message tells an absent requester, shown as (absent),
  // from an empty one.
  const Case cases[] = {
      {"agent", R"({"grantee":"bob"})", "agent", "grantee=bob"},
      {std::nullopt, R"({})", "(absent)", "grantee="},
      {"", R"({"grantee":7})", "", "grantee=7"},
      {"agent", R"({"grantee":null})", "agent", "grantee="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::size_t before = rt_.log().rows().size();
    auto receipt = rt_.dispatch("test.owner-only", object_of(c.payload), c.requester);
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    ASSERT_TRUE(receipt->outcome.is_refused());
    const std::string& id = receipt->intent_id;
    EXPECT_EQ(receipt->outcome.message(),
              fmt::format("delegation refused: only the owner delegates onward \u2014 requester '{}' is not the owner "
                          "(denial meta:d2-authoring-denial:{})",
                          c.shown, id));
    auto rows = rt_.rows_after(before);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(written_text(*rows[1]),
              denial_text(rt_, id, c.requester.value_or(""), "delegate", c.target, "not-owner", "test.owner-only"));
  }
  // Still the single call made for the owner, so none of the refused requests reached the inner
  // handler.
  EXPECT_EQ(recorder_->calls, 1);
}

TEST(GuardFailures, ADenialThatCannotBeWrittenFailsTheIntent) {
  TestRuntime rt({});  // no authoring-denial row kind on this ledger
  auto recorder = std::make_shared<Recorder>();
  GuardedHandler guarded(empty_target_resolver(), recorder, core::AuthoringOperation::create_object);
  OwnerOnlyHandler owner_only(recorder);
  // The cases keep pointers to these clocks, so both are named locals that outlive the loop.
  const core::EngineClock valid = rt.runtime().clock;
  const core::EngineClock invalid = [] { return kInvalidTime; };
  core::Intent intent;
  intent.intent_id = "intent-1";
  intent.intent_kind = "test.create";
  // No delegation is granted on this runtime, so both guards turn this requester away and try to
  // record a denial.
  intent.requester = "agent";

  struct Case {
    core::IntentHandler* handler;
    const core::EngineClock* clock;
    std::string_view failure;
  };
  // Under the invalid clock both obstacles are present, the bad time and the unregistered schema.
  // The time error is the one reported, so the row's time is read before the gate is asked.
  const Case cases[] = {
      {&guarded, &invalid, "RangeError: Invalid time value"},
      {&owner_only, &invalid, "RangeError: Invalid time value"},
      {&guarded, &valid, "Error: FSL write rejected: no registered schema for 'authoring-denial/1'"},
      {&owner_only, &valid, "Error: FSL write rejected: no registered schema for 'authoring-denial/1'"},
  };
  const std::uint64_t before = rt.log().count();
  for (const Case& c : cases) {
    // Calling the handler without the dispatcher lets each case choose its clock, and no trace row
    // is added to the log.
    core::HandlerContext context{rt.actor_id(), *c.clock, rt.runtime(), rt.log()};
    core::HandlerOutcome outcome = c.handler->handle(intent, context);
    // The outcome is failed, not refused: a refusal names a denial row, and here none could be
    // stored.
    ASSERT_TRUE(outcome.is_failed());
    EXPECT_EQ(outcome.message(), c.failure);
  }
  EXPECT_EQ(rt.log().count(), before);
  // Failing to record the denial does not let the intent through to the inner handler.
  EXPECT_EQ(recorder->calls, 0);
}

}  // namespace
}  // namespace ovik_kl::d2
