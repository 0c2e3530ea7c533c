/*
 * Checks how derived and observed rows are laid out, when a derived draft is skipped, and what
 * happens when a write fails. `write_derived_row` gives a nested result: an error when the gate
 * refuses, an empty optional when the draft is skipped, and otherwise the stored row.
 * `build_observed_row` only builds a row, which the caller passes to the gate. The tests share a
 * runtime whose clock can be made invalid, so the clock has to be set back before a later step
 * that needs a valid time.
 */
#include "kl/d2/rows/derived_rows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

using core::fsl::Epistemic;
using testing::kInvalidTime;
using testing::kTestNowText;
using testing::object_of;
using testing::TestRuntime;
using testing::written_text;

// A row kind without field checks, at two versions, so any payload passes the gate.
class DerivedRows : public ::testing::Test {
 protected:
  // The gate rejects a schema and version pair that is not registered, so both versions used by
  // the drafts are set up here. The refusal test relies on "nope" having no registration.
  DerivedRows() : rt_({}) {
    rt_.register_definition({"probe", 1, "experimental", true, {}}, "probe-reg");
    rt_.register_definition({"probe", 2, "experimental", true, {}}, "probe-reg");
  }
  RowDraft draft(std::string key, std::string_view payload = "{}") {
    return RowDraft(std::move(key), "probe", "d2-probe-stage", Epistemic::derived).with_fields(object_of(payload));
  }
  core::HandlerContext context() { return {rt_.actor_id(), rt_.runtime().clock, rt_.runtime(), rt_.log()}; }
  TestRuntime rt_;
};

TEST_F(DerivedRows, StoresSystemFieldsInFixedOrderThenThePayload) {
  // The payload names two system fields. Their values win over the runtime's actor and the draft's
  // `derived`, but they stay in the system positions. The other fields follow in payload order, so
  // `zeta` comes before `alpha`.
  RowDraft fielded =
      draft("d2:probe:1", R"({"zeta":1,"_actor":"payload-actor","alpha":[true],"_epistemic":"inferred"})");
  fielded.version = 2;
  auto first = write_derived_row(rt_.runtime(), std::move(fielded));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(first->has_value());
  // The three stars open the expected, the optional and the pointer to the row, which is why both
  // levels are asserted first.
  EXPECT_EQ(written_text(***first),
            fmt::format(R"({{"_key":"d2:probe:1","_schema":"probe","_version":2,"_projection_version":1,)"
                        R"("_actor":"payload-actor","_created_at":"{}","_intent_id":"d2-probe-stage",)"
                        R"("_epistemic":"inferred","zeta":1,"alpha":[true]}})",
                        kTestNowText));

  // A draft that never got fields stores none.
  auto bare = write_derived_row(rt_.runtime(), RowDraft("d2:probe:2", "probe", "d2-probe-stage", Epistemic::derived));
  // With no payload to override them, `_actor` is the runtime's and `_epistemic` the draft's. The
  // version left unset is stored as 1.
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ(written_text(***bare),
            fmt::format(R"({{"_key":"d2:probe:2","_schema":"probe","_version":1,"_projection_version":1,)"
                        R"("_actor":"{}","_created_at":"{}","_intent_id":"d2-probe-stage","_epistemic":"derived"}})",
                        rt_.actor_id(), kTestNowText));
}

TEST_F(DerivedRows, ObservedRowsHaveNoProjectionVersion) {
  core::HandlerContext handler_context = context();
  auto row = build_observed_row(handler_context, "intent-9", "d2:probe:3", "probe", object_of(R"({"b":1,"a":"x"})"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(written_text(*row), fmt::format(R"({{"_key":"d2:probe:3","_schema":"probe","_version":1,"_actor":"{}",)"
                                            R"("_created_at":"{}","_intent_id":"intent-9","_epistemic":"observed",)"
                                            R"("b":1,"a":"x"}})",
                                            rt_.actor_id(), kTestNowText));

  // The context was made before this change, yet the build sees the new time, so the clock is read
  // during the build. A bad time is returned as an error here, whereas `write_derived_row` throws
  // for it.
  rt_.set_now(kInvalidTime);
  auto invalid = build_observed_row(handler_context, "intent-9", "d2:probe:3", "probe", {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "RangeError: Invalid time value");
}

TEST_F(DerivedRows, SkipRuleDecidesFromTheKeysNewestRow) {
  // What the key's newest row is before the draft under test arrives. `derived` is stored with
  // projection version 1 and `derived_v2` with 2.
  enum class Prior { none, derived, derived_v2, observed };
  struct Case {
    std::string_view name;
    Prior prior;
    std::string_view payload;
    std::optional<std::uint64_t> projection_version;
    bool force;
    bool write_once;
    bool written;
  };
  // A newest row that is derived blocks the draft even if the payload differs, unless the draft's
  // projection version is higher: 2 against a stored 1 writes, 2 against 2 does not. An observed
  // row blocks only a `write_once` draft. `force` writes in either case.
  const Case cases[] = {
      {"new key", Prior::none, R"({"n":1})", std::nullopt, false, false, true},
      {"unchanged payload", Prior::derived, R"({"n":1})", std::nullopt, false, false, false},
      {"changed payload", Prior::derived, R"({"n":2})", std::nullopt, false, false, false},
      {"forced", Prior::derived, R"({"n":1})", std::nullopt, true, false, true},
      {"projection version raised", Prior::derived, R"({"n":1})", 2, false, false, true},
      {"projection version held", Prior::derived_v2, R"({"n":1})", 2, false, false, false},
      {"newest row observed", Prior::observed, R"({"n":1})", std::nullopt, false, false, true},
      {"write once, key taken", Prior::observed, R"({"n":1})", std::nullopt, false, true, false},
      {"write once, forced", Prior::observed, R"({"n":1})", std::nullopt, true, true, true},
      {"write once, new key", Prior::none, R"({"n":1})", std::nullopt, false, true, true},
  };
  core::HandlerContext handler_context = context();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The cases share one log and rows stay in it, so each case needs its own key to start with
    // the prior it names.
    std::string key = fmt::format("d2:probe:case-{}", i);
    std::size_t prior_rows = 0;
    if (c.prior == Prior::derived || c.prior == Prior::derived_v2) {
      RowDraft first = draft(key, R"({"n":1})");
      if (c.prior == Prior::derived_v2) first.projection_version = 2;
      ASSERT_TRUE(write_derived_row(rt_.runtime(), std::move(first)).value().has_value());
      prior_rows = 1;
    } else if (c.prior == Prior::observed) {
      auto observed = build_observed_row(handler_context, "intent-1", key, "probe", object_of(R"({"n":1})"));
      ASSERT_TRUE(core::gate_write(rt_.log(), std::move(observed.value())).has_value());
      prior_rows = 1;
    }
    const std::uint64_t before = rt_.log().count();
    RowDraft next = draft(key, c.payload);
    next.projection_version = c.projection_version;
    next.force = c.force;
    next.write_once = c.write_once;
    auto result = write_derived_row(rt_.runtime(), std::move(next));
    // A skip is a success with an empty optional, so this holds for skipped cases too, and only
    // the inner `has_value()` tells written from skipped.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->has_value(), c.written);
    EXPECT_EQ(rt_.log().count(), before + (c.written ? 1 : 0));
    // A write appends and keeps the older row: the forced case goes from one row for the key to
    // two.
    EXPECT_EQ(rt_.log().index().rows_for_key(key).size(), prior_rows + (c.written ? 1 : 0));
  }
}

TEST_F(DerivedRows, ASkippedDraftReadsNoTimeAndFailuresWriteNothing) {
  // This row makes the next draft of the same key a skip.
  ASSERT_TRUE(write_derived_row(rt_.runtime(), draft("d2:probe:1")).value().has_value());
  const std::uint64_t before = rt_.log().count();
  rt_.set_now(kInvalidTime);
  // A write would throw under this clock, so a normal return shows that the skip is decided before
  // the time is read.
  auto skipped = write_derived_row(rt_.runtime(), draft("d2:probe:1"));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  // This key is new, so the draft has to be written and needs the time. The fault is thrown rather
  // than returned as an error.
  try {
    (void)write_derived_row(rt_.runtime(), draft("d2:probe:2"));
    ADD_FAILURE() << "an invalid clock was written";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "the runtime clock is a valid instant");
  }

  // With a valid time again, the refusal below can only come from the gate.
  rt_.set_now(testing::kTestNow);
  auto refused = write_derived_row(rt_.runtime(), RowDraft("d2:nope:1", "nope", "d2-probe-stage", Epistemic::derived));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "FSL write rejected: no registered schema for 'nope/1'");
  // `before` was taken after the one successful write, so this covers the skip, the throw and the
  // refusal together.
  EXPECT_EQ(rt_.log().count(), before);
}

}  // namespace
}  // namespace ovik_kl::d2
