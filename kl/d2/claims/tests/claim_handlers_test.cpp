/*
 * Runs two acts through one test runtime, one setting the ask types and one authoring a claim, and
 * checks what each leaves behind. The defaults are read before the first act, so the later change
 * has a known starting point. The setting is read back through the served projection and the claim
 * through the log's index, so neither check rests on the act's own output alone.
 */
#include "kl/d2/claims/claim_handlers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/ask_types.hpp"
#include "kl/d2/claims/authored_claims.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::object_of;
using testing::TestRuntime;

// The acts reach their handlers through an attached surface, as an engine's acts do,
// and the row kinds they write are the ones the attach registers.
TEST(ClaimHandlersOnTheSurface, BothActsRunAndTheServedViewReadsTheSetting) {
  TestRuntime rt;
  auto attached = register_surface(rt.runtime(), std::nullopt, nullptr);
  ASSERT_TRUE(attached.has_value()) << attached.error();
  // The projection is rebuilt on each call from a fresh SurfaceState, so a changed answer can come
  // only from what the runtime holds.
  auto served_types = [&] { return build_served_projection(SurfaceState{}, rt.runtime()).ask_types; };
  EXPECT_EQ(served_types(), default_ask_types());

  auto set = rt.dispatch(kSetAskTypesKind, object_of(R"({"types":["known","known","spam"]})"), "owner");
  ASSERT_TRUE(set.has_value()) << set.error();
  ASSERT_TRUE(set->outcome.is_answered()) << set->outcome.message();
  EXPECT_EQ(js::js_stringify(set->outcome.output()), R"({"types":["known","spam"]})");
  EXPECT_EQ(served_types(), (std::vector<std::string>{"known", "spam"}));

  auto claim = rt.dispatch(kAuthorSubjectClaimKind,
                           object_of(R"({"handle":"ines@harbor.test","kind":"attribute","name":"role","value":"CFO"})"),
                           "owner");
  ASSERT_TRUE(claim.has_value()) << claim.error();
  ASSERT_TRUE(claim->outcome.is_answered()) << claim->outcome.message();
  const std::string key = entity_claim_key("ines-harbor-test", "attribute", "role", "CFO");
  EXPECT_EQ(js::js_stringify(claim->outcome.output()),
            R"({"claim":")" + key + R"(","subject":"ines-harbor-test"})");
  const core::fsl::SharedRow row = core::fsl::latest_row_by_key(rt.log().index(), key);
  ASSERT_TRUE(row);
  EXPECT_EQ(core::fsl::row_version(*row), kAuthoredClaimVersion);
}

}  // namespace
}  // namespace ovik_kl::d2
