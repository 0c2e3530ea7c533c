/*
 * Checks that the reason for a denial can be read back from the log by intent id. The fixture puts
 * two guards in front of one handler that accepts, so a refused dispatch leaves a denial row, and
 * `denial_reason` turns that row's reason text into an enum value. The second test adds more rows
 * under the key of one denial, so its steps depend on their order.
 */
#include "kl/runtime/errors.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kl/core/gate.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::engine {
namespace {

using d2::testing::kTestNowText;
using d2::testing::object_of;
using d2::testing::TestRuntime;

// Answers {} and writes nothing.
class Accepting final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent&, core::HandlerContext&) override {
    return core::HandlerOutcome::answered({});
  }
};

class DenialReasonLookup : public ::testing::Test {
 protected:
  DenialReasonLookup() {
    auto inner = std::make_shared<Accepting>();
    core::Dispatcher& dispatcher = rt_.runtime().dispatcher;
    dispatcher.register_intent_handler(
        "test.create", std::make_shared<d2::GuardedHandler>(d2::empty_target_resolver(), inner,
                                                            core::AuthoringOperation::create_object));
    dispatcher.register_intent_handler("test.owner-only", std::make_shared<d2::OwnerOnlyHandler>(inner));
  }

  // The intent id of a dispatch, whatever its outcome.
  std::string dispatch(std::string_view kind, std::optional<std::string> requester) {
    // A refusal still comes back as a receipt. Only a dispatch without a receipt throws, which
    // ends the test before an id is read from it.
    auto receipt = rt_.dispatch(kind, {}, std::move(requester));
    if (!receipt) throw std::runtime_error(receipt.error());
    return receipt->intent_id;
  }

  std::optional<DenialReason> reason_of(std::string_view intent_id) {
    return denial_reason(rt_.log(), intent_id);
  }

  TestRuntime rt_;
};

TEST_F(DenialReasonLookup, ReadsTheReasonTheGuardRecorded) {
  EXPECT_EQ(reason_of(dispatch("test.create", std::nullopt)), DenialReason::default_deny_absent_actor);
  // No delegation is granted in this fixture, so a named requester other than the owner is
  // unauthorized.
  EXPECT_EQ(reason_of(dispatch("test.create", "agent")), DenialReason::unauthorized);
  EXPECT_EQ(reason_of(dispatch("test.owner-only", "agent")), DenialReason::not_owner);
  // An admitted intent leaves no denial row, so it reads the same as an id the log has never seen.
  EXPECT_EQ(reason_of(dispatch("test.create", "owner")), std::nullopt);
  EXPECT_EQ(reason_of("no-such-intent"), std::nullopt);
}

TEST_F(DenialReasonLookup, TheNewestRowOfTheKeyDecides) {
  const std::string id = dispatch("test.create", std::nullopt);
  core::Intent intent;
  // Reusing the dispatched id gives the next denial the same key as the one the guard wrote, so
  // two reasons now compete.
  intent.intent_id = id;
  intent.intent_kind = "test.create";
  intent.requester = "agent";
  core::HandlerContext context{rt_.actor_id(), rt_.runtime().clock, rt_.runtime(), rt_.log()};
  ASSERT_TRUE(d2::write_authoring_denial(context, intent, "create-object", "", DenialReason::unauthorized));
  EXPECT_EQ(reason_of(id), DenialReason::unauthorized);

  // A reason that is none of the three names is no known reason.
  auto odd = core::gate_write(
      rt_.log(), object_of(fmt::format(R"({{"_key":"meta:d2-authoring-denial:{0}","_schema":"authoring-denial",)"
                                       R"("_version":1,"_actor":"{1}","_created_at":"{2}","_intent_id":"{0}",)"
                                       R"("_epistemic":"observed","requester":"agent","operation":"create-object",)"
                                       R"("target":"","reason":"revoked","intent_kind":"test.create"}})",
                                       id, rt_.actor_id(), kTestNowText)));
  // If the gate rejected this row, the older `unauthorized` would still be the newest. Once it is
  // in, nullopt shows that an unknown reason does not fall back to an earlier row.
  ASSERT_TRUE(odd.has_value()) << odd.error().display();
  EXPECT_EQ(reason_of(id), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::engine
