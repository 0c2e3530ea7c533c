/*
 * Dispatches supersession rulings on entity claims and checks both the receipts and the rows left
 * in the log. The fixture registers the handler and puts two claims, and its tests send payloads
 * through one dispatch helper. The key derived from the claim ties the parts together: rulings are
 * stored and counted under it, and the guard names it when it refuses. The remaining tests pin the
 * key's text, the schema's single registration and the handlers found on a booted surface.
 */
#include "kl/d2/claims/supersede_handler.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/identity/contact_handlers.hpp"
#include "kl/d2/rows/supersession.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::kTestNowText;
using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

class SupersedeAct : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so row counts never carry over. The keys kx, ky
  // and k1 used below are never put and stand for missing claims.
  SupersedeAct() : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1"}) {
    register_supersede_handler(rt_.runtime().dispatcher);
    testing::put_claim(rt_, "c1", "{}");
    testing::put_claim(rt_, "c2", R"({"value":"send the new deck"})");
  }

  // A dispatch that returns an error becomes a failed outcome, so a test can read the outcome
  // without first testing for an empty result.
  core::DispatchReceipt supersede(std::string_view payload, std::string requester = "owner") {
    auto receipt = rt_.dispatch(kSupersedeEntityClaimKind, object_of(payload), std::move(requester));
    if (!receipt) return core::DispatchReceipt{"", core::HandlerOutcome::failed(receipt.error())};
    return std::move(*receipt);
  }

  std::size_t ruling_rows(std::string_view claim) {
    return rt_.log().index().rows_for_key(supersession_key(claim)).size();
  }

  TestRuntime rt_;
};

TEST(SupersessionKeys, DigestTheClaimKeyAndNameTheTarget) {
  EXPECT_EQ(supersession_key("abc"),
            "d2:supersession:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The prefix `d2:supersession:` has 16 characters and the digest 64 hex digits, 80 together.
  EXPECT_EQ(supersession_key("abc").size(), 80u);
  EXPECT_EQ(supersede_claim_target(object_of(R"({"superseded":"abc"})")), supersession_key("abc"));
  // A missing, null or non-text member falls back to the empty claim key; the number 7 is not read
  // as the text "7".
  for (std::string_view payload : {R"({})", R"({"superseded":null})", R"({"superseded":7})"}) {
    EXPECT_EQ(supersede_claim_target(object_of(payload)), supersession_key("")) << payload;
  }
}

TEST_F(SupersedeAct, RefusesInTheOrderOfItsChecksAndWritesNothing) {
  // A standing row of another schema lets the cases tell a check on the schema from a check that
  // the key merely exists.
  testing::accept_any_fields(rt_, "note");
  testing::put_row(rt_, "not-a-claim", "note", R"({"text":"x"})");
  const std::string kind(kSupersedeEntityClaimKind);
  // The order is superseded, rationale, self-reference, void with a replacement, superseded
  // standing, by standing. The two k1 payloads differ only in the rationale: the blank one stops
  // there, while "r" gets as far as the self-reference refusal.
  const std::pair<std::string_view, std::string> cases[] = {
      // Every payload also fails every later check, so the order shows.
      {R"({"by":"ky","void":true})", kind + " requires superseded (an entity-claim key)"},
      {R"({"superseded":null,"rationale":"r"})", kind + " requires superseded (an entity-claim key)"},
      {R"({"superseded":"k1","by":"k1","void":true,"rationale":" \t"})",
       kind + " requires a non-empty rationale \u2014 a ruling with no stated reason is refused"},
      {R"({"superseded":"k1","by":"k1","void":true,"rationale":"r"})", kind + ": a claim cannot supersede itself"},
      {R"({"superseded":"kx","by":"ky","void":true,"rationale":"r"})",
       kind + ": a void ruling clears a retirement \u2014 it names no replacement"},
      {R"({"superseded":"kx","by":"ky","rationale":"r"})", kind + ": superseded 'kx' is not a standing entity-claim"},
      {R"({"superseded":"not-a-claim","rationale":"r"})",
       kind + ": superseded 'not-a-claim' is not a standing entity-claim"},
      {R"({"superseded":"c1","by":"ky","rationale":"r"})", kind + ": by 'ky' is not a standing entity-claim"},
      {R"({"superseded":"c1","by":"not-a-claim","rationale":"r"})",
       kind + ": by 'not-a-claim' is not a standing entity-claim"},
  };
  const std::uint64_t rows = rt_.log().count();
  for (const auto& [payload, refusal] : cases) {
    const core::DispatchReceipt receipt = supersede(payload);
    EXPECT_TRUE(receipt.outcome.is_refused()) << payload;
    EXPECT_EQ(receipt.outcome.message(), refusal) << payload;
  }
  // Only the dispatcher's trace rows were added.
  for (const auto& row : rt_.rows_after(rows)) EXPECT_NE(core::fsl::row_schema(*row), "claim-supersession");
}

TEST_F(SupersedeAct, RetireReinstateAndRetireAgainUnderOneKey) {
  const std::string key = supersession_key("c1");
  // `members` is the tail of the stored row after its system fields. `live` has three states: a
  // key names the replacement, an empty text is a retirement without one, and nullopt means no
  // retirement is in force.
  struct Step {
    std::string_view payload;
    std::string_view members;
    std::optional<std::string> live;
  } steps[] = {
      {R"({"superseded":"c1","by":"c2","rationale":"  newer deck  "})",
       R"("superseded":"c1","by":"c2","basis":"authored","rationale":"newer deck")", "c2"},
      // `by` left out and `void` the JSON value true: the reinstatement form.
      {R"({"superseded":"c1","void":true,"by":null,"rationale":"still stands"})",
       R"("superseded":"c1","voided":true,"basis":"authored","rationale":"still stands")", std::nullopt},
      // The text "true" voids nothing: a bare retirement.
      {R"({"superseded":"c1","void":"true","by":"","rationale":"gone"})",
       R"("superseded":"c1","basis":"authored","rationale":"gone")", ""},
  };
  std::size_t rows = 0;
  for (const Step& step : steps) {
    const core::DispatchReceipt receipt = supersede(step.payload);
    ASSERT_TRUE(receipt.outcome.is_answered()) << receipt.outcome.message();
    EXPECT_EQ(js::js_stringify(receipt.outcome.output()), fmt::format(R"({{"authored":"{}"}})", key));
    // The three steps expect 1, 2 and 3 rows: a reinstatement is one more row and removes nothing.
    // This must hold before `back()` is called on the same list.
    ASSERT_EQ(ruling_rows("c1"), ++rows);
    // Comparing the full text pins the member order and the changes from payload to row: the
    // rationale is trimmed, `void` true is stored as `voided`, and a null or empty `by` is left
    // out.
    EXPECT_EQ(written_text(*rt_.log().index().rows_for_key(key).back()),
              fmt::format(R"({{"_key":"{}","_schema":"claim-supersession","_version":1,"_actor":"{}",)"
                          R"("_created_at":"{}","_intent_id":"{}","_epistemic":"observed",{}}})",
                          key, rt_.actor_id(), kTestNowText, receipt.intent_id, step.members));
    const SupersessionMap live = live_claim_supersessions(rt_.runtime());
    const std::string* by = live.find("c1");
    EXPECT_EQ(by == nullptr ? std::nullopt : std::optional<std::string>(*by), step.live) << step.payload;
  }
}

TEST_F(SupersedeAct, ARetractedClaimStillStands) {
  // Puts c1 again, now retracted, to show that the handler still takes it as a replacement: the
  // standing check does not turn on `retracted`.
  testing::put_claim(rt_, "c1", R"({"retracted":true})");
  const core::DispatchReceipt receipt = supersede(R"({"superseded":"c2","by":"c1","rationale":"r"})");
  ASSERT_TRUE(receipt.outcome.is_answered()) << receipt.outcome.message();
  EXPECT_EQ(ruling_rows("c2"), 1u);
}

TEST_F(SupersedeAct, AnUndelegatedAgentIsRefusedByTheGuardOnTheRulingsKey) {
  const std::uint64_t before = rt_.log().count();
  // c1 stands and a rationale is given, so the handler's own checks have nothing to refuse and the
  // requester decides.
  const core::DispatchReceipt receipt = supersede(R"({"superseded":"c1","rationale":"r"})", "agent-7");
  ASSERT_TRUE(receipt.outcome.is_refused());
  EXPECT_TRUE(receipt.outcome.message().starts_with(
      fmt::format("authoring refused: author-override on '{}' \u2014 ", supersession_key("c1"))))
      << receipt.outcome.message();
  EXPECT_EQ(ruling_rows("c1"), 0u);
  std::vector<std::string> kinds;
  for (const auto& row : rt_.rows_after(before)) kinds.emplace_back(core::fsl::row_schema(*row));
  // The refusal writes no ruling but does leave a denial row, looked for anywhere among the new
  // rows because its position is not fixed here.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "authoring-denial"), kinds.end());
}

TEST(SupersessionSchema, RegistersOnceWhoeverRegisteredFirst) {
  TestRuntime rt;
  const std::uint64_t before = rt.log().count();
  ASSERT_TRUE(register_supersession_schema(rt.runtime()).has_value());
  ASSERT_EQ(rt.log().count(), before + 1);
  core::fsl::RowView registration = *rt.log().rows().back();
  EXPECT_EQ(core::fsl::row_key(registration), "meta:schemas:claim-supersession:1");
  EXPECT_EQ(core::fsl::row_field_text(registration, "_intent_id"), kSupersessionSchemaIntent);
  // The second call succeeds too but adds no row, so callers can register without knowing whether
  // another did so before.
  ASSERT_TRUE(register_supersession_schema(rt.runtime()).has_value());
  EXPECT_EQ(rt.log().count(), before + 1);
}

TEST(RulingActs, TheSurfaceServesTheNetworkAndSupersedeActs) {
  ovik_kl::testing::TempDir dir;
  core::BootOptions options;
  options.clock = [] { return testing::kTestNow; };
  options.empty_start = true;
  options.attach_surface = surface_attach();
  auto runtime = core::boot(dir.path().string(), options, false);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  for (std::string_view kind : {kContactJoinKind, kContactLeaveKind, kSupersedeEntityClaimKind}) {
    EXPECT_NE((*runtime)->dispatcher.handler_for(kind), nullptr) << kind;
  }
  core::DispatchOptions owner;
  owner.requester = "owner";
  const std::pair<std::string_view, std::string_view> acts[] = {
      {kSupersedeEntityClaimKind, "d2.supersede-entity-claim: superseded 'kx' is not a standing entity-claim"},
      {kContactJoinKind, "no contact kx"},
      {kContactLeaveKind, "no contact kx"},
  };
  for (const auto& [kind, refusal] : acts) {
    // One payload serves all three kinds, with `slug` there for the contact acts. Without the
    // rationale the supersede act would refuse earlier, with another message.
    const json::object payload = object_of(R"({"superseded":"kx","slug":"kx","rationale":"r"})");
    auto receipt = core::dispatch_intent(**runtime, kind, payload, owner);
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    EXPECT_EQ(receipt->outcome.message(), refusal) << kind;
  }
}

}  // namespace
}  // namespace ovik_kl::d2
