/*
 * Turns an engine health record into the JSON text that a health request gets and compares it byte
 * for byte. health_text passes the record through kl_mode_summary and then health_answer_json, so
 * field names, field order and nulls are checked together. Where JSON would hide a detail, the
 * tests compare the summary struct directly.
 */
#include "app/src/kl/kl_health.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kl/js/compact_json.hpp"

namespace zelto::kl {
namespace {

namespace d2 = ovik_kl::d2;
namespace engine = ovik_kl::engine;

std::string health_text(const engine::Health& health) {
  return ovik_kl::js::compact_json_text(health_answer_json(kl_mode_summary(health)));
}

// The contract string is not set here, so the expected text also pins the default of `interface`.
// Absent failure and backfill must appear as null and not vanish from the object.
TEST(KlHealth, AFreshKeylessEngineAnswersNullForFailureAndBackfill) {
  engine::Health health;
  health.follow_up = d2::FollowUpStatus{};
  health.article_count = 0;
  health.keyless = true;
  EXPECT_EQ(
      health_text(health),
      R"({"contract":"runtime-interface-v0","mode":"keyless","articleCount":0,"followUp":{"phase":"idle","pendingIdentity":0,"queued":0,"failure":null,"backfill":null}})");
  health.keyless = false;
  EXPECT_EQ(kl_mode_summary(health).mode, "live");
  // Without follow-up state the answer shows a door with nothing to do.
  health.follow_up.reset();
  EXPECT_EQ(kl_mode_summary(health).follow_up, (HealthFollowUp{"idle", 0, 0, std::nullopt, std::nullopt}));
}

TEST(KlHealth, ThePhaseAndTheFailuresPhaseAreEachNamedByThemselves) {
  const std::vector<std::string_view> names = {"idle",  "queued",   "identity", "map",
                                               "links", "backfill", "records",  "articles"};
  // `names` is indexed by the numeric value of the phase, so reordering the enumerators breaks
  // this test. A shift of 3 modulo 8 cannot land on the same phase: phase 6 is paired with 1,
  // "queued".
  for (std::uint8_t phase = 0; phase < 8; ++phase) {
    // The failure's phase is always another one than the current phase.
    const auto failure_phase = static_cast<std::uint8_t>((phase + 3) % 8);
    engine::Health health;
    health.follow_up =
        d2::FollowUpStatus{static_cast<d2::FollowUpPhase>(phase), 1, 2,
                           d2::FollowUpFailure{static_cast<d2::FollowUpPhase>(failure_phase), "m", "t"}, std::nullopt};
    const HealthAnswer answer = kl_mode_summary(health);
    EXPECT_EQ(answer.follow_up.phase, names[phase]);
    ASSERT_TRUE(answer.follow_up.failure);
    EXPECT_EQ(answer.follow_up.failure->phase, names[failure_phase]);
    EXPECT_NE(answer.follow_up.phase, answer.follow_up.failure->phase);
  }
}

TEST(KlHealth, CountsStayUnsignedSixtyFourBitAndTheBackfillIsCopied) {
  // Converting to a signed integer or a double on the way would change these digits: the maximum
  // ends in 615, one less in 614.
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  engine::Health health;
  health.interface = "runtime-interface-v0";
  health.article_count = kHuge;
  health.keyless = false;
  health.follow_up =
      d2::FollowUpStatus{d2::FollowUpPhase::backfill, kHuge - 1, std::uint64_t{1} << 40,
                         d2::FollowUpFailure{d2::FollowUpPhase::map, "the read failed", "2024-01-01T00:00:00.000Z"},
                         d2::BackfillProgress{"apollo", "subject", 3, kHuge}};
  EXPECT_EQ(
      health_text(health),
      R"({"contract":"runtime-interface-v0","mode":"live","articleCount":18446744073709551615,"followUp":{"phase":"backfill","pendingIdentity":18446744073709551614,"queued":1099511627776,"failure":{"phase":"map","message":"the read failed","at":"2024-01-01T00:00:00.000Z"},"backfill":{"project_slug":"apollo","tier":"subject","done":3,"total":18446744073709551615}}})");
}

}  // namespace
}  // namespace zelto::kl
